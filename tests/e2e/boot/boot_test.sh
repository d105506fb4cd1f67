#!/usr/bin/env bash
# Real boots: the Debian package installed in a minimal Debian root file system, booted with
# systemd-nspawn under the real service manager.
#
#   boot_test.sh rootfs DEB    build the cached root file system for DEB's dependencies when
#                              missing (mmdebstrap), and check that a container boots
#   boot_test.sh reset DEB     a reset, then a boot: the cleanup runs before the services, removes
#                              exactly the scheduled data and then its unit and script, succeeds,
#                              and appends what it removed to the history log; the archive stays
#   boot_test.sh cancel DEB    a reset, --cancel in the next boot, another boot: nothing removed
#   boot_test.sh restore DEB   a reset, a boot, --restore latest: everything back
#   boot_test.sh purge DEB     a reset, dpkg --purge: nothing runs at the next boot, the
#                              archives and the history log stay
#   boot_test.sh ansible DEB   the Ansible role (ansible/) played twice in one boot: a reset the
#                              first time, no change the second; after the next boot its facts
#                              show the cleanup finished
#
# Each scenario boots a fresh copy of the cached root file system. Two stand-in vendor services,
# qxzrssvr.service (enabled, so the program stops it) and qxacqd.service (named in the reset
# configuration file /usr/share/qx-resetqxconfig/test.ini), record at every start what they find
# of the store. A driver unit runs, late in each boot, the commands the test gave for that boot,
# records their exit status and powers the container off.
#
# Exit status 77 (reported loudly): containers cannot boot here (not root, no systemd-nspawn, no
# mmdebstrap or no way to reach the Debian mirror, a container that does not boot).
#
# Environment: RESETQXCONFIG_TEST_CACHE (default /var/cache/resetqxconfig-test) holds the root
# file systems, one tarball per suite, mirror, architecture and package list;
# RESETQXCONFIG_TEST_MIRROR (default http://deb.debian.org/debian); KEEP_BOOT_ROOT=1 keeps the
# scenario's directory.
set -euo pipefail
export LC_ALL=C

