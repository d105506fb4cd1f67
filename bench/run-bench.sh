#!/usr/bin/env bash
# Whole-run benchmark: resetqxconfig against the same work done by hand (cp -a of the store into a
# backup directory, zip -qry of it, rm -rf of the copy), each in a fresh e2e sandbox on the same
# generated store. Every run goes through tests/e2e/sandbox; nothing outside /tmp is written.
#
# Usage (as root): bench/run-bench.sh [PROGRAM]     (default: build/resetqxconfig)
#   SMALL=1       scaled-down sizes for a quick check
#   SCENARIOS="10k 100k"   run only these (10k 100k big sparse deep ini)
#   BENCH_DIR=DIR where the sandboxes go (default: a new directory in /tmp, removed at the end)
# Times come from /usr/bin/time (-f '%e %U %S %M'); the program's zip is run through a wrapper
# that times it alone, so the program's own CPU is its total minus zip's share.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sandbox=$here/../tests/e2e/sandbox
program=$(readlink -m -- "${1:-$here/../build/resetqxconfig}")
readonly here sandbox program
small=${SMALL:-0}
scenarios=${SCENARIOS:-"10k 100k big sparse deep ini"}

[[ -x $program ]] || { echo "bench: no program at $program; run 'make build' first" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "bench: the sandbox needs root" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "bench: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "bench: python3 is missing (it generates the stores)" >&2; exit 1; }

root=${BENCH_DIR:-$(mktemp -d /tmp/resetqxconfig-bench.XXXXXX)}
mkdir -p "$root"
cleanup() { [[ -n ${KEEP_BENCH-} ]] || rm -rf -- "$root"; }
trap cleanup EXIT

store=/var/local/tarvane/zrs
backups=/var/lib/resetqxconfig/ResetConfigs

# generate KIND DIR: lays out a store (DIR/Data, DIR/DataDictionaries) or, for "ini", the reset
# configuration files (DIR/ini) beside a small store.
generate() {
    python3 "$here/generate-store.py" "$1" "$2" "$small"
}

# fresh NAME KIND: a new sandbox holding the generated store; prints its directory.
fresh() {
    local dir=$root/$1
    bash "$sandbox" init "$dir" >/dev/null
    mkdir -p "$dir/upper$store"
    if [[ $2 == deep ]]; then
        # cp -a cannot lay out paths longer than PATH_MAX: made in place instead.
        generate deep "$dir/upper$store"
    else
        cp -a --sparse=always "$root/template/Data" "$root/template/DataDictionaries" "$dir/upper$store/"
    fi
    if [[ -d $root/template/ini ]]; then
        mkdir -p "$dir/upper/usr/share/qx-resetqxconfig"
        cp -a "$root/template/ini/." "$dir/upper/usr/share/qx-resetqxconfig/"
    fi
    sync -f "$dir/upper" 2>/dev/null || true
    printf '%s\n' "$dir"
}

# Replaces the sandbox's zip by one that times the real zip alone; with MEASURE set, it first notes
# the disk usage (KiB) of what it archives, which the run's times then include.
wrap_zip() {
    local dir=$1 measure=$2
    rm -f "$dir/bin/zip"
    cat >"$dir/bin/zip" <<EOF
#!/bin/bash
${measure:+/usr/bin/du -sk . | /usr/bin/cut -f1 >"$dir/copy.disk"}
# The program's own peak (VmHWM only grows), noted until it ends; zip's is %M below.
(while /usr/bin/grep -s VmHWM /proc/\$PPID/status >"$dir/hwm.new"; do
    /usr/bin/mv -f "$dir/hwm.new" "$dir/hwm"; /usr/bin/sleep 0.02; done) </dev/null >/dev/null 2>&1 &
exec /usr/bin/time -f '%e %U %S %M' -o "$dir/time.zip" $(command -v zip) "\$@"
EOF
    chmod 0755 "$dir/bin/zip"
}

# The hand-made equivalent, run inside the sandbox: copy, archive, remove, each timed alone.
hand_script() {
    local dir=$1
    cat >"$dir/hand.sh" <<EOF
set -e
b=$backups/bench
mkdir -p \$b
/usr/bin/time -f '%e %U %S %M' -o "$dir/time.cp" cp -a $store/Data $store/DataDictionaries \$b/ || echo "cp status \$?" >"$dir/cp.status"
/usr/bin/du -sk \$b | /usr/bin/cut -f1 >"$dir/copy.disk"
cd \$b
/usr/bin/time -f '%e %U %S %M' -o "$dir/time.zip" zip -qry ../bench.zip . || echo "zip status \$?" >"$dir/zip.status"
cd /
/usr/bin/time -f '%e %U %S %M' -o "$dir/time.rm" rm -rf \$b
EOF
}

results=$root/results
: >"$results"
for scenario in $scenarios; do
    echo "bench: $scenario: generating" >&2
    rm -rf "$root/template"
    mkdir -p "$root/template"
    generate "$scenario" "$root/template"
    source_disk=$(du -sk "$root/template/Data" "$root/template/DataDictionaries" | awk '{s += $1} END {print s}')
    entries=$(find "$root/template/Data" "$root/template/DataDictionaries" | wc -l)

    echo "bench: $scenario: program" >&2
    p=$(fresh "prog-$scenario" "$scenario")
    measure=
    [[ $scenario != sparse ]] || measure=1
    wrap_zip "$p" "$measure"
    status=0
    bash "$sandbox" run "$p" -- /usr/bin/time -f '%e %U %S %M' -o "$p/time.prog" \
        "$program" --no-prompt </dev/null >"$p/output" 2>&1 || status=$?
    [[ ! -e $p/setup-error ]] || { echo "bench: sandbox failed: $(cat "$p/setup-error")" >&2; exit 1; }
    [[ -f $p/time.zip ]] || echo "0 0 0 0" >"$p/time.zip"
    read -r pe pu ps pm < <(tail -n 1 "$p/time.prog")
    read -r pze pzu pzs pzm < <(tail -n 1 "$p/time.zip")
    pcopy=$(cat "$p/copy.disk" 2>/dev/null || echo -)
    sleep 0.1 # lets the peak poller of the zip wrapper see the program end
    pown=$(awk '{print $2}' "$p/hwm" 2>/dev/null || echo -)

    echo "bench: $scenario: by hand" >&2
    h=$(fresh "hand-$scenario" "$scenario")
    hand_script "$h"
    bash "$sandbox" run "$h" -- bash "$h/hand.sh" </dev/null >"$h/output" 2>&1
    # A command that fails gets a line of its own before the times.
    read -r ce cu cs _ < <(tail -n 1 "$h/time.cp")
    read -r ze zu zs _ < <(tail -n 1 "$h/time.zip")
    read -r re ru rs _ < <(tail -n 1 "$h/time.rm")
    hcopy=$(cat "$h/copy.disk")

    printf '%s %s %s %s  %s %s %s %s  %s %s %s  %s %s %s  %s %s %s  %s %s %s %s %s %s %s\n' \
        "$scenario" "$status" "$entries" "$source_disk" \
        "$pe" "$pu" "$ps" "$pm" "$pze" "$pzu" "$pzs" \
        "$ce" "$cu" "$cs" "$ze" "$zu" "$zs" "$re" "$ru" "$rs" "$pcopy" "$hcopy" "${pown:--}" "${pzm:-0}" >>"$results"
    rm -rf -- "$p" "$h"
done
rm -rf "$root/template"

# The table: whole run against cp + zip + rm; the program's own work (total minus its zip)
# against cp + rm.
awk '
function r(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
BEGIN {
    print "| scenario | entries | status | program e/u/s (s) | by hand e/u/s (s) | whole run: elapsed, CPU ratio | own work u+s vs cp+rm u+s (ratio) | own user vs cp+rm user (ratio) | peak RSS (KiB): whole run / program itself / its zip | copy on disk: program / cp -a / source (KiB) |"
    print "|---|---|---|---|---|---|---|---|---|---|"
}
{
    sc = $1; st = $2; n = $3; src = $4
    pe = $5; pu = $6; ps = $7; pm = $8; pzu = $10; pzs = $11
    ce = $12; cu = $13; cs = $14; ze = $15; zu = $16; zs = $17; re = $18; ru = $19; rs = $20
    he = ce + ze + re; hu = cu + zu + ru; hs = cs + zs + rs
    own_u = pu - pzu; own_s = ps - pzs
    printf "| %s | %d | %s | %.2f / %.2f / %.2f | %.2f / %.2f / %.2f | %s, %s | %.2f vs %.2f (%s) | %.2f vs %.2f (%s) | %d / %s / %s | %s / %s / %s |\n", \
        sc, n, st, pe, pu, ps, he, hu, hs, r(pe, he), r(pu + ps, hu + hs), \
        own_u + own_s, cu + cs + ru + rs, r(own_u + own_s, cu + cs + ru + rs), \
        own_u, cu + ru, r(own_u, cu + ru), pm, $23, $24, $21, $22, src
}' "$results"
