#!/usr/bin/env bash
# Shows one reset the way an administrator would see it. Runs resetqxconfig as root inside the e2e
# sandbox (nothing on this machine is changed) on a small made-up installation, answers "y" to the
# proceed question and "n" to the reboot question, then prints the console dialogue and whatever
# the run left behind: the history log, the boot-time script and unit, the calls to systemctl,
# reboot and killall, and the backup archive's listing; then the operator commands: status, list,
# cancel, dry run, a second reset, the boot-time script, and a restore.
#
# Usage: tests/e2e/demo.sh [PROGRAM]      (default: build/resetqxconfig; run as root)
# KEEP_SANDBOX=1 keeps the sandbox directory for a closer look.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sandbox=$here/sandbox
program=$(readlink -m -- "${1:-$here/../../build/resetqxconfig}")
readonly here sandbox program

if [[ ! -x $program ]]; then
    echo "demo: no program at $program; run 'make build' first" >&2
    exit 1
fi
if [[ $(id -u) != 0 ]]; then
    echo "demo: the sandbox needs root; run 'sudo make demo'" >&2
    exit 1
fi

dir=$(mktemp -d /tmp/resetqxconfig-demo.XXXXXX)
cleanup() {
    if [[ -n ${KEEP_SANDBOX-} ]]; then
        echo "demo: sandbox kept in $dir"
    else
        rm -rf -- "$dir"
    fi
}
trap cleanup EXIT

bash "$sandbox" init "$dir"
if ! why=$(bash "$sandbox" probe "$dir"); then
    echo "demo: the sandbox cannot run on this machine: $why" >&2
    exit 1
fi

section() { printf '\n===== %s =====\n' "$1"; }
# Ends the output with a line end when a file printed has none (the unit file, a prompt).
end_line() { [[ ! -s $1 || -z $(tail -c 1 -- "$1") ]] || printf '\n'; }
# put PATH CONTENT: places a file of the made-up installation.
put() { printf '%s' "$2" | bash "$sandbox" put "$dir" "$1"; }
# upper PATH: where the run left PATH.
upper() { bash "$sandbox" upper "$dir" "$1"; }

# The configuration store with its data and data dictionaries.
put /var/local/tarvane/zrs/Data/system.zdb $'store format 3\nchassis=demo-rack-1\n'
put /var/local/tarvane/zrs/Data/channels/ch0.cfg $'gain=2\noffset=0.25\n'
put /var/local/tarvane/zrs/DataDictionaries/dictionary.xml $'<dictionary version="1"/>\n'
# Files of two installed components, and the reset configuration files they dropped in.
put /var/local/tarvane/acq/calibration.ini $'[Calibration]\ndate=2026-01-15\n'
put /var/local/tarvane/acq/devices.ini $'[Devices]\ndev0=card-a\n'
put /var/local/tarvane/net/devices.ini $'[Devices]\nport0=eth-a\n'
put /usr/share/qx-resetqxconfig/a.ini $'; Acquisition driver\n[Services]\nservice1=qxacqd.service\n\n[Paths]\npath1=/var/local/tarvane/acq/calibration.ini\npath2=/var/local/tarvane/acq/devices.ini\n'
put /usr/share/qx-resetqxconfig/b.ini $'; Network discovery\n[Services]\nservice1=qxnetd.service\n\n[Paths]\npath1=/var/local/tarvane/net/devices.ini\n'
# The store server is enabled and running, the acquisition service runs, the network one does not.
echo qxzrssvr.service >>"$dir/state/enabled"
printf '%s\n' qxzrssvr.service qxacqd.service >>"$dir/state/active"

section "Made-up installation (in the sandbox $dir)"
(cd "$dir/upper" && find . -type f | sed 's|^\.||' | sort)
echo "enabled units: $(paste -sd' ' "$dir/state/enabled"); active units: $(paste -sd' ' "$dir/state/active")"

mkdir -m 0755 "$dir/prog"
install -m 0755 "$program" "$dir/prog/resetqxconfig"

status=0
printf 'y\nn\n' | timeout 120 bash "$sandbox" run "$dir" -- "$dir/prog/resetqxconfig" >"$dir/console" 2>&1 ||
    status=$?
if [[ -e $dir/setup-error ]]; then
    echo "demo: the sandbox failed: $(cat "$dir/setup-error")" >&2
    exit 1
fi

# show TITLE FILE: prints a file the run wrote, if it did, ending with a line end.
show() {
    [[ -f $2 ]] || return 0
    section "$1"
    cat -- "$2"
    end_line "$2"
}

section "Console (answers on standard input: y, then n; exit status $status)"
cat -- "$dir/console"
end_line "$dir/console"

backups=/var/lib/resetqxconfig/ResetConfigs
show "$backups/ResetHistory.log" "$(upper "$backups/ResetHistory.log")"
show "/var/lib/resetqxconfig/reset-qx-config-reboot-script" "$(upper /var/lib/resetqxconfig/reset-qx-config-reboot-script)"
show "/etc/systemd/system/reset-qx-config-init.service" \
    "$(upper /etc/systemd/system/reset-qx-config-init.service)"
show "Calls to systemctl, reboot and killall" "$dir/calls"

if [[ -d $(upper "$backups") ]]; then
    section "$backups"
    (cd "$(upper "$backups")" && ls -l)
    for archive in "$(upper "$backups")"/*.zip; do
        [[ -f $archive ]] || continue
        section "Archive ${archive##*/} (unzip -Z1)"
        if command -v unzip >/dev/null; then
            unzip -Z1 "$archive"
        else
            echo "(unzip is not installed)"
        fi
    done
fi

# The operator commands around the reset, in the order README walks through them.
# command TITLE INPUT ARGS...: runs the program with INPUT on standard input and prints its output.
command() {
    local title=$1 input=$2
    shift 2
    section "resetqxconfig $title"
    local code=0
    printf '%s' "$input" | timeout 120 bash "$sandbox" run "$dir" -- "$dir/prog/resetqxconfig" "$@" 2>&1 ||
        code=$?
    printf '\n(exit status %s)\n' "$code"
}
# systemd would now report the unit as enabled; the stand-in is told so.
echo reset-qx-config-init.service >>"$dir/state/enabled"
command "--status" "" --status
command "--list" "" --list
command "--cancel (y, then n to starting the services again)" $'y\nn\n' --cancel
command "--status after the cancellation" "" --status
command "--dry-run" "" --dry-run
sleep 1
command "--no-prompt (again; n to the reboot question)" $'n\n' --no-prompt
section "The next boot: the boot-time script runs"
bash "$sandbox" run "$dir" -- bash /var/lib/resetqxconfig/reset-qx-config-reboot-script && echo "(exit status 0)"
command "--restore latest --no-prompt" "" --restore latest --no-prompt
section "The store after the restore"
(cd "$(upper /var/local/tarvane/zrs)" && find . | sort)
