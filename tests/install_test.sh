#!/usr/bin/env bash
# What "cmake --install" puts in a scratch prefix: the program, its manual
# page (rendered without warnings) and a systemd unit that systemd-analyze
# accepts and that names the installed program.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/filedrop share/man/man1/filedrop.1.gz lib/systemd/system/filedrop@.service \
         lib/systemd/user/filedrop.service lib/sysusers.d/filedrop.conf \
         share/doc/filedrop/copyright share/doc/filedrop/changelog.gz; do
    [[ -f "$prefix/$f" ]] || { echo "not installed: $f"; exit 1; }
done
[[ -x "$prefix/bin/filedrop" ]] || { echo "bin/filedrop is not executable"; exit 1; }

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/filedrop.1.gz" 2>&1 >/dev/null)
[[ -z "$warnings" ]] || { echo "manual page warnings: $warnings"; exit 1; }
page=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$prefix/share/man/man1/filedrop.1.gz" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION CONFIGURATION ROUTES "EVENT LOG" FILES SIGNALS \
               "EXIT STATUS" "SYSTEMD SERVICE" SECURITY; do
    grep -q "^$section\$" <<<"$page" || { echo "manual page lacks $section"; exit 1; }
done

unit="$prefix/lib/systemd/system/filedrop@.service"
grep -qx "ExecStart=$prefix/bin/filedrop" "$unit" || { echo "unit does not run $prefix/bin/filedrop"; exit 1; }
for setting in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
               "RestrictAddressFamilies=AF_INET AF_UNIX" "StateDirectory=filedrop/%i" \
               "WorkingDirectory=/etc/filedrop/%i" User=filedrop UMask=0027; do
    grep -qx "$setting" "$unit" || { echo "unit lacks $setting"; exit 1; }
done
# verify also checks that the program and the manual page it names exist.
MANPATH="$prefix/share/man" systemd-analyze verify "$unit"
user_unit="$prefix/lib/systemd/user/filedrop.service"
grep -qx "ExecStart=$prefix/bin/filedrop" "$user_unit" || { echo "user unit does not run $prefix/bin/filedrop"; exit 1; }
if [[ -n "$(find /etc/filedrop /etc/logrotate.d/filedrop -newer "$prefix" 2>/dev/null)" ]]; then
    echo "installing into a prefix wrote to /etc"; exit 1
fi
echo "installed and verified in $prefix"