readonly boot_timeout=300
cache=${RESETQXCONFIG_TEST_CACHE:-/var/cache/resetqxconfig-test}
mirror=${RESETQXCONFIG_TEST_MIRROR:-http://deb.debian.org/debian}

skip() {
    printf '\n*** SKIPPED: real-boot test: %s ***\n\n' "$*" >&2
    exit 77
}
die() {
    echo "boot_test: $*" >&2
    exit 1
}
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

[[ $# -eq 2 ]] || die "usage: boot_test.sh rootfs|reset|cancel|restore DEB"
scenario=$1
deb=$(readlink -f -- "$2")
[[ -f $deb ]] || die "no package $2"

[[ $(id -u) == 0 ]] || skip "needs root (user id $(id -u))"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (package systemd-container)"
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
suite=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME-}")
[[ -n $suite ]] || skip "no Debian release named in /etc/os-release"
arch=$(dpkg --print-architecture)

# The root file system holds what the package depends on (so that the package's own Depends are
# what makes the program work there) and systemd-sysv to boot.
packages() {
    dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g' |
        sed '/^$/d'
    echo systemd-sysv
    # The Ansible role is played inside the container.
    echo ansible-core
}
mapfile -t include < <(packages | sort -u)
key=$(printf '%s\n' "$suite" "$mirror" "$arch" "${include[@]}" | sha256sum | cut -c1-16)
tarball=$cache/rootfs-$suite-$arch-$key.tar

build_rootfs() {
    mkdir -p "$cache"
    exec 9>"$cache/.lock"
    flock 9
    [[ -f $tarball ]] && return 0
    command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed and $tarball is not cached"
    local list start log=$cache/mmdebstrap.log
    list=$(IFS=,; printf '%s' "${include[*]}")
    echo "building $tarball: mmdebstrap --variant=minbase --include=$list $suite"
    start=$(date +%s)
    if ! mmdebstrap --quiet --format=tar --variant=minbase --include="$list" "$suite" "$tarball.tmp" \
        "deb $mirror $suite main" </dev/null >"$log" 2>&1; then
        rm -f "$tarball.tmp"
        tail -n 20 "$log" >&2
        skip "mmdebstrap could not build the root file system (no network to $mirror?); see $log"
    fi
    mv "$tarball.tmp" "$tarball"
    echo "built in $(($(date +%s) - start)) s: $(du -h "$tarball" | cut -f1)"
    # Root file systems of another package list are not used again.
    find "$cache" -maxdepth 1 -name 'rootfs-*.tar' ! -path "$tarball" -delete
}

work=''
cleanup() {
    [[ -n $work ]] || return 0
    if [[ -n ${KEEP_BOOT_ROOT-} ]]; then
        echo "kept $work" >&2
    else
        rm -rf --one-file-system "$work"
    fi
}
trap cleanup EXIT

readonly store=/var/local/tarvane/zrs
readonly configured=/var/local/tarvane/acq/calibration.ini
readonly unit=/etc/systemd/system/reset-qx-config-init.service
readonly script=/var/lib/resetqxconfig/reset-qx-config-reboot-script
readonly backups=/var/lib/resetqxconfig/ResetConfigs

# A fresh root: the package, the stand-in services, the store, the driver.
prepare() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/resetqxconfig-boot.XXXXXX")
    root=$work/root
    [[ $root == /?*/root ]] || die "unusable scenario directory $work"
    mkdir "$root"
    tar -xf "$tarball" -C "$root"
    mkdir -p "$root/qxtest/log"
    cp "$deb" "$root/qxtest/"
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        dpkg -i "/qxtest/${deb##*/}" >"$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log" >&2; die "dpkg -i of the package failed in the root file system"; }

    cat >"$root/usr/local/sbin/qxtest-record" <<'EOF'
#!/bin/bash
# Records what a starting service finds of the store and the configured file.
line="boot=$(cat /qxtest/boot) service=$1"
for p in /var/local/tarvane/zrs/Data /var/local/tarvane/zrs/DataDictionaries /var/local/tarvane/acq/calibration.ini; do
    if [[ -e $p ]]; then line+=" ${p##*/}=present"; else line+=" ${p##*/}=absent"; fi
done
echo "$line" >>/qxtest/log/records
EOF
    cat >"$root/usr/local/sbin/qxtest-driver" <<'EOF'
#!/bin/bash
# Runs this boot's commands (/qxtest/action), keeps the boot's journal, powers off.
n=$(cat /qxtest/boot)
if [[ -f /qxtest/action ]]; then
    bash /qxtest/action >"/qxtest/log/action-$n.out" 2>&1 </dev/null
fi
journalctl -b --no-pager -o short-monotonic >"/qxtest/log/journal-$n" 2>&1 || true
systemctl --no-block poweroff
EOF
    cat >"$root/usr/local/sbin/qxtest-run" <<'EOF'
#!/bin/bash
# qxtest-run NAME COMMAND [ARG]...: runs the command with no input; its output goes to
# /qxtest/log/NAME.out, its exit status to /qxtest/log/NAME.status.
name=$1
shift
rc=0
"$@" </dev/null >"/qxtest/log/$name.out" 2>&1 || rc=$?
echo "$rc" >"/qxtest/log/$name.status"
EOF
    chmod 0755 "$root/usr/local/sbin/qxtest-record" "$root/usr/local/sbin/qxtest-driver" \
        "$root/usr/local/sbin/qxtest-run"
    local name description
    for name in qxzrssvr qxacqd; do
        case $name in
        qxzrssvr) description='Stand-in QX Configuration Manager' ;;
        *) description='Stand-in QX acquisition service' ;;
        esac
        cat >"$root/etc/systemd/system/$name.service" <<EOF
