#!/usr/bin/env bash
# The commands other than the reset, each against the same work by hand, in e2e sandboxes
# (tests/e2e/sandbox) on generated stores; nothing outside /tmp is written.
#   dry-run   --dry-run on the 100k store            against  du -s of the store
#   status    --status with five 100k archives        against  unzip -l of the five archives
#   list      --list with the same five archives      against  unzip -l of the five archives
#   restore   --restore latest --no-prompt, 10k store  against  zip -qry of the store, unzip -q of
#             the archive into a staging folder, rm -rf of the store, mv of the staging folder
# The program and the hand-made work take turns, RUNS times each; a restore starts every run from
# a fresh copy of the same sandbox. Prints one table row per command: the median and the spread
# (max - min) of wall, user + system CPU and peak RSS (GNU time's %e %U %S %M, children included).
#
# Usage (as root): bench/commands-bench.sh [PROGRAM]     (default: build/resetqxconfig)
#   RUNS=N        runs of each side per command (default 5)
#   COMMANDS="dry-run status list restore"   the commands to time
#   SMALL=1       scaled-down stores (1,000 and 10,000 files) for a quick check
#   KEEP_BENCH=1  keeps the sandboxes (in a new directory in /tmp)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sandbox=$here/../tests/e2e/sandbox
program=$(readlink -m -- "${1:-$here/../build/resetqxconfig}")
runs=${RUNS:-5}
commands=${COMMANDS:-"dry-run status list restore"}
small=${SMALL:-0}
readonly here sandbox program runs commands small

