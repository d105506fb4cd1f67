#!/usr/bin/env python3
# Lays out a generated store for the benchmarks: generate-store.py KIND DIR SMALL(0|1), KIND one of
# 10k 100k big sparse deep ini (see README.md). DIR/Data and DIR/DataDictionaries are made, and for
# "ini" the reset configuration files in DIR/ini.
import os, sys
kind, top, small = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
data, dicts = os.path.join(top, "Data"), os.path.join(top, "DataDictionaries")
os.makedirs(data); os.makedirs(dicts)
text = b"".join(b"key%05d = value of the entry number %d in this section\n" % (i, i) for i in range(2000))

def files(count, size, per_dir=100):
    for i in range(count):
        d = os.path.join(data if i % 10 else dicts, "d%04d" % (i // per_dir))
        os.makedirs(d, exist_ok=True)
        body = os.urandom(size) if i % 2 else (text * (size // len(text) + 1))[:size]
        with open(os.path.join(d, "f%06d.dat" % i), "wb") as f:
            f.write(body)

if kind == "10k":
    files(1000 if small else 10000, 4600)
elif kind == "100k":
    files(10000 if small else 100000, 100, 1000)
elif kind == "big":
    size = (16 if small else 256) << 20
    for i in range(4):
        with open(os.path.join(data, "big%d.bin" % i), "wb") as f:
            for _ in range(size // (16 << 20)):
                f.write(os.urandom(16 << 20) if i < 2 else bytes(16 << 20))
elif kind == "sparse":
    with open(os.path.join(data, "sparse.bin"), "wb") as f:
        f.truncate((256 << 20) if small else (4 << 30))
        f.seek(1 << 20); f.write(b"x" * 4096)
    open(os.path.join(dicts, "d.xml"), "wb").write(b"<d/>\n")
elif kind == "deep":
    fd = os.open(data, os.O_RDONLY | os.O_DIRECTORY)
    for level in range(300 if small else 3000):
        with open(os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
            f.write(b"level %d\n" % level)
        os.mkdir("d", dir_fd=fd)
        child = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd); fd = child
    os.close(fd)
elif kind == "ini":
    for i in range(10):
        open(os.path.join(data, "s%d.zdb" % i), "wb").write(text)
    ini = os.path.join(top, "ini"); os.makedirs(ini)
    keys = 4000 if small else 40000
    with open(os.path.join(ini, "big.ini"), "w") as f:
        f.write("; many paths\n[Services]\nservice1=qxbench.service\n\n[Paths]\n")
        for i in range(keys):
            f.write("path%d=/var/local/tarvane/bench/missing/file-%06d.ini\n" % (i + 1, i))