[Unit]
Description=$description
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/local/sbin/qxtest-record $name.service
[Install]
WantedBy=multi-user.target
EOF
    done
    cat >"$root/etc/systemd/system/qxtest-driver.service" <<'EOF'
[Unit]
Description=Test driver: this boot's commands, then power off
After=multi-user.target qxzrssvr.service qxacqd.service
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/qxtest-driver
[Install]
WantedBy=multi-user.target
EOF
    systemctl --root="$root" --quiet enable qxzrssvr.service qxacqd.service qxtest-driver.service
    mkdir -p "$root/usr/share/qx-resetqxconfig"
    printf '[Services]\nS1=qxacqd.service\n[Paths]\nP1=%s\n' "$configured" \
        >"$root/usr/share/qx-resetqxconfig/test.ini"

    # The store: files of several modes, owners and times, a link, a nested directory.
    mkdir -p "$root$store/Data/channels" "$root$store/DataDictionaries" "${root}${configured%/*}"
    printf 'store\n' >"$root$store/Data/system.zdb"
    printf 'gain=2\n' >"$root$store/Data/channels/ch0.cfg"
    chmod 0600 "$root$store/Data/channels/ch0.cfg"
    chown 1:1 "$root$store/Data/channels/ch0.cfg"
    ln -s system.zdb "$root$store/Data/current"
    printf '<d/>\n' >"$root$store/DataDictionaries/dictionary.xml"
    printf 'date=2026-01-15\n' >"$root$configured"
    # Neighbours that must stay.
    printf 'keep\n' >"$root$store/keep.txt"
    printf 'keep\n' >"${root}${configured%/*}/other.ini"
    touch -h -d '2024-05-06 07:08:09' "$root$store/Data/system.zdb" "$root$store/Data/current" \
        "$root$store/Data/channels/ch0.cfg" "$root$store/DataDictionaries/dictionary.xml" "$root$configured"
    boots=0
}

# Boots the container once; $1 is the bash text the driver runs late in that boot (may be empty),
# usually qxtest-run commands.
boot() {
    boots=$((boots + 1))
    printf '%s\n' "$boots" >"$root/qxtest/boot"
    rm -f "$root/qxtest/action"
    [[ -z $1 ]] || printf '%s\n' "$1" >"$root/qxtest/action"
    local rc=0 start end
    start=$(date +%s%N)
    timeout --kill-after=10 "$boot_timeout" systemd-nspawn --quiet -D "$root" -b --register=no \
        --keep-unit --private-network </dev/null >"$work/console-$boots" 2>&1 || rc=$?
    end=$(date +%s%N)
    echo "boot $boots: systemd-nspawn exited with $rc after $(((end - start) / 1000000)) ms"
    if ((rc != 0)) || [[ ! -f $root/qxtest/log/journal-$boots ]]; then
        tail -n 30 "$work/console-$boots" >&2
        if ((boots == 1)); then
            skip "the container did not boot and power off (systemd-nspawn exited with $rc)"
        fi
        die "boot $boots did not complete (systemd-nspawn exited with $rc)"
    fi
}

# The exit status of the command run as qxtest-run NAME must be $2.
expect_status() {
    local name=$1 want=$2 got
    got=$(cat "$root/qxtest/log/$name.status" 2>/dev/null || echo "none (not run)")
    if [[ $got == "$want" ]]; then
        echo "$name: exited with $got"
    else
        fail "$name: exited with $got, expected $want; its output:"
        cat "$root/qxtest/log/$name.out" >&2 || true
    fi
}

