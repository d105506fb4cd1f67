#!/usr/bin/env bash
# The manual page renders without a single warning, names the project's version, and documents
# as entries of OPTIONS or COMMANDS exactly the options the program's --help prints.
#   man_test.sh PROGRAM MANPAGE VERSION
set -euo pipefail
program=$1 page=$2 version=$3
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

checked=0
if command -v groff >/dev/null; then
    out=$(groff -man -ww -z "$page" 2>&1) || fail "groff exited with $?"
    [[ -z $out ]] || fail "groff warns:"$'\n'"$out"
    checked=1
fi
if command -v mandoc >/dev/null; then
    # Style remarks included: a clean page has none.
    out=$(mandoc -Tlint "$page" 2>&1) || fail "mandoc -Tlint exited with $?:"$'\n'"$out"
    [[ -z $out ]] || fail "mandoc -Tlint says:"$'\n'"$out"
    checked=1
fi
if ((!checked)); then
    echo "*** SKIPPED: neither groff nor mandoc is installed ***" >&2
    exit 77
fi

th=$(grep -m1 '^\.TH ' "$page")
[[ $th == *"\"resetqxconfig $version\""* ]] || fail "the .TH line does not name version $version: $th"

# The rendered page, plain text; an entry's tag starts its line in OPTIONS or COMMANDS.
if command -v groff >/dev/null; then
    text=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null)
else
    text=$(mandoc -Tascii "$page" | sed 's/.\x08//g')
fi
entries=$(awk '/^[A-Z]/ { section = $0; next } section == "OPTIONS" || section == "COMMANDS"' <<<"$text")

help=$("$program" --help </dev/null) || fail "$program --help exited with $?"
mapfile -t options < <(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u)
((${#options[@]})) || fail "$program --help names no option:"$'\n'"$help"
for option in "${options[@]}"; do
    if grep -qE -- "^ +${option}( |\$)" <<<"$entries"; then
        echo "ok: $option has its entry"
    else
        fail "$option (printed by --help) has no entry in OPTIONS or COMMANDS"
    fi
done
# And nothing documented that the program does not offer.
mapfile -t documented < <(grep -oE -- '^ +--[a-z][a-z0-9-]*' <<<"$entries" | tr -d ' ' | sort -u)
for option in "${documented[@]}"; do
    printf '%s\n' "${options[@]}" | grep -qxF -- "$option" ||
        fail "$option has an entry in the manual page but --help does not print it"
done
exit "$failed"
