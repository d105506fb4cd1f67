#!/usr/bin/env bash
# The bash completion parses, registers itself, and offers what each command line allows: the
# options, and after --restore "latest", the archives of the backup root and file paths. Every
# option the program's --help prints is offered on an empty command line.
#   completion_test.sh COMPLETION PROGRAM
set -euo pipefail
completion=$(readlink -f -- "$1") program=$(readlink -f -- "$2")
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

bash -n "$completion" || fail "bash -n rejects $completion"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A backup root: two archives, a kept backup directory, the log, and a directory named like an
# archive (none of the last three is offered).
mkdir -p "$tmp/root/2025_03_04_050607" "$tmp/root/odd.zip" "$tmp/cwd/sub"
: >"$tmp/root/2025_01_02_030405.zip"
: >"$tmp/root/2025_02_03_040506.zip"
: >"$tmp/root/ResetHistory.log"
: >"$tmp/cwd/mine.zip"
# Neither another kind of file nor a hidden name is offered, unless the word starts with ".".
mkdir -p "$tmp/cwd/.cache"
: >"$tmp/cwd/notes.txt"
: >"$tmp/cwd/.hidden.zip"
: >"$tmp/cwd/sub/inner.zip"
: >"$tmp/cwd/sub/inner.txt"

# Prints the offers for a command line, sorted, on one line; the current word is the last one
# (a line ending in a blank completes an empty word).
offers() {
    (
        cd "$tmp/cwd"
        export _RESETQXCONFIG_ARCHIVE_DIR=$tmp/root
        # shellcheck disable=SC1090
        source "$completion" || exit 1
        read -r -a COMP_WORDS <<<"$1"
        [[ $1 == *' ' ]] && COMP_WORDS+=('')
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$1
        COMP_POINT=${#1}
        COMPREPLY=()
        _resetqxconfig resetqxconfig "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" || exit 1
        printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
    )
}

registered=$(bash -c 'source "$1" && complete -p resetqxconfig' _ "$completion") ||
    fail "the completion does not register itself for resetqxconfig"
[[ $registered == *'-F _resetqxconfig'* ]] || fail "registered as: $registered"

all='--cancel --delay --dry-run --help --json --list --no-prompt --restore --status --version'
# command line | expected offers (sorted)
cases=(
    "resetqxconfig |$all"
    "resetqxconfig --re|--restore"
    "resetqxconfig --no-prompt |--cancel --delay --dry-run --help --json --list --restore --status --version"
    "resetqxconfig --json |--dry-run --list --restore --status"
    "resetqxconfig --json --restore latest |--dry-run"
    "resetqxconfig --restore |2025_01_02_030405.zip 2025_02_03_040506.zip latest mine.zip sub"
    "resetqxconfig --restore 2025_01|2025_01_02_030405.zip"
    "resetqxconfig --restore la|latest"
    "resetqxconfig --restore mi|mine.zip"
    "resetqxconfig --restore sub/|sub/inner.zip"
    "resetqxconfig --restore .|.cache .hidden.zip"
    "resetqxconfig --restore no|"
    "resetqxconfig --restore latest |--dry-run --no-prompt"
    "resetqxconfig --restore latest --dry-run |--json"
    "resetqxconfig --restore latest --dry-run --json |"
    "resetqxconfig --restore latest --no-prompt |"
    "resetqxconfig --dry-run --|--json --restore"
    "resetqxconfig --dry-run |--json --restore"
    "resetqxconfig --list |--json"
    "resetqxconfig --status --json |"
    "resetqxconfig --cancel -|--no-prompt"
    "resetqxconfig --status |--json"
    "resetqxconfig --version |"
    "resetqxconfig word|"
    "resetqxconfig -- -|"
)
for c in "${cases[@]}"; do
    line=${c%%|*} want=${c#*|}
    got=$(offers "$line") || fail "'$line': the completion function failed"
    if [[ $got == "$want" ]]; then
        echo "ok: '$line'"
    else
        fail "'$line': offered '$got', expected '$want'"
    fi
done

# What --help prints is completed.
offered=" $(offers 'resetqxconfig ') "
help=$("$program" --help </dev/null) || fail "$program --help exited with $?"
for option in $(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u); do
    [[ $offered == *" $option "* ]] || fail "$option (printed by --help) is not offered"
done
exit "$failed"
