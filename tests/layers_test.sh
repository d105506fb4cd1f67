#!/bin/sh
# Fails when a file under app/ includes a system header: system calls belong to qx/dsc/osdep, the
# only layer that makes them. Names every offending file and line.
# Usage: layers_test.sh <source root>
set -u
root=${1:?usage: layers_test.sh <source root>}

headers='sys/[^>]*|fcntl\.h|unistd\.h|dirent\.h|glob\.h|poll\.h|spawn\.h|pwd\.h|grp\.h|signal\.h|csignal|termios\.h|sched\.h|pthread\.h|dlfcn\.h|syslog\.h|utmpx?\.h|mntent\.h|ftw\.h|fnmatch\.h|netdb\.h|arpa/[^>]*|netinet/[^>]*|linux/[^>]*'
pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*<($headers)>"

cd "$root" || exit 2
[ -d app ] || { echo "layers_test: no app/ under $root" >&2; exit 2; }
found=$(find app -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | LC_ALL=C sort |
    while read -r file; do
        grep -nE "$pattern" "$file" | sed "s|^|$file:|"
    done)
if [ -n "$found" ]; then
    echo "System headers included under app/ (make the call through qx/dsc/osdep):"
    echo "$found"
    exit 1
fi
echo "app/ includes no system header"