# Every entry of the root file system that a boot does not change by itself: type, mode, owner,
# size and content of files, target of links, time of everything but directories (whose times
# change with their entries). Left out: the kernel's and the boot's own places, logs and caches,
# systemd's state, the test's own files and the tool's data directory (checked on its own).
manifest() {
    (
        cd "$root"
        local prune=(\( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp
            -o -path ./var/tmp -o -path ./var/log -o -path ./var/cache -o -path ./var/lib/systemd
            -o -path ./qxtest -o -path ./var/lib/resetqxconfig \) -prune)
        {
            find . -xdev "${prune[@]}" -o -type d -printf '%p dir %m %u:%g\n' \
                -o -type l -printf '%p link %l %u:%g %T@\n' -o -printf '%p file %m %u:%g %s %T@\n'
            find . -xdev "${prune[@]}" -o -type f -print0 | xargs -0r md5sum |
                sed -E 's/^([0-9a-f]{32})  (.*)$/\2 md5 \1/'
        } | sort
    )
}

# The scheduled data, as manifest lines.
scheduled() { grep -E "^\\.($store/Data|$store/DataDictionaries|$configured)(/| )" || true; }

# The records of boot $1 (one line per service start).
records() { grep "^boot=$1 " "$root/qxtest/log/records" 2>/dev/null || true; }
expect_records() {
    local n=$1 state=$2 service got
    got=$(records "$n")
    for service in qxzrssvr.service qxacqd.service; do
        local want="boot=$n service=$service Data=$state DataDictionaries=$state calibration.ini=$state"
        grep -qxF "$want" <<<"$got" || fail "boot $n: expected the record '$want'; records:"$'\n'"$got"
    done
}

# The unit and script of a pending reset, enabled; or none of them ($1: pending or none).
expect_cleanup() {
    local state=$1 links
    links=$(find "$root/etc/systemd" -name 'reset-qx-config-init*' -printf '%P\n' | sort)
    if [[ $state == pending ]]; then
        [[ -f $root$unit && -f $root$script ]] || fail "no boot-time unit and script after the reset"
        grep -q '\.wants/reset-qx-config-init\.service$' <<<"$links" ||
            fail "the boot-time unit is not enabled: $links"
    else
        [[ ! -e $root$unit && ! -L $root$unit ]] || fail "the boot-time unit is still there"
        [[ ! -e $root$script ]] || fail "the boot-time script is still there"
        [[ -z $links ]] || fail "traces of the unit under /etc/systemd: $links"
    fi
}

# The tool's data directory: archives with their checksum (the history log is checked on its own).
tool_state() {
    (cd "$root$backups" && find . -maxdepth 1 -type f ! -name ResetHistory.log -printf '%P\0' |
        sort -z | xargs -0r md5sum)
}
history_log() { cat "$root$backups/ResetHistory.log" 2>/dev/null || true; }

report_journal() {
    echo "--- journal of boot $1 (resetqxconfig, the cleanup and the services):" >&2
    grep -E 'reset-qx-config|resetqxconfig|qxzrssvr|qxacqd' "$root/qxtest/log/journal-$1" >&2 || true
}

# Boot 1 settles what a first boot changes; a reset late in boot 2.
reset() {
    boot ''
    expect_records 1 present
    m0=$(manifest)
    [[ -n $(scheduled <<<"$m0") ]] || die "the store is not in the manifest"

    boot 'qxtest-run reset resetqxconfig --no-prompt'
    expect_status reset 0
    expect_records 2 present
    expect_cleanup pending
    # Nothing is removed while the system runs.
    [[ -d $root$store/Data && -f $root$configured ]] || fail "data removed before the reboot"
    after_reset=$(tool_state)
    log_after_reset=$(history_log)
    [[ $after_reset == *.zip* && -n $log_after_reset ]] ||
        fail "no archive or history log after the reset: $after_reset"
}

