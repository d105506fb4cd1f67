#!/usr/bin/env bash
# The Debian package, built by CPack in the build directory.
#   package_test.sh build    BUILD_DIR SOURCE_DIR VERSION   build it (as "make package" does)
#   package_test.sh contents BUILD_DIR SOURCE_DIR VERSION   control fields and file list
#   package_test.sh lintian  BUILD_DIR SOURCE_DIR VERSION   no lintian error
#   package_test.sh sandbox  BUILD_DIR SOURCE_DIR VERSION   the packaged program, unpacked, does
#                                                           a whole reset in the e2e sandbox
# Exit status 77: skipped (the reason is printed).
set -euo pipefail
step=$1 build=$(readlink -f -- "$2") source=$(readlink -f -- "$3") version=$4
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}
skip() {
    echo "*** SKIPPED: $* ***" >&2
    exit 77
}

command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed: no Debian package here"
arch=$(dpkg --print-architecture)
deb=$build/packages/resetqxconfig_${version}_${arch}.deb
if [[ $step != build ]]; then
    [[ -f $deb ]] || { echo "FAIL: no package $deb (the build step failed?)" >&2; exit 1; }
fi

step_build() {
    rm -f "$deb"
    (cd "$build" && cpack --config CPackConfig.cmake) || fail "cpack exited with $?"
    [[ -f $deb ]] || fail "cpack made no $deb"
}

step_contents() {
    local -A want=(
        [Package]=resetqxconfig
        [Version]=$version
        [Architecture]=$arch
        [Section]=admin
        [Priority]=optional
    )
    local field value
    for field in "${!want[@]}"; do
        value=$(dpkg-deb -f "$deb" "$field")
        [[ $value == "${want[$field]}" ]] || fail "$field: '$value', expected '${want[$field]}'"
    done
    for field in Maintainer Description; do
        [[ -n $(dpkg-deb -f "$deb" "$field") ]] || fail "no $field field"
    done
    # What the program runs, and the libzip runtime it reads archives with.
    local depends dep
    depends=$(dpkg-deb -f "$deb" Depends)
    for dep in bash systemd zip psmisc 'libzip[0-9]+' 'libstdc\+\+6'; do
        grep -qE "(^|, )$dep( \\(|,|\$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
    done
    echo "control: $(dpkg-deb -f "$deb" Package Version Architecture Depends | tr '\n' ' ')"

    # Every file with its mode and owner, nothing else.
    local got expected
    got=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort)
    expected=$(sort <<'LIST'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/sbin/
-rwxr-xr-x root/root ./usr/sbin/resetqxconfig
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/resetqxconfig
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/resetqxconfig/
-rw-r--r-- root/root ./usr/share/doc/resetqxconfig/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/resetqxconfig/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/resetqxconfig.8.gz
drwxr-xr-x root/root ./usr/share/qx-resetqxconfig/
LIST
)
    [[ $got == "$expected" ]] || fail "file list differs:"$'\n'"$(diff <(echo "$expected") <(echo "$got") || true)"

    # The files are the project's: the page (gzip -n: no name, no time), the completion, a
    # stripped program that runs.
    local x
    x=$(mktemp -d)
    dpkg-deb -x "$deb" "$x"
    local gz=$x/usr/share/man/man8/resetqxconfig.8.gz header
    header=$(od -An -tx1 -N8 "$gz" | tr -d ' \n')
    [[ $header == 1f8b080000000000 ]] || fail "the manual page is not gzip -n (header $header)"
    gzip -dc "$gz" | cmp -s - "$source/man/resetqxconfig.8" || fail "the packaged manual page differs"
    cmp -s "$x/usr/share/bash-completion/completions/resetqxconfig" "$source/completion/resetqxconfig" ||
        fail "the packaged completion differs"
    if command -v file >/dev/null; then
        file -L "$x/usr/sbin/resetqxconfig" | grep -q ', stripped' || fail "the program is not stripped"
    fi
    local said
    said=$("$x/usr/sbin/resetqxconfig" --version </dev/null) || fail "the packaged program's --version exited with $?"
    [[ $said == "resetqxconfig $version" ]] || fail "the packaged program's --version says: $said"
    rm -rf "$x"

    # The maintainer scripts: a pending reset named on removal, cancelled on purge.
    local control name
    control=$(mktemp -d)
    dpkg-deb -e "$deb" "$control"
    for name in prerm postrm; do
        [[ -x $control/$name ]] || fail "no executable $name in the package"
        cmp -s "$control/$name" "$source/packaging/debian/$name" || fail "the packaged $name differs"
    done
    rm -rf "$control"
}

