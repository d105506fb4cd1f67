#!/usr/bin/env python3
"""Fault sweep: whole resets in the e2e sandbox, each with one system call of the program made to
fail once, and the promises of a reset checked after every run.

Usage (as root): tests/faults/sweep.py [PROGRAM] [--jobs N] [--limit N] [--scenario NAME]...
                                       [--fault SCENARIO:CALL:N]... [--keep]
  PROGRAM      the program under test (default: build/resetqxconfig)
  --jobs N     runs at a time (default: the number of CPUs)
  --limit N    at most N occurrences of one call per scenario, spread over its call sites
               (default 100; 0: every occurrence)
  --scenario   fresh (no reset pending before the run) or pending (one pending from an earlier
               run); both by default
  --fault      run only this fault, as named in the output (repeatable); for re-running a breach
  --keep       keep the sandbox directories of the runs that broke a promise

First the reset runs once per scenario under strace to learn which calls it makes and how often;
then each chosen occurrence is failed with strace's fault injection, on the program's own process
only (no -f: zip, systemctl and the other children are unaffected). One line per run, a summary,
and exit status 1 when any promise broke or a run could not be checked (0 when none did or the
sandbox cannot run here, 2 when the sweep itself could not be set up or its own checks failed).
"""
import argparse
import concurrent.futures
import os
import queue
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(HERE, "..", "e2e", "sandbox")

DATA_DIR = "/var/lib/resetqxconfig"
BACKUP_ROOT = DATA_DIR + "/ResetConfigs"
SCRIPT = DATA_DIR + "/reset-qx-config-reboot-script"
UNIT = "/etc/systemd/system/reset-qx-config-init.service"
UNIT_NAME = "reset-qx-config-init.service"
CLOSING = ("systemctl disable %s\nrm -f %s\nrm -f %s\nexit $status\n" % (UNIT_NAME, UNIT, SCRIPT)).encode()
MANIFEST = ".resetqxconfig-manifest"
TOP = "/var/local/tarvane"
STORE = ["/var/local/tarvane/zrs/Data", "/var/local/tarvane/zrs/DataDictionaries"]
CONFIGURED = ["/var/local/tarvane/acq/calibration.ini", "/var/local/tarvane/acq/limits.ini"]
SERVICE = "qxacqd.service"
RUN_TIMEOUT = 60

# The installation every run starts from: path -> (content, or None for a directory; mode).
INSTALLATION = {
    "/var/local/tarvane/zrs/Data/system.zdb": (b"store\n", 0o644),
    "/var/local/tarvane/zrs/Data/channels/ch0.cfg": (b"gain=2\n", 0o640),
    "/var/local/tarvane/zrs/Data/channels/ch1.cfg": (b"gain=3\n" * 300, 0o644),
    "/var/local/tarvane/zrs/Data/empty": (None, 0o700),
    "/var/local/tarvane/zrs/DataDictionaries/dictionary.xml": (b"<d/>\n", 0o644),
    "/var/local/tarvane/zrs/DataDictionaries/units/si.xml": (b"<si/>\n", 0o600),
    "/var/local/tarvane/acq/calibration.ini": (b"[Calibration]\ndate=2026-01-15\n", 0o644),
    "/var/local/tarvane/acq/limits.ini": (b"[Limits]\nmax=3\n", 0o600),
    "/usr/share/qx-resetqxconfig/acq.ini": (
        ("[Services]\ns=%s\n[Paths]\np1=%s\np2=%s\n" % (SERVICE, *CONFIGURED)).encode(), 0o644),
}