# After the cleanup: exactly the scheduled data gone, the unit and script gone, the unit not
# failed, the tool's archives unchanged and the history log grown by what the cleanup did.
expect_cleaned() {
    local n=$1 m removed added
    expect_records "$n" absent
    expect_cleanup none
    m=$(manifest)
    removed=$(comm -23 <(echo "$m0") <(echo "$m"))
    added=$(comm -13 <(echo "$m0") <(echo "$m"))
    [[ $removed == "$(scheduled <<<"$m0")" ]] ||
        fail "removed at boot $n is not exactly the scheduled data:"$'\n'"$(diff <(scheduled <<<"$m0") <(echo "$removed") || true)"
    [[ -z $added ]] || fail "added or changed by boot $n:"$'\n'"$added"
    [[ $(tool_state) == "$after_reset" ]] ||
        fail "the archive changed at boot $n:"$'\n'"$after_reset"$'\n'"---"$'\n'"$(tool_state)"
    local logged
    logged="$log_after_reset
Boot-time cleanup removed: $store/Data
Boot-time cleanup removed: $store/DataDictionaries
Boot-time cleanup removed: $configured
Boot-time cleanup finished: 3 removed."
    [[ $(history_log) == "$logged" ]] ||
        fail "the history log after boot $n is not the reset's and the cleanup's lines:"$'\n'"$(diff <(echo "$logged") <(history_log) || true)"
    # A cleanup that did everything exits 0: no failed unit in the journal.
    ! grep -q 'reset-qx-config-init.service: Main process exited, code=exited, status=[1-9]' \
        "$root/qxtest/log/journal-$n" || fail "the boot-time unit failed at boot $n"
    local archive
    archive=$(find "$root$backups" -maxdepth 1 -name '*.zip' | head -n1)
    # grep reads the whole listing: with -q it could end unzip early, failing the pipeline.
    [[ -n $archive ]] && unzip -Z1 "$archive" | grep -x 'Data/channels/ch0.cfg' >/dev/null ||
        fail "the archive does not hold Data/channels/ch0.cfg"
    ((failed == 0)) || report_journal "$n"
}

case $scenario in
rootfs)
    build_rootfs
    echo "root file system: $tarball ($(du -h "$tarball" | cut -f1))"
    # One boot of the bare system shows whether containers boot here at all.
    prepare
    boot ''
    expect_records 1 present
    ;;
reset)
    [[ -f $tarball ]] || skip "no cached root file system $tarball (see the rootfs test)"
    prepare
    reset
    boot ''
    expect_cleaned 3
    ;;
cancel)
    [[ -f $tarball ]] || skip "no cached root file system $tarball (see the rootfs test)"
    prepare
    # The reset, and the cancel before the next boot: in the same boot.
    boot ''
    expect_records 1 present
    m0=$(manifest)
    boot 'qxtest-run reset resetqxconfig --no-prompt
qxtest-run pending systemctl is-enabled reset-qx-config-init.service
qxtest-run cancel resetqxconfig --cancel --no-prompt'
    expect_status reset 0
    expect_status pending 0
    expect_status cancel 0
    expect_cleanup none
    boot ''
    expect_records 3 present
    expect_cleanup none
    m=$(manifest)
    [[ $m == "$m0" ]] || fail "the system changed although the reset was cancelled:"$'\n'"$(diff <(echo "$m0") <(echo "$m") || true)"
    [[ -n $(find "$root$backups" -maxdepth 1 -name '*.zip') ]] || fail "the cancel removed the archive"
    ((failed == 0)) || report_journal 3
    ;;
restore)
    [[ -f $tarball ]] || skip "no cached root file system $tarball (see the rootfs test)"
    prepare
    reset
    boot ''
    expect_cleaned 3
    boot 'qxtest-run restore resetqxconfig --restore latest --no-prompt'
    expect_status restore 0
    # The services started at boot found nothing; started again by the restore, they find it all.
    expect_records 4 present
    m=$(manifest)
    [[ $m == "$m0" ]] || fail "not everything is back after --restore:"$'\n'"$(diff <(echo "$m0") <(echo "$m") || true)"
    boot ''
    expect_records 5 present
    ((failed == 0)) || report_journal 4
    ;;