step_lintian() {
    command -v lintian >/dev/null || skip "lintian is not installed"
    local out rc=0
    # Errors fail; warnings and notes are shown.
    out=$(lintian --fail-on error --display-info "$deb" 2>&1) || rc=$?
    printf '%s\n' "$out"
    ((rc == 0)) || fail "lintian exited with $rc"
    grep -q '^E: ' <<<"$out" && fail "lintian reports errors"
    # Built with the distribution's hardening flags: no hardening tag at any level.
    grep -E '^[EWIP]: .*hardening-' <<<"$out" && fail "lintian reports missing hardening"
    return 0
}

step_sandbox() {
    local script=$source/tests/e2e/sandbox why
    tmp=$(mktemp -d /tmp/resetqxconfig-pkg.XXXXXX)
    trap 'rm -rf "$tmp"' EXIT
    local box=$tmp/box
    bash "$script" init "$box"
    why=$(bash "$script" probe "$box" 2>&1) || skip "the e2e sandbox cannot run here: $why"
    mkdir "$tmp/x"
    dpkg-deb -x "$deb" "$tmp/x"
    chmod 0755 "$tmp"

    put() { bash "$script" put "$box" "$1" "${2:-0644}"; }
    printf 'store\n' | put /var/local/tarvane/zrs/Data/system.zdb
    printf 'gain=2\n' | put /var/local/tarvane/zrs/Data/channels/ch0.cfg
    printf '<d/>\n' | put /var/local/tarvane/zrs/DataDictionaries/dictionary.xml
    printf 'date=2026-01-15\n' | put /etc/qxtest/calibration.ini
    printf '[Services]\nS1=qxacqd.service\n[Paths]\nP1=/etc/qxtest/calibration.ini\n' |
        put /usr/share/qx-resetqxconfig/test.ini
    printf 'qxzrssvr.service\n' >"$box/state/enabled"
    printf 'qxzrssvr.service\nqxacqd.service\n' >"$box/state/active"

    local rc=0
    bash "$script" run "$box" -- "$tmp/x/usr/sbin/resetqxconfig" --no-prompt </dev/null \
        >"$tmp/out" 2>"$tmp/err" || rc=$?
    cat "$tmp/out" "$tmp/err"
    ((rc == 0)) || fail "the packaged program exited with $rc"

    local upper=$box/upper calls
    calls=$(cat "$box/calls")
    local call
    for call in 'killall -qw QXDravell.exe' 'systemctl stop qxacqd.service' \
        'systemctl stop qxzrssvr.service' 'systemctl enable -q reset-qx-config-init.service'; do
        grep -qxF -- "$call" <<<"$calls" || fail "no call '$call' in:"$'\n'"$calls"
    done
    grep -q '^reboot' <<<"$calls" && fail "rebooted although the input was closed"

    local archives
    archives=("$upper"/var/lib/resetqxconfig/ResetConfigs/*.zip)
    if [[ ${#archives[@]} -ne 1 || ! -f ${archives[0]} ]]; then
        fail "not one archive: ${archives[*]}"
    else
        local members
        members=$(unzip -Z1 "${archives[0]}" | sort)
        for m in Data/system.zdb Data/channels/ch0.cfg DataDictionaries/dictionary.xml calibration.ini; do
            grep -qxF "$m" <<<"$members" || fail "the archive lacks $m:"$'\n'"$members"
        done
    fi
    [[ -s $upper/var/lib/resetqxconfig/ResetConfigs/ResetHistory.log ]] || fail "no history log"
    local unit=$upper/etc/systemd/system/reset-qx-config-init.service
    local script_file=$upper/var/lib/resetqxconfig/reset-qx-config-reboot-script
    if [[ -f $unit ]]; then
        grep -qE '^Before=.*qxacqd\.service.*qxzrssvr\.service' "$unit" || fail "the unit is not ordered before both services"
    else
        fail "no boot-time unit"
    fi
    [[ -f $script_file && $(stat -c %a "$script_file") == 700 ]] || fail "no boot-time script of mode 0700"
    # Nothing is removed while the system runs.
    [[ -f $upper/var/local/tarvane/zrs/Data/system.zdb && -f $upper/etc/qxtest/calibration.ini ]] ||
        fail "data was removed during the run"
}

case $step in
build | contents | lintian | sandbox) "step_$step" ;;
*) echo "usage: $0 build|contents|lintian|sandbox BUILD_DIR SOURCE_DIR VERSION" >&2; exit 2 ;;
esac
exit "$failed"