# The errno each swept call fails with: what that call really returns when a disk, a file system
# or the machine's limits give out. Calls not named here and not in LEFT_OUT are reported as not
# swept, so that a call the engine starts making shows up. A wait fails only when interrupted (the
# program's own child is there until it is waited for): EINTR, which the program must retry.
ERRNO = {
    "openat": "EACCES", "open": "EACCES", "newfstatat": "EACCES", "statx": "EACCES",
    "readlink": "EACCES", "readlinkat": "EACCES", "getdents64": "EIO", "read": "EIO",
    "pread64": "EIO", "write": "ENOSPC", "pwrite64": "ENOSPC", "close": "EIO", "fsync": "EIO",
    "fdatasync": "EIO", "ftruncate": "EIO", "copy_file_range": "EIO", "sendfile": "EIO",
    "unlinkat": "EIO", "unlink": "EIO", "rmdir": "EIO", "renameat": "EIO", "renameat2": "EIO",
    "rename": "EIO", "mkdir": "ENOSPC", "mkdirat": "ENOSPC", "symlinkat": "ENOSPC",
    "linkat": "ENOSPC", "chmod": "EPERM", "fchmod": "EPERM", "fchmodat": "EPERM",
    "fchown": "EPERM", "fchownat": "EPERM", "utimensat": "EPERM", "vfork": "ENOMEM",
    "clone": "ENOMEM", "clone3": "ENOMEM", "fork": "ENOMEM", "wait4": "EINTR",
    "waitid": "EINTR", "poll": "ENOMEM", "ppoll": "ENOMEM", "pidfd_open": "EMFILE",
    "pipe2": "EMFILE", "dup": "EMFILE", "dup2": "EMFILE", "dup3": "EMFILE", "flock": "ENOLCK",
    "getrandom": "EAGAIN", "chdir": "EACCES", "fchdir": "EACCES",
}
# Left out, and why (printed with the summary).
LEFT_OUT = {
    "its failure cannot be observed or the process is already ending":
        "exit_group exit rt_sigreturn",
    "signal set-up, which fails only for invalid arguments": "rt_sigaction rt_sigprocmask",
    "memory: a failure is an allocation failure, not swept": "mmap munmap brk mprotect madvise mremap",
    "the program's own start and the C library's start-up":
        "execve arch_prctl set_tid_address set_robust_list rseq prlimit64 access",
    "cannot fail": "getuid geteuid getgid getegid getpid gettid umask",
    "cannot fail on a descriptor the program holds (F_GETFL, F_SETFL, F_SETFD; seeks of a "
    "regular file)": "fcntl lseek",
    "single-threaded: no contention": "futex",
    "TCGETS: its failure means no terminal, which is already so under the sweep": "ioctl",
}
LEFT_OUT_CALLS = {c for calls in LEFT_OUT.values() for c in calls.split()}
# The dynamic loader's (and dlopen's) own work on shared libraries is not the program's.
LIBRARY_PATH = re.compile(r'^"(/etc/ld\.so\.|/lib/|/lib64/|/usr/lib/|/usr/lib64/|/lib"|/usr/lib")')


