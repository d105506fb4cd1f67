#!/usr/bin/env bash
# The boot-time cleanup at scale: the script the program writes for 1, 200 and 2,000 scheduled
# paths, run as the boot would run it, in a fresh e2e sandbox each time. Two layouts: the paths
# spread over folders of ten ("grouped") and each in a folder of its own ("spread"), the worst
# case for the script. Prints one table row per count and layout: the median and the spread of
# RUNS runs (wall, user and system seconds), the script's and the unit's sizes.
#
# Usage (as root): bench/boot-script-bench.sh [SCHEDULE_TOOL]
#   (default: build/tests/e2e/schedule_deletion, which writes the script and unit of the program)
#   RUNS=N   runs per row (default 7)
#   COUNTS="1 200 2000"   the path counts
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sandbox=$here/../tests/e2e/sandbox
tool=$(readlink -m -- "${1:-$here/../build/tests/e2e/schedule_deletion}")
runs=${RUNS:-7}
counts=${COUNTS:-"1 200 2000"}
readonly here sandbox tool runs counts

[[ -x $tool ]] || { echo "bench: no tool at $tool; build the target schedule_deletion" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "bench: the sandbox needs root" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "bench: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

root=$(mktemp -d /tmp/resetqxconfig-bootbench.XXXXXX)
trap 'rm -rf -- "$root"' EXIT
top=/var/local/tarvane/bench
archive=/var/lib/resetqxconfig/ResetConfigs/2026_01_01_000000.zip

# median and max-min of the numbers on standard input
stats() { sort -n | awk '{v[NR] = $1} END {printf "%.3f ±%.3f", v[int((NR + 1) / 2)], v[NR] - v[1]}'; }

echo "| paths | layout | wall (s) | user (s) | system (s) | script (bytes) | unit (bytes) |"
echo "|---|---|---|---|---|---|---|"
for count in $counts; do
    for layout in grouped spread; do
        : >"$root/times"
        for ((run = 0; run < runs; ++run)); do
            box=$root/box
            rm -rf -- "$box"
            bash "$sandbox" init "$box" >/dev/null
            paths=()
            for ((i = 0; i < count; ++i)); do
                if [[ $layout == grouped ]]; then folder=$top/f$((i / 10)); else folder=$top/f$i; fi
                mkdir -p "$box/upper$folder"
                printf 'entry %d\n' "$i" >"$box/upper$folder/file-$i.ini"
                paths+=("$folder/file-$i.ini")
            done
            mkdir -p "$box/upper${archive%/*}"
            printf 'an archive\n' >"$box/upper$archive"
            printf '%s\0' --archive "$archive" "${paths[@]}" >"$box/args"
            bash "$sandbox" run "$box" -- bash -c \
                '/usr/bin/xargs -0 -a "$1" "$2" &&
                 /usr/bin/stat -c %s /var/lib/resetqxconfig/reset-qx-config-reboot-script /etc/systemd/system/reset-qx-config-init.service >"$4" &&
                 /usr/bin/time -f "%e %U %S" -o "$3" bash /var/lib/resetqxconfig/reset-qx-config-reboot-script >/dev/null 2>&1' \
                _ "$box/args" "$tool" "$box/time" "$box/sizes" </dev/null >/dev/null 2>&1 || true
            [[ -s $box/time ]] || { echo "bench: the script did not run ($count, $layout)" >&2; exit 1; }
            if [[ -e $box/upper$top/f0/file-0.ini ]]; then
                echo "bench: the script left what it should remove ($count, $layout)" >&2; exit 1
            fi
            tail -n 1 "$box/time" >>"$root/times"
        done
        script=$(sed -n 1p "$box/sizes") unit=$(sed -n 2p "$box/sizes")
        printf '| %d | %s | %s | %s | %s | %s | %s |\n' "$count" "$layout" \
            "$(cut -d' ' -f1 "$root/times" | stats)" "$(cut -d' ' -f2 "$root/times" | stats)" \
            "$(cut -d' ' -f3 "$root/times" | stats)" "$script" "$unit"
    done
done
