#!/usr/bin/env bash
# The Debian package from scripts/package: its control fields (Depends are
# the libraries the program links, libmicrohttpd is its own shared object,
# its source named in Built-Using; Homepage, Suggests: curl), lintian -I
# --pedantic silent, conffiles, both systemd units (settings,
# systemd-analyze security "OK" or better), the system user from sysusers.d,
# the maintainer scripts (with systemd's commands stubbed: daemon-reload,
# instances stopped, the purge's links and logs removed and the store kept),
# a second build byte-identical to the first, and, unpacked into a scratch
# root, a server that serves an upload from a scratch folder, with the files
# group-readable under the unit's umask, and stops with status 0; and the
# same program with a build of upstream's library alone in the place of the
# package's copy, storing a large upload. Everything scratch is removed
# afterwards.
#   package_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
deb=$(bash "$source_dir/scripts/package" | tail -n 1)
[[ -f "$deb" ]] || { echo "scripts/package made no package"; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libssl3 libicu72 libstdc++6; do
    grep -q "$lib" <<<"$depends" || { echo "Depends lacks $lib"; exit 1; }
done
if grep -q microhttpd <<<"$depends"; then echo "Depends names libmicrohttpd"; exit 1; fi
built_using=$(dpkg-deb -f "$deb" Built-Using)
grep -Eq '^libmicrohttpd \(= [0-9.]+(-[^)]+)?\)$' <<<"$built_using" ||
    { echo "Built-Using does not name libmicrohttpd's source: $built_using"; exit 1; }
[[ "$(dpkg-deb -f "$deb" Suggests)" == curl ]] || { echo "no Suggests: curl"; exit 1; }
[[ -n "$(dpkg-deb -f "$deb" Homepage)" ]] || { echo "no Homepage"; exit 1; }

# Silent, informational and pedantic tags included (lintian's own note on
# running as root goes to standard error).
tags=$(lintian -I --pedantic "$deb" 2>/dev/null)
[[ -z "$tags" ]] || { echo "lintian: $tags"; exit 1; }

scratch=$(mktemp -d)
pid=
cleanup() {
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
root=$scratch/root
work=$scratch/work
mkdir -p "$root" "$work"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/filedrop usr/share/man/man1/filedrop.1.gz usr/lib/systemd/system/filedrop@.service \
         usr/lib/systemd/user/filedrop.service usr/lib/sysusers.d/filedrop.conf \
         etc/filedrop/default/config.ini etc/logrotate.d/filedrop \
         usr/share/doc/filedrop/copyright usr/share/doc/filedrop/changelog.gz; do
    [[ -f "$root/$f" ]] || { echo "package lacks /$f"; exit 1; }
done
# The HTTP library is the package's own shared object, which the program
# finds through its RUNPATH once installed; unpacked here, through
# LD_LIBRARY_PATH, as it would find a user's own build of the library.
private=$(echo "$root"/usr/lib/*/filedrop)
[[ -f $private/libmicrohttpd.so.12 ]] || { echo "package lacks its libmicrohttpd"; exit 1; }
readelf -d "$root/usr/bin/filedrop" | grep -q "(RUNPATH) *Library runpath: \[${private#"$root"}\]" ||
    { echo "no RUNPATH to ${private#"$root"}"; readelf -d "$root/usr/bin/filedrop"; exit 1; }


# Conffiles: the default instance's settings and the logrotate rule.
dpkg-deb -e "$deb" "$scratch/control"
diff <(printf '/etc/filedrop/default/config.ini\n/etc/logrotate.d/filedrop\n') "$scratch/control/conffiles"
for key in "target_dir = /var/lib/filedrop/default" "log_file = /var/log/filedrop/default.log"; do
    grep -qx "$key" "$root/etc/filedrop/default/config.ini" || { echo "default config.ini lacks $key"; exit 1; }
done
grep -q '^/var/log/filedrop/\*\.log {' "$root/etc/logrotate.d/filedrop"
grep -qx $'\tcopytruncate' "$root/etc/logrotate.d/filedrop"

# The units: the system one as the user filedrop with umask 0027, the user's
# in its own state folder; both hardened.
system_unit=$root/usr/lib/systemd/system/filedrop@.service
user_unit=$root/usr/lib/systemd/user/filedrop.service
for setting in ExecStart=/usr/bin/filedrop User=filedrop Group=filedrop UMask=0027 \
               WorkingDirectory=/etc/filedrop/%i StateDirectory=filedrop/%i StateDirectoryMode=0750 \
               LogsDirectory=filedrop; do
    grep -qx "$setting" "$system_unit" || { echo "filedrop@.service lacks $setting"; exit 1; }
done
if grep -q DynamicUser "$system_unit"; then echo "filedrop@.service has a dynamic user"; exit 1; fi
for setting in ExecStart=/usr/bin/filedrop StateDirectory=filedrop WorkingDirectory=%S/filedrop \
               WantedBy=default.target; do
    grep -qx "$setting" "$user_unit" || { echo "filedrop.service lacks $setting"; exit 1; }
done
export XDG_RUNTIME_DIR=$scratch/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
for mode in --system --user; do
    unit=$system_unit
    [[ $mode == --user ]] && unit=$user_unit
    level=$(systemd-analyze "$mode" security --offline=true "$unit" 2>&1 | tail -n 1)
    echo "$level"
    grep -Eq ': [0-9.]+ (OK|SAFE) ' <<<"$level" || { echo "$unit: $level"; exit 1; }
done

# The system user: sysusers.d makes it and its group, without a login.
systemd-sysusers --root="$root" filedrop.conf
grep -Eq '^filedrop:x:[0-9]+:[0-9]+:filedrop file-drop server:/var/lib/filedrop:/usr/sbin/nologin$' \
    "$root/etc/passwd" || { echo "no user filedrop:"; cat "$root/etc/passwd"; exit 1; }
grep -q '^filedrop:x:' "$root/etc/group" || { echo "no group filedrop"; exit 1; }

# The maintainer scripts, systemd's commands stubbed with a record of their
# calls. First as on a running system (copies that look for systemd's
# /run/systemd/system in a scratch folder): install, upgrade, removal. Then
# a purge in the scratch root (DPKG_ROOT), where nothing may be called:
# links and logs go, the store stays.
stubs=$scratch/stubs
calls=$scratch/calls
mkdir "$stubs"
for command in systemctl deb-systemd-invoke systemd-sysusers; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$command" "$calls" >"$stubs/$command"
    chmod +x "$stubs/$command"
done
for script in postinst prerm postrm; do
    [[ -x "$scratch/control/$script" ]] || { echo "no $script"; exit 1; }
done
running=$scratch/running
mkdir -p "$running/run/systemd/system"
for script in postinst prerm postrm; do
    grep -q ' /run/systemd/system ' "$scratch/control/$script"
    sed "s| /run/systemd/system | $running/run/systemd/system |" "$scratch/control/$script" >"$running/$script"
done
(
    cd "$running" && export PATH="$stubs:$PATH"
    sh ./postinst configure && sh ./postinst configure 1.0.0 && sh ./prerm remove && sh ./postrm remove
)
diff - "$calls" <<'EOF_CALLS' || { echo "maintainer scripts called the above"; exit 1; }
systemd-sysusers filedrop.conf
systemctl --system daemon-reload
systemd-sysusers filedrop.conf
systemctl --system daemon-reload
deb-systemd-invoke try-restart filedrop@*.service
deb-systemd-invoke stop filedrop@*.service
deb-systemd-invoke --user stop filedrop.service
systemctl --system daemon-reload
EOF_CALLS
rm "$calls"
mkdir -p "$root/etc/systemd/system/multi-user.target.wants" "$root/etc/systemd/user/default.target.wants" \
         "$root/var/log/filedrop" "$root/var/lib/filedrop/default/txt"
ln -s /usr/lib/systemd/system/filedrop@.service "$root/etc/systemd/system/multi-user.target.wants/filedrop@default.service"
ln -s /usr/lib/systemd/user/filedrop.service "$root/etc/systemd/user/default.target.wants/filedrop.service"
ln -s /lib/systemd/system/other.service "$root/etc/systemd/system/multi-user.target.wants/other.service"
echo log >"$root/var/log/filedrop/default.log"
echo kept >"$root/var/lib/filedrop/default/txt/a.txt"
note=$(cd "$scratch/control" && DPKG_ROOT=$root PATH="$stubs:$PATH" sh ./postrm purge 2>&1)
[[ ! -e "$calls" ]] || { echo "a purge in DPKG_ROOT called:"; cat "$calls"; exit 1; }
[[ ! -L "$root/etc/systemd/system/multi-user.target.wants/filedrop@default.service" &&
   ! -L "$root/etc/systemd/user/default.target.wants/filedrop.service" ]] || { echo "purge left enable links"; exit 1; }
[[ -L "$root/etc/systemd/system/multi-user.target.wants/other.service" ]] || { echo "purge removed another link"; exit 1; }
[[ ! -e "$root/var/log/filedrop" ]] || { echo "purge left the logs"; exit 1; }
[[ "$(cat "$root/var/lib/filedrop/default/txt/a.txt")" == kept ]] || { echo "purge touched the store"; exit 1; }
grep -q "/var/lib/filedrop are kept" <<<"$note" || { echo "purge said: $note"; exit 1; }

# Reproducible: a second build, in another folder, is the same to the byte.
# The folder is beside the first, on its file system: CPack counts the
# folders' own sizes into Installed-Size, and those differ between file
# systems (4 KiB on ext4, less on tmpfs).
again="$(dirname "$deb")-again"
rm -rf "$again"
second=$(bash "$source_dir/scripts/package" "$again" | tail -n 1)
status=0
cmp "$deb" "$second" || status=$?
rm -rf "$again"
[[ $status -eq 0 ]] || { echo "two builds differ"; exit 1; }

cd "$work"
printf '[settings]\nport = 0\ntarget_dir = drop\nlog_file = events.log\n' >config.ini
# The system unit's umask: what the server makes is the group's to read.
# Waits for the banner of the server $pid, its port in $port.
await_banner() {
    port=
    for _ in $(seq 300); do
        port=$(grep -o 'http://127.0.0.1:[0-9]*/' out.txt | grep -o '[0-9]*/$' | tr -d /) || true
        [[ -n "$port" ]] && grep -q '^  config.ini read from' out.txt && return 0
        kill -0 "$pid" 2>/dev/null || { echo "exited at start:"; cat err.txt; exit 1; }
        sleep 0.1
    done
    echo "no banner"; cat out.txt err.txt; exit 1
}
# Stops the server $pid, which must exit with status 0.
stop_server() {
    kill -TERM "$pid"
    local status=0
    wait "$pid" || status=$?
    pid=
    [[ $status -eq 0 ]] || { echo "exit status $status"; cat err.txt; exit 1; }
}
(umask 0027 && LD_LIBRARY_PATH=$private exec "$root/usr/bin/filedrop") >out.txt 2>err.txt &
pid=$!
await_banner
grep -qx "  store      $work/drop" out.txt || { cat out.txt; exit 1; }
echo "hello from the package" >note.txt
page=$(curl -sS -F files=@note.txt "http://127.0.0.1:$port/upload")
grep -q "SUCCESS: note.txt" <<<"$page" || { echo "upload failed: $page"; exit 1; }
cmp note.txt drop/txt/note.txt
grep -q "SUCCESS: note.txt" events.log
modes=$(stat -c '%a %n' drop drop/txt drop/txt/note.txt events.log)
[[ "$modes" == $'750 drop\n750 drop/txt\n640 drop/txt/note.txt\n640 events.log' ]] || { echo "modes: $modes"; exit 1; }
stop_server

# A user's own build of the library in the place of the package's, here one
# of upstream's source alone, which lacks the call our series adds: the
# program runs with it, and a large body comes through the event thread.
source "$source_dir/scripts/http-library.sh"
ensure_http_library stock >/dev/null
stock=$source_dir/build-deps/libmicrohttpd-stock/lib
if nm -D --defined-only "$stock/libmicrohttpd.so.12" | grep -q MHD_resume_connection_body_read; then
    echo "the stock library has our patches"; exit 1
fi
LD_LIBRARY_PATH=$stock "$root/usr/bin/filedrop" >out.txt 2>err.txt &
pid=$!
await_banner
grep -q "libmicrohttpd-stock/lib/libmicrohttpd.so" "/proc/$pid/maps" ||
    { echo "the stock library is not the one loaded"; grep microhttpd "/proc/$pid/maps"; exit 1; }
head -c 3000000 /dev/urandom >big.bin
page=$(curl -sS -F files=@big.bin "http://127.0.0.1:$port/upload")
grep -q "SUCCESS: big.bin .*MD5=$(md5sum big.bin | cut -d' ' -f1)" <<<"$page" ||
    { echo "upload with the stock library failed: $page"; cat err.txt; exit 1; }
cmp big.bin drop/bin/big.bin
stop_server
echo "package $deb: checked, ran from $root, which was removed"
