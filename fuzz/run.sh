#!/bin/sh
# Usage: fuzz/run.sh TARGET SECONDS
# Builds fuzz/TARGET_fuzz.c with libFuzzer (clang) and fuzzes for SECONDS on fuzz/corpus/TARGET;
# without clang (or with FUZZ_NO_CLANG=1), builds a plain driver under gcc's sanitizers and runs
# the corpus once.
# New inputs and crash reproducers go to a scratch directory, never into the source tree; it is
# removed after a clean run and kept (path printed) after a failure.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 TARGET SECONDS" >&2
    exit 2
fi
target=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
corpus="$root/fuzz/corpus/$target"

# The library sources each target needs, and the libraries it links.
libs=""
case $target in
conf) sources="$root/conf/conf.c" ;;
errdata) sources="$root/qxhtl/err/errdata.cpp" ;;
Utf8)
    sources="$root/qx/dsc/Utf8ToWide.cpp $root/qx/dsc/WideToUtf8.cpp $root/qx/dsc/StringBase.cpp
        $root/qx/dsc/NumericCast.cpp $root/qx/dsc/SafeInteger.cpp $root/qx/dsc/osdep/IConv.cpp"
    ;;
IPAddress)
    sources="$root/qx/dsc/osdep/IPAddress.cpp $root/qx/dsc/osdep/StringToInteger.cpp
        $root/qx/dsc/Tokenizer.cpp $root/qx/dsc/StringBase.cpp $root/qx/dsc/NumericCast.cpp
        $root/qx/dsc/SafeInteger.cpp $root/qx/dsc/osdep/IConv.cpp"
    ;;
StringToInteger)
    sources="$root/qx/dsc/osdep/StringToInteger.cpp $root/qx/dsc/StringBase.cpp
        $root/qx/dsc/NumericCast.cpp $root/qx/dsc/SafeInteger.cpp $root/qx/dsc/osdep/IConv.cpp"
    ;;
AbsTimeToString)
    sources="$root/qx/dsc/osdep/AbsTimeToString.cpp $root/qx/dsc/StringBase.cpp
        $root/qx/dsc/NumericCast.cpp $root/qx/dsc/SafeInteger.cpp $root/qx/dsc/osdep/IConv.cpp"
    ;;
FileName)
    sources="$root/qx/dsc/osdep/FileName.cpp $root/qx/dsc/StringBase.cpp
        $root/qx/dsc/NumericCast.cpp $root/qx/dsc/SafeInteger.cpp $root/qx/dsc/osdep/IConv.cpp"
    ;;
Manifest)
    # The manifest module also reads archives: the archive reader and libzip come along.
    sources="$root/app/Manifest.cpp $root/qx/dsc/osdep/ZipArchive.cpp
        $root/qx/dsc/osdep/UniqueDescriptor.cpp $root/qx/dsc/osdep/FileName.cpp
        $root/qx/dsc/osdep/PosixError.cpp $root/qx/dsc/StringBase.cpp
        $root/qx/dsc/NumericCast.cpp $root/qx/dsc/SafeInteger.cpp $root/qx/dsc/osdep/IConv.cpp"
    libs="-lzip"
    ;;
*)
    echo "$0: unknown fuzz target '$target'" >&2
    exit 2
    ;;
esac
fuzzer="$root/fuzz/${target}_fuzz.c"
[ -f "$fuzzer" ] || fuzzer="$root/fuzz/${target}_fuzz.cpp"
[ -f "$fuzzer" ] || { echo "$0: no fuzz/${target}_fuzz.c or .cpp" >&2; exit 2; }
[ -d "$corpus" ] || { echo "$0: no corpus $corpus" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-$target.XXXXXX")
status=0
flags="-Wall -Wextra -Werror -g -O1 -I$root -fno-sanitize-recover=all -fno-omit-frame-pointer"

if [ -z "${FUZZ_NO_CLANG:-}" ] && command -v clang >/dev/null 2>&1 &&
    command -v clang++ >/dev/null 2>&1; then
    # clang++ links the C++ runtime libFuzzer needs, also for a C fuzz target.
    for source in $sources $fuzzer; do
        case $source in
        *.c) clang -std=c11 $flags -fsanitize=fuzzer,address,undefined -c "$source" \
                -o "$work/$(basename "$source").o" ;;
        *) clang++ -std=c++20 $flags -fsanitize=fuzzer,address,undefined -c "$source" \
                -o "$work/$(basename "$source").o" ;;
        esac
    done
    clang++ -fsanitize=fuzzer,address,undefined "$work"/*.o $libs -o "$work/fuzzer"
    mkdir "$work/corpus"
    "$work/fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
        -artifact_prefix="$work/" "$work/corpus" "$corpus" || status=$?
else
    echo "$0: no libFuzzer; running the corpus once through a gcc driver" >&2
    for source in $sources $fuzzer "$root/fuzz/driver_main.c"; do
        case $source in
        *.c) gcc -std=gnu11 $flags -fsanitize=address,undefined -c "$source" \
                -o "$work/$(basename "$source").o" ;;
        *) g++ -std=c++20 $flags -fsanitize=address,undefined -c "$source" \
                -o "$work/$(basename "$source").o" ;;
        esac
    done
    g++ -fsanitize=address,undefined "$work"/*.o $libs -o "$work/driver"
    "$work/driver" "$corpus" || status=$?
fi

if [ "$status" -ne 0 ]; then
    echo "$0: $target failed (status $status); reproducers kept in $work" >&2
    exit "$status"
fi
rm -rf "$work"