purge)
    [[ -f $tarball ]] || skip "no cached root file system $tarball (see the rootfs test)"
    prepare
    # A reset, then the package purged before the next boot: nothing of it runs at that boot, the
    # archives stay, and both the package's messages and the history log say so.
    boot ''
    expect_records 1 present
    boot 'qxtest-run reset resetqxconfig --no-prompt
qxtest-run purge dpkg --purge resetqxconfig'
    expect_status reset 0
    expect_status purge 0
    expect_cleanup none
    said=$(cat "$root/qxtest/log/purge.out" 2>/dev/null || true)
    for want in 'a reset is pending' 'resetqxconfig --cancel' 'the pending reset was cancelled' \
        "the backups in $backups are kept"; do
        grep -qF -- "$want" <<<"$said" || fail "dpkg --purge did not say '$want':"$'\n'"$said"
    done
    [[ -n $(find "$root$backups" -maxdepth 1 -name '*.zip') ]] || fail "the purge removed the archive"
    history_log | tail -n 1 | grep -q '^Pending reset cancelled: .*the package was purged' ||
        fail "the history log does not name the cancellation: $(history_log | tail -n 3)"
    [[ ! -e $root/usr/sbin/resetqxconfig ]] || fail "the program is still installed"
    boot ''
    expect_records 3 present
    expect_cleanup none
    ((failed == 0)) || report_journal 3
    ;;
ansible)
    [[ -f $tarball ]] || skip "no cached root file system $tarball (see the rootfs test)"
    prepare
    cp -r "$(dirname "${BASH_SOURCE[0]}")/../../../ansible" "$root/qxtest/ansible"
    play='env LC_ALL=C.UTF-8 ANSIBLE_NOCOLOR=1 ansible-playbook -c local -i localhost,'
    play+=' /qxtest/ansible/site.yml -e resetqxconfig_hosts=localhost -e resetqxconfig_become=false'
    boot ''
    expect_records 1 present
    boot "qxtest-run play1 $play -e resetqxconfig_action=reset -e resetqxconfig_facts_file=/qxtest/log/facts-2.json
qxtest-run play2 $play -e resetqxconfig_action=reset -e resetqxconfig_facts_file=/qxtest/log/facts-2.json"
    expect_status play1 0
    expect_status play2 0
    recap() { grep -E '^localhost +: ' "$root/qxtest/log/$1.out" || true; }
    [[ $(recap play1) =~ changed=[1-9] ]] || fail "the first play changed nothing: $(recap play1)"
    [[ $(recap play2) =~ changed=0 ]] || fail "the second play changed something: $(recap play2)"
    expect_cleanup pending
    archives=$(find "$root$backups" -maxdepth 1 -name '*.zip' | wc -l)
    ((archives == 1)) || fail "the two plays left $archives archives"
    fact() { python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(eval(sys.argv[2], {"d": d}))' "$@"; }
    [[ $(fact "$root/qxtest/log/facts-2.json" 'd["pending"]') == True ]] ||
        fail "the facts do not show the pending reset: $(cat "$root/qxtest/log/facts-2.json")"
    boot "qxtest-run play3 $play -e resetqxconfig_facts_file=/qxtest/log/facts-3.json"
    expect_status play3 0
    expect_records 3 absent
    [[ $(recap play3) =~ changed=[01] ]] || fail "reading the facts changed something: $(recap play3)"
    [[ $(fact "$root/qxtest/log/facts-3.json" 'd["pending"]') == False &&
        $(fact "$root/qxtest/log/facts-3.json" 'd["last_cleanup"]["outcome"]') == finished ]] ||
        fail "the facts after the boot do not show the cleanup finished: $(cat "$root/qxtest/log/facts-3.json")"
    ((failed == 0)) || { cat "$root/qxtest/log/play1.out" "$root/qxtest/log/play2.out" >&2; report_journal 2; }
    ;;
*) die "unknown scenario $scenario" ;;
esac
exit "$failed"