[[ -x $program ]] || { echo "bench: no program at $program; run 'make build' first" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "bench: the sandbox needs root" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "bench: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "bench: python3 is missing (it generates the stores)" >&2; exit 1; }

root=$(mktemp -d /tmp/resetqxconfig-cmdbench.XXXXXX)
cleanup() { [[ -n ${KEEP_BENCH-} ]] || rm -rf -- "$root"; }
trap cleanup EXIT

store=/var/local/tarvane/zrs
backups=/var/lib/resetqxconfig/ResetConfigs
readonly timing='%e %U %S %M'
results=$root/results
: >"$results"

# run DIR [ARG]...: runs ARG... in the sandbox DIR; fails when the sandbox could not be made.
run() {
    local dir=$1
    shift
    local status=0
    bash "$sandbox" run "$dir" -- "$@" || status=$?
    [[ ! -e $dir/setup-error ]] || { echo "bench: sandbox failed: $(cat "$dir/setup-error")" >&2; exit 1; }
    return "$status"
}

# timed DIR NAME SIDE EXPECTED [ARG]...: runs ARG... in DIR under GNU time, standard input empty,
# output to DIR/output; notes "NAME SIDE wall user system peak" in the results. A run that ends
# with another status than EXPECTED stops the benchmark.
timed() {
    local dir=$1 name=$2 side=$3 expected=$4 status=0
    shift 4
    rm -f "$dir/time"
    run "$dir" /usr/bin/time -f "$timing" -o "$dir/time" "$@" </dev/null >"$dir/output" 2>&1 ||
        status=$?
    if [[ $status != "$expected" ]]; then
        echo "bench: $name ($side) ended with status $status, not $expected:" >&2
        tail -n 20 "$dir/output" >&2
        exit 1
    fi
    echo "$name $side $(tail -n 1 "$dir/time")" >>"$results"
}

# with_store DIR KIND: a new sandbox DIR holding the generated store KIND.
with_store() {
    bash "$sandbox" init "$1" >/dev/null
    mkdir -p "$1/upper$store"
    if [[ ! -d $root/template-$2 ]]; then
        echo "bench: generating the $2 store" >&2
        python3 "$here/generate-store.py" "$2" "$root/template-$2" "$small"
    fi
    cp -a "$root/template-$2/Data" "$root/template-$2/DataDictionaries" "$1/upper$store/"
}

# reset_and_cancel DIR: one reset of DIR's store (an archive of it in the backup root), then the
# pending reset cancelled, so that the store stays as it was and nothing is pending.
reset_and_cancel() {
    run "$1" "$program" --no-prompt </dev/null >"$1/reset.out" 2>&1 ||
        { echo "bench: the reset failed:" >&2; tail -n 20 "$1/reset.out" >&2; exit 1; }
    # systemd would now report the unit as enabled; the stand-in is told so.
    echo reset-qx-config-init.service >>"$1/state/enabled"
    printf 'y\nn\n' | run "$1" "$program" --cancel >"$1/cancel.out" 2>&1 ||
        { echo "bench: the cancellation failed:" >&2; tail -n 20 "$1/cancel.out" >&2; exit 1; }
}

# copy_box FROM TO: a new sandbox TO holding the files and the stand-ins' state of FROM.
copy_box() {
    rm -rf -- "$2"
    bash "$sandbox" init "$2" >/dev/null
    cp -a "$1/upper/." "$2/upper/"
    cp -a "$1/state/." "$2/state/"
    sync -f "$2/upper" 2>/dev/null || true
}

wants() { [[ " $commands " == *" $1 "* ]]; }

if wants dry-run || wants status || wants list; then
    big=$root/big
    with_store "$big" 100k
    if wants dry-run; then
        echo "bench: dry-run" >&2
        for ((i = 0; i < runs; ++i)); do
            timed "$big" dry-run program 0 "$program" --dry-run
            timed "$big" dry-run hand 0 /usr/bin/du -s "$store"
        done
    fi
    if wants status || wants list; then
        echo "bench: making five archives of the 100k store" >&2
        reset_and_cancel "$big"
        made=("$big/upper$backups"/*.zip)
        [[ ${#made[@]} == 1 ]] || { echo "bench: expected one archive, got ${#made[@]}" >&2; exit 1; }
        for day in 1 2 3 4 5; do
            cp -a "${made[0]}" "$big/upper$backups/2026_01_0${day}_100000.zip"
        done
        rm -f -- "${made[0]}"
        # shellcheck disable=SC2016 # expanded by the inner shell
        listing=(bash -c 'for a in "$1"/2026_01_0?_100000.zip; do unzip -l "$a"; done >/dev/null' _ "$backups")
        for command in status list; do
            wants "$command" || continue
            echo "bench: $command" >&2
            for ((i = 0; i < runs; ++i)); do
                # --status ends with 3 when no reset is pending.
                expected=0
                [[ $command != status ]] || expected=3
                timed "$big" "$command" program "$expected" "$program" "--$command"
                timed "$big" "$command" hand 0 "${listing[@]}"
            done
        done
    fi
    rm -rf -- "$big"
fi

if wants restore; then
    echo "bench: restore: an archive of the 10k store" >&2
    base=$root/restore-base
    with_store "$base" 10k
    reset_and_cancel "$base"
    cat >"$root/hand.sh" <<EOF
set -e
archive=\$(ls $backups/*.zip | tail -n 1)
cd $store && zip -qry $backups/by-hand.zip . && cd /
unzip -q "\$archive" -d $store.staging
rm -f $store.staging/.resetqxconfig-manifest
rm -rf $store
mv $store.staging $store
EOF
    box=$root/restore
    for ((i = 0; i < runs; ++i)); do
        echo "bench: restore, run $((i + 1)) of $runs" >&2
        copy_box "$base" "$box"
        timed "$box" restore program 0 "$program" --restore latest --no-prompt
        [[ $(find "$box/upper$store" | wc -l) == $(find "$base/upper$store" | wc -l) ]] ||
            { echo "bench: the restored store differs in its entries" >&2; exit 1; }
        copy_box "$base" "$box"
        timed "$box" restore hand 0 bash "$root/hand.sh"
    done
    rm -rf -- "$box" "$base"
fi

# The table: medians and spreads of each side, ratios of the medians (program / by hand).
python3 - "$results" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, side, wall, user, system, peak = line.split()
    rows.setdefault(name, {}).setdefault(side, []).append(
        (float(wall), float(user) + float(system), int(peak)))
def cell(values, digits):
    spread = max(values) - min(values)
    return f"{statistics.median(values):.{digits}f} ±{spread:.{digits}f}"
def ratio(a, b):
    return f"{a / b:.2f}" if b > 0 else "-"
print("| command | runs | program wall (s) | by hand wall (s) | wall ratio | program user+sys (s) | by hand user+sys (s) | CPU ratio | program peak RSS (KiB) | by hand peak RSS (KiB) |")
print("|---|---|---|---|---|---|---|---|---|---|")
for name, sides in rows.items():
    p, h = sides["program"], sides["hand"]
    col = lambda runs, i: [run[i] for run in runs]
    med = lambda runs, i: statistics.median(col(runs, i))
    print(f"| {name} | {len(p)} | {cell(col(p, 0), 2)} | {cell(col(h, 0), 2)} | {ratio(med(p, 0), med(h, 0))} "
          f"| {cell(col(p, 1), 2)} | {cell(col(h, 1), 2)} | {ratio(med(p, 1), med(h, 1))} "
          f"| {cell(col(p, 2), 0)} | {cell(col(h, 2), 0)} |")
EOF