def sandbox(*args, stdin=b"", timeout=RUN_TIMEOUT):
    """Runs tests/e2e/sandbox; returns (status or None on timeout, stdout, stderr)."""
    proc = subprocess.Popen(["bash", SANDBOX, *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        out, err = proc.communicate(stdin, timeout=timeout)
        return proc.returncode, out, err
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return None, out, err


def fail(message):
    """Ends the sweep when it cannot be set up (status 2: no verdict on the program)."""
    print("faults: " + message, file=sys.stderr)
    sys.exit(2)


def errno_for(call, line):
    """The errno for one occurrence: a write to the console fails as a terminal does (EIO)."""
    return "EIO" if call == "write" and re.match(r"write\([012],", line) else ERRNO[call]


def upper(box, path):
    return box + "/upper" + path


def new_box(root, name, template=None):
    """A freshly laid-out sandbox directory; with a template, its files and stand-in state."""
    box = os.path.join(root, name)
    status, _, err = sandbox("init", box)
    if status != 0:
        fail("sandbox init failed: " + err.decode(errors="replace"))
    if template:
        refill(box, template)
    return box


def refill(box, template):
    """Gives a sandbox the template's files and stand-in state, and no calls yet."""
    for part in ("upper", "state"):
        shutil.rmtree(box + "/" + part)
        subprocess.run(["cp", "-a", "--", template + "/" + part, box], check=True)
    open(box + "/calls", "w").close()
    for name in ("pending-script", "pending-unit"):
        if os.path.exists(box + "/" + name):
            os.remove(box + "/" + name)


def install(box):
    """Places the installation in the upper directories as the e2e tests do."""
    for path, (content, mode) in INSTALLATION.items():
        if content is None:
            sandbox("put", box, path + "/.placeholder")
            os.remove(upper(box, path + "/.placeholder"))
            os.chmod(upper(box, path), mode)
        elif sandbox("put", box, path, "%04o" % mode, stdin=content)[0] != 0:
            fail("cannot place " + path)
    with open(box + "/state/active", "w") as f:
        f.write(SERVICE + "\n")


# Inside the namespace: the reset under strace (answering "n" to rebooting), its status on
# standard output, then, when the driver answers "boot", the boot-time script in the same namespace.
INSIDE = r'''strace -o "$1/trace.log" -qq -e signal=none "${@:3}" -- "$2" --no-prompt <<<n >"$1/out" 2>"$1/err"
echo "status $?"
read -r next || next=
if [[ $next == boot ]]; then bash %s >"$1/boot.out" 2>&1; echo "boot $?"; fi
''' % SCRIPT


def read_line(proc, deadline):
    """The next line the process writes, or None when it ends or the deadline passes first."""
    line = b""
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([proc.stdout], [], [], max(0, deadline - time.monotonic()))
        chunk = os.read(proc.stdout.fileno(), 1) if ready else b""
        if not chunk:
            return None
        line += chunk
    return line.decode()


def run_reset(box, program, strace_args, after=None):
    """Runs the reset under strace in the sandbox; then after(status), when given, decides while
    the namespace is still there whether the boot-time script runs in it. Returns the status
    (None when the run hung) and whether the script ran."""
    proc = subprocess.Popen(["bash", SANDBOX, "run", box, "--", "bash", "-c", INSIDE, "inside",
                             box, program, *strace_args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    deadline = time.monotonic() + RUN_TIMEOUT
    line, booted = read_line(proc, deadline), False
    try:
        if line is None:
            if proc.poll() is None:
                return None, False
            raise RuntimeError("the sandbox failed: " + read_or_none(box + "/setup-error").decode()
                               if os.path.exists(box + "/setup-error") else "the sandbox failed")
        status = int(line.split()[1])
        booted = bool(after and after(status))
        proc.stdin.write(b"boot\n" if booted else b"stop\n")
        proc.stdin.close()
        if booted and read_line(proc, time.monotonic() + RUN_TIMEOUT) is None:
            raise RuntimeError("the boot-time script hung")
        return status, booted
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


# --- Reading what a run left behind ---------------------------------------------------------

def is_whiteout(info):
    return stat.S_ISCHR(info.st_mode) and info.st_rdev == 0


def snapshot(box):
    """Every entry under /var/local/tarvane in the upper directories: path -> its attributes and
    content (a file's bytes, a link's target, None for a directory)."""
    result = {}
    top = upper(box, TOP)
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            info = os.lstat(full)
            if is_whiteout(info):
                continue
            if stat.S_ISREG(info.st_mode):
                with open(full, "rb") as f:
                    content = f.read()
            elif stat.S_ISLNK(info.st_mode):
                content = os.readlink(full).encode()
            else:
                content = None
            result[TOP + full[len(top):]] = (info.st_mode, info.st_uid, info.st_gid,
                                             info.st_mtime_ns, content)
    return result


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def archives(box):
    try:
        return {n for n in os.listdir(upper(box, BACKUP_ROOT)) if n.endswith(".zip")}
    except FileNotFoundError:
        return set()


def calls(box):
    with open(box + "/calls") as f:
        return [line.split() for line in f]


def unit_switches(call_lines):
    """The enable and disable calls for the boot-time unit, in order."""
    result = []
    for words in call_lines:
        if words and words[0] == "systemctl":
            rest = [w for w in words[1:] if not w.startswith("-")]
            if len(rest) >= 2 and rest[0] in ("enable", "disable") and UNIT_NAME in rest[1:]:
                result.append(rest[0])
    return result


QUOTED = r'"((?:[^"\\]|\\.)*)"'


def unquote(text):
    return re.sub(r'\\(.)', r'\1', text).encode("utf-8", "surrogateescape")


def parse_script(script):
    """(backup kind, backup path, archive size, removed paths). The kind is 'archive',
    'directory' (a kept backup directory), or None when the script requires no backup: it then
    removes nothing."""
    text = script.decode("utf-8", "surrogateescape")
    kind = path = size = None
    m = re.search(r'^if \[\[ -f ' + QUOTED + r' .*\)" == (\d+) \]\]; then$', text, re.M)
    if m:
        kind, path, size = "archive", unquote(m.group(1)), int(m.group(2))
    else:
        m = re.search(r'^if \[\[ -d ' + QUOTED, text, re.M)
        if m:
            kind, path = "directory", unquote(m.group(1))
    # Each path the script may remove is taken by a line "take KIND NAME PATH SHOWN".
    removed = [unquote(m[1]) for m in
               re.findall(r'^        take [LN] ' + QUOTED + ' ' + QUOTED + ' ', text, re.M)]
    if kind is None and re.search(r'^if false; then$', text, re.M):
        removed = []
    return kind, path, size, removed


def unescape_manifest(field):
    return re.sub(rb'\\x([0-9a-f]{2})', lambda m: bytes([int(m.group(1), 16)]), field)


class Backup:
    """A backup as the boot-time script names it: the archive, or the kept directory. members:
    member name -> content (bytes; None for a directory); items: original path -> member."""

    def __init__(self, box, kind, path):
        self.members, self.items, self.complete, self.problem = {}, {}, False, None
        if path is None:
            self.problem = "the script names no backup"
            return
        where = upper(box, path.decode("utf-8", "surrogateescape"))
        try:
            if kind == "archive":
                with zipfile.ZipFile(where) as z:
                    for info in z.infolist():
                        self.members[info.filename.encode("utf-8", "surrogateescape")] = (
                            None if info.is_dir() else z.read(info))
            elif kind == "directory":
                for dirpath, dirnames, filenames in os.walk(where):
                    rel = os.path.relpath(dirpath, where)
                    prefix = "" if rel == "." else rel + "/"
                    for d in dirnames:
                        self.members[(prefix + d + "/").encode("utf-8", "surrogateescape")] = None
                    for n in filenames:
                        full = os.path.join(dirpath, n)
                        self.members[(prefix + n).encode("utf-8", "surrogateescape")] = (
                            os.readlink(full).encode() if os.path.islink(full)
                            else open(full, "rb").read())
            else:
                self.problem = "the script names no backup"
                return
        except (OSError, zipfile.BadZipFile) as e:
            self.problem = "unreadable backup %s: %s" % (where, e)
            return
        manifest = self.members.get(MANIFEST.encode())
        if manifest is None:
            self.problem = "no manifest in the backup"
            return
        lines = manifest.split(b"\n")
        if lines[0] != b"resetqxconfig-manifest 1":
            self.problem = "the manifest's first line is %r" % lines[0]
            return
        for line in lines[1:]:
            fields = line.split(b" ")
            if fields[0] == b"end":
                self.complete = True
                break
            if len(fields) >= 8:
                self.items[unescape_manifest(fields[7]).rstrip(b"/")] = unescape_manifest(fields[6])
        if not self.complete:
            self.problem = "the manifest has no end line"

    def missing(self, path, entry):
        """Why the backup does not hold `path` as the snapshot entry shows it (None: it does)."""
        member = self.items.get(path.encode().rstrip(b"/"))
        if member is None:
            return "not in the manifest"
        if member not in self.members:
            return "member %r missing" % member
        content = entry[4]
        if content is not None and stat.S_ISREG(entry[0]):
            if self.members[member] != content:
                return "member %r differs from the file" % member
        return None


def uncovered(backup, before, paths):
    """The entries at or under `paths` that the backup does not hold, with the reason."""
    result = []
    for p in paths:
        for entry_path, entry in before.items():
            if entry_path == p or entry_path.startswith(p.rstrip("/") + "/"):
                why = backup.missing(entry_path, entry)
                if why:
                    result.append("%s (%s)" % (entry_path, why))
    return result


# --- One run and its promises ---------------------------------------------------------------

class Template:
    def __init__(self, box, scenario):
        self.box, self.scenario = box, scenario
        self.script = read_or_none(upper(box, SCRIPT))
        self.unit = read_or_none(upper(box, UNIT))
        self.enabled = scenario == "pending"


def check(template, box, status, before, archives_before):
    """The broken promises of one run (an empty list when it kept them all)."""
    broken = []
    after = snapshot(box)
    if after != before:
        changed = sorted(set(before) ^ set(after) |
                         {p for p in before if p in after and before[p] != after[p]})
        broken.append("changed at run time: " + ", ".join(changed[:6]))
    if status is None:
        return broken + ["hang: killed after %d s" % RUN_TIMEOUT], after, False, None
    if status >= 128:
        broken.append("crash: killed by signal %d" % (status - 128))
    elif status == 70:
        broken.append("crash: status 70 (internal error)")
    elif status not in (0, 5, 6):
        broken.append("unexpected status: %d" % status)

    script, unit = read_or_none(upper(box, SCRIPT)), read_or_none(upper(box, UNIT))
    switches = unit_switches(calls(box))
    enabled = template.enabled
    for s in switches:
        enabled = s == "enable"
    earlier_kept = (template.script is not None and script == template.script
                    and unit == template.unit and enabled and not switches)
    # This run's boot-time files, as opposed to the earlier run's.
    ours = (script is not None and script != template.script) or \
           (unit is not None and unit != template.unit)
    if script is None and unit is None:
        pending = None
    elif script is None or unit is None or not enabled:
        pending = "incomplete: " + ", ".join(
            w for w, bad in (("no script", script is None), ("no unit", unit is None),
                             ("unit not enabled", not enabled)) if bad)
    elif not script.startswith(b"#!/bin/bash\n") or not script.endswith(CLOSING):
        pending = "incomplete: the script is truncated"
    elif b"WantedBy=multi-user.target" not in unit or SCRIPT.encode() not in unit:
        pending = "incomplete: the unit is truncated"
    else:
        pending = "complete"
    if pending not in (None, "complete"):
        broken.append("pending reset " + pending)
    new_archives = archives(box) - archives_before

    backup = None
    if pending == "complete":
        kind, path, size, removed = parse_script(script)
        backup = Backup(box, kind, path)
        if backup.problem and removed:
            broken.append("pending reset's backup: " + backup.problem)
        if kind == "archive":
            real = os.path.getsize(upper(box, path.decode())) if os.path.isfile(
                upper(box, path.decode())) else None
            if real != size:
                broken.append("archive: the script requires %s of size %d; it is %s" %
                              (path.decode(), size, "missing" if real is None else real))
        missing = uncovered(backup, before, [r.decode("utf-8", "surrogateescape") for r in removed])
        if missing and backup.complete:
            broken.append("script removes what the backup lacks: " + ", ".join(missing[:4]))
        if status == 0:
            if not ours or "enable" not in switches:
                broken.append("status 0: this run scheduled nothing (enable not called)")
            if kind is None:
                broken.append("status 0: the script requires no backup and removes nothing")
            elif kind != "archive":
                broken.append("status 0: the script requires no archive")
            not_scheduled = [p for p in STORE + CONFIGURED if p.encode() not in removed]
            if not_scheduled and kind is not None:
                broken.append("status 0: not scheduled: " + ", ".join(not_scheduled))
    elif status == 0:
        broken.append("status 0: no complete pending reset")
    if status == 5:
        if ours:
            broken.append("status 5: a removal of this run pending: %s" %
                          ("enabled" if enabled else "not enabled"))
        elif template.script is not None and not earlier_kept:
            broken.append("status 5: the earlier pending reset changed")
        if new_archives:
            broken.append("status 5: a new archive: " + ", ".join(sorted(new_archives)))
    if status == 6:
        problems = [Backup(box, "archive", (BACKUP_ROOT + "/" + n).encode()).problem
                    for n in sorted(new_archives)]
        if not new_archives or any(problems):
            broken.append("status 6: no complete archive of this run: " +
                          (", ".join(p for p in problems if p) or "none made"))
    return broken, after, (script is not None and unit is not None and enabled), backup


def booted_losses(box, after, backup):
    """What the boot-time script removed that the backup it checks does not record (as a
    manifest item whose member is there, a file's with the same bytes)."""
    now = snapshot(box)
    gone = [p for p in after if p not in now]
    if not gone:
        return []
    if backup is None or not backup.items:
        return ["boot removed data no backup records: " + ", ".join(sorted(gone)[:4])]
    # An incomplete manifest still records what was copied before it broke off.
    lost = [p for p in sorted(gone) if backup.missing(p, after[p])]
    return ["boot removed data no backup records: %s%s" % (", ".join(lost[:6]), "" if
            backup.complete else " (the backup's manifest is incomplete)")] if lost else []


def one_run(boxes, template, program, fault, keep_root):
    """Runs one fault in a sandbox from `boxes`; returns the fault, the status, the verdict, the
    failed call as strace shows it, and the promises broken."""
    scenario, call, occurrence, errno = fault
    box = boxes.get()
    try:
        refill(box, template.box)
        before, archives_before = snapshot(box), archives(box)
        seen = {}

        def after(status):
            seen["injected"] = next((l.strip() for l in open(box + "/trace.log", errors="replace")
                                     if "(INJECTED)" in l), None)
            if seen["injected"] is None:
                return False
            seen["broken"], seen["after"], armed, seen["backup"] = check(
                template, box, status, before, archives_before)
            if keep_root:  # the boot-time files as the run left them, for inspection
                for path, name in ((SCRIPT, "script"), (UNIT, "unit")):
                    if os.path.exists(upper(box, path)):
                        shutil.copy(upper(box, path), box + "/pending-" + name)
            return armed

        status, booted = run_reset(box, program, [
            "-e", "trace=" + call, "-e", "inject=%s:error=%s:when=%d" % (call, errno, occurrence)],
            after)
        if status is None:
            broken, _, _, _ = check(template, box, None, before, archives_before)
            seen = {"injected": None, "broken": broken}
        elif seen["injected"] is None:
            return fault, status, "not reached", None, []
        broken = seen["broken"]
        if booted:
            broken += booted_losses(box, seen["after"], seen["backup"])
        if broken:
            err = (read_or_none(box + "/err") or b"").decode("utf-8", "replace").split("\n")
            if any(err):
                broken.append("stderr: " + " | ".join(l for l in err[-4:] if l))
            if keep_root:
                subprocess.run(["cp", "-a", "--", box, "%s/%s-%s-%d" % (
                    keep_root, scenario, call, occurrence)], check=True)
        return fault, status, "BREACH" if broken else "ok", seen["injected"], broken
    except Exception as e:  # a failure of the sweep itself must not pass for a kept promise
        return fault, None, "ERROR", None, ["the sweep could not check this run: %r" % e]
    finally:
        boxes.put(box)


def self_check(root, done):
    """Checks the checks: the sandbox `done` of a complete run keeps every promise, and each way
    of breaking one, made on a copy of it, is caught. Returns the cases that went unnoticed."""
    nothing = Template(root + "/none", "fresh")
    before = snapshot(done)
    archive = upper(done, parse_script(read_or_none(upper(done, SCRIPT)))[1].decode())
    store_file = STORE[0] + "/system.zdb"

    def truncate(path):
        with open(path, "r+b") as f:
            f.truncate(os.path.getsize(path) - 5)

    def drop_member(box):
        path = box + archive[len(done):]
        with zipfile.ZipFile(path) as z:
            kept = [(i, z.read(i)) for i in z.infolist() if not i.filename.endswith("system.zdb")]
        with zipfile.ZipFile(path, "w") as z:
            for info, content in kept:
                z.writestr(info, content)

    def write(path, text):
        with open(path, "w") as f:
            f.write(text)

    def nothing_left(box, keep_archive=False):
        for path in (upper(box, SCRIPT), upper(box, UNIT), box + archive[len(done):]):
            if not (keep_archive and path.endswith(".zip")):
                os.remove(path)
        write(box + "/calls", "")

    def lose_at_boot(box):
        backup = Backup(box, "archive", archive[len(upper(done, "")):].encode())
        del backup.items[store_file.encode()]
        os.remove(upper(box, store_file))
        return booted_losses(box, before, backup)

    cases = [  # name, change, status, the promise that must be reported broken (None: none)
        ("a complete run", None, 0, None),
        ("a complete run with status 5", None, 5, "status 5: a removal"),
        ("status 70", None, 70, "crash"),
        ("a segmentation fault", None, 128 + signal.SIGSEGV, "crash"),
        ("a hang", None, None, "hang"),
        ("no script", lambda b: os.remove(upper(b, SCRIPT)), 0, "pending reset incomplete"),
        ("a truncated script", lambda b: truncate(upper(b, SCRIPT)), 6, "pending reset incomplete"),
        ("no enable", lambda b: open(b + "/calls", "w").close(), 6, "pending reset incomplete"),
        ("a store file touched", lambda b: os.utime(upper(b, store_file), (0, 0)), 0,
         "changed at run time"),
        ("a member missing", drop_member, 0, "script removes what the backup lacks"),
        ("status 5, nothing left", nothing_left, 5, None),
        ("status 5, an archive left", lambda b: nothing_left(b, keep_archive=True), 5,
         "status 5: a new archive"),
        # Compared with `done` as the reset pending before the run:
        ("status 5, the earlier reset kept", lambda b: write(b + "/calls", ""), 5, None, True),
        ("status 5, the earlier reset enabled again",
         lambda b: write(b + "/calls", "systemctl enable -q %s\n" % UNIT_NAME), 5,
         "status 5: the earlier", True),
    ]
    earlier = Template(done, "pending")
    unnoticed = []
    for i, (name, change, status, promise, *compared_with_earlier) in enumerate(
            cases + [("a loss at boot", None, 0, "")]):
        box = "%s/self-check-%d" % (root, i)
        subprocess.run(["cp", "-a", "--", done, box], check=True)
        if change:
            change(box)
        if promise == "":
            broken = lose_at_boot(box)
        elif compared_with_earlier:
            broken = check(earlier, box, status, before, archives(done))[0]
        else:
            broken = check(nothing, box, status, before, set())[0]
        caught = not broken if promise is None else any(
            b.startswith(promise or "boot removed data") for b in broken)
        if not caught:
            unnoticed.append("%s: %s" % (name, broken or "nothing reported"))
        shutil.rmtree(box)
    return unnoticed


# --- Learning the calls and choosing the faults -----------------------------------------------

def learn(box, program):
    """Runs the reset once under strace; returns [(call, occurrence, line)] of the calls to sweep,
    and {call: count} of those not swept."""
    status, _ = run_reset(box, program, [])
    if status != 0:
        fail("the reset without a fault exited with %s: %s" % (status, read_or_none(box + "/err")))
    counts, swept, skipped, library_fds = {}, [], {}, set()
    for line in open(box + "/trace.log", errors="replace"):
        m = re.match(r'(\w+)\((.*)', line)
        if not m:
            continue
        call, args = m.groups()
        counts[call] = counts.get(call, 0) + 1
        first = re.match(r"[^,)]*", args).group(0)
        rest = args[len(first) + 2:]
        fd = int(first) if first.isdigit() else None
        path = rest if first == "AT_FDCWD" else first
        library = bool(LIBRARY_PATH.match(path)) or fd in library_fds
        result = re.search(r'= (-?\d+)', line.rsplit(")", 1)[-1])
        if library and call in ("openat", "open") and result and int(result.group(1)) >= 0:
            library_fds.add(int(result.group(1)))
        if call == "close" and fd in library_fds:
            library_fds.discard(fd)
        if library or call in LEFT_OUT_CALLS:
            continue
        if call in ERRNO:
            swept.append((call, counts[call], line.strip()))
        else:
            skipped[call] = skipped.get(call, 0) + 1
    return swept, skipped


def site(line):
    """A call site's shape: the call with its strings, numbers and results blanked."""
    shape = re.sub(r'"(?:[^"\\]|\\.)*"(\.\.\.)?', 'S', line.split(" = ")[0])
    return re.sub(r'\b\d+\b|0x[0-9a-f]+', 'N', shape)


def spread(items):
    """Items reordered first, last, middle, quarters, ...: any prefix is spread evenly."""
    n, order, step = len(items), [], 1
    seen = set()
    while len(order) < n:
        for k in range(step + 1):
            i = round(k * (n - 1) / step) if step else 0
            if i not in seen:
                seen.add(i)
                order.append(items[i])
        step *= 2
    return order


def choose(swept, limit):
    """Per call, at most `limit` occurrences, taken in turn from each call site shape."""
    by_call = {}
    for call, occurrence, line in swept:
        by_call.setdefault(call, {}).setdefault(site(line), []).append(occurrence)
    chosen = []
    for call, sites in by_call.items():
        queues = [spread(o) for o in sites.values()]
        picked = []
        while queues and (limit == 0 or len(picked) < limit):
            queues = [q for q in queues if q]
            for q in queues:
                if limit == 0 or len(picked) < limit:
                    picked.append(q.pop(0))
        chosen += [(call, o) for o in sorted(picked)]
        if limit and sum(len(o) for o in sites.values()) > limit:
            print("faults: %s: %d of %d occurrences, from %d call sites" %
                  (call, len(picked), sum(len(o) for o in sites.values()), len(sites)))
    return chosen


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program", nargs="?", default=os.path.join(HERE, "..", "..", "build",
                                                                "resetqxconfig"))
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--limit", type=int, default=100)
    ap.add_argument("--scenario", action="append", choices=["fresh", "pending"])
    ap.add_argument("--fault", action="append", default=[])
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    program = os.path.abspath(args.program)
    scenarios = args.scenario or ["fresh", "pending"]
    if not os.access(program, os.X_OK):
        fail("no program at %s; run 'make build' first" % program)
    if os.path.lexists(TOP):
        fail("%s exists on this machine; the sweep needs it absent" % TOP)
    root = tempfile.mkdtemp(prefix="resetqxconfig-faults.")
    keep_root = root + "/kept" if args.keep else None
    if keep_root:
        os.mkdir(keep_root)
    started = time.monotonic()
    try:
        probe = new_box(root, "probe")
        status, out, err = sandbox("probe", probe)
        if status == 0:  # ptrace may be forbidden (a container's seccomp profile)
            status, out, err = sandbox("run", probe, "--", "strace", "-o", "/dev/null", "sh", "-c",
                                       ":")
        if status != 0:
            why = (out + err).decode(errors="replace").strip() or "status %s" % status
            print("\n*** SKIPPED: the fault sweep cannot run here: %s ***\n" % why,
                  file=sys.stderr)
            return 0
        templates, faults = {}, []
        wanted = [f.split(":") for f in args.fault]
        if any(len(w) != 3 or w[1] not in ERRNO or not w[2].isdigit() for w in wanted):
            fail("--fault takes SCENARIO:CALL:N with a swept CALL, as the output names them")
        # A complete run: the earlier run of the "pending" scenario, and the check of the checks.
        done = new_box(root, "template-pending")
        install(done)
        status, _ = run_reset(done, program, [])
        if status != 0 or read_or_none(upper(done, SCRIPT)) is None:
            fail("the run without a fault (status %s) left no pending reset: %s"
                 % (status, read_or_none(done + "/err")))
        unnoticed = self_check(root, done)
        if unnoticed:
            fail("the checks miss broken promises: " + "; ".join(unnoticed))
        with open(done + "/state/enabled", "a") as f:
            f.write(UNIT_NAME + "\n")
        # This sweep's archives must not take the earlier one's name (one a second).
        time.sleep(1.1)
        for scenario in scenarios:
            box = done
            if scenario == "fresh":
                box = new_box(root, "template-fresh")
                install(box)
            templates[scenario] = Template(box, scenario)
            swept, skipped = learn(new_box(root, "learn-" + scenario, box), program)
            counts = {}
            for call, _, _ in swept:
                counts[call] = counts.get(call, 0) + 1
            print("faults: %s: the reset makes %s" % (scenario, ", ".join(
                "%s %d" % kv for kv in sorted(counts.items(), key=lambda kv: -kv[1]))))
            if skipped:
                print("faults: %s: not swept (no errno chosen): %s" % (scenario, ", ".join(
                    "%s %d" % kv for kv in sorted(skipped.items()))))
            if wanted:
                chosen = [(c, int(n)) for s, c, n in wanted if s == scenario]
            else:
                chosen = choose(swept, args.limit)
            lines = {(c, n): line for c, n, line in swept}
            faults += [(scenario, c, n, errno_for(c, lines.get((c, n), ""))) for c, n in chosen]
        for reason, left in LEFT_OUT.items():
            print("faults: left out (%s): %s" % (reason, left))
        print("faults: %d runs, %d at a time" % (len(faults), args.jobs))
        sys.stdout.flush()

        boxes = queue.Queue()
        for i in range(args.jobs):
            boxes.put(new_box(root, "run-%d" % i))
        results, tally, promises = [], {}, {}
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            runs = pool.map(lambda f: one_run(boxes, templates[f[0]], program, f, keep_root),
                            faults)
            for fault, status, verdict, injected, broken in runs:
                scenario, call, n, errno = fault
                results.append((fault, verdict))
                print("%-7s %-16s %-6s status %-3s %s" % (
                    scenario, "%s#%d" % (call, n), errno, "-" if status is None else status,
                    verdict) + "".join("\n        " + b for b in broken) +
                      ("\n        call: " + injected if broken and injected else ""))
                sys.stdout.flush()
                key = verdict if verdict != "ok" or status is None else "status %s" % status
                tally[key] = tally.get(key, 0) + 1
                for kind in {b.split(":")[0] for b in broken} - {"stderr"}:
                    promises[kind] = promises.get(kind, 0) + 1
        breaches = [f for f, verdict in results if verdict in ("BREACH", "ERROR")]
        print("\nfaults: %d runs in %.0f s: %s" % (len(results), time.monotonic() - started,
              ", ".join("%s %d" % kv for kv in sorted(tally.items()))))
        if not breaches:
            print("faults: every promise kept")
            return 0
        print("faults: %d runs broke a promise:" % len(breaches))
        for kind, count in sorted(promises.items(), key=lambda kv: -kv[1]):
            print("  %4d  %s" % (count, kind))
        print("faults: re-run them with:\n  tests/faults/sweep.py " + " ".join(
            "--fault %s:%s:%d" % f[:3] for f in breaches))
        return 1
    finally:
        if keep_root:
            print("faults: the sandboxes of the broken runs are kept in " + keep_root)
            for name in os.listdir(root):
                if name != "kept":
                    shutil.rmtree(os.path.join(root, name), ignore_errors=True)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
