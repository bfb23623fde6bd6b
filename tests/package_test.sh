#!/usr/bin/env bash
# The Debian package from scripts/package: its Depends are the libraries the
# program links (libmicrohttpd is inside it, its source named in
# Built-Using), lintian finds no error, and,
# unpacked into a scratch root, it serves an upload from a scratch folder and
# stops with status 0; the root is removed afterwards.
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

lintian --fail-on error "$deb"

root=$(mktemp -d)
work=$(mktemp -d)
pid=
cleanup() {
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
    rm -rf "$root" "$work"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$root"
for f in usr/bin/filedrop usr/share/man/man1/filedrop.1.gz usr/lib/systemd/system/filedrop@.service \
         usr/share/doc/filedrop/copyright usr/share/doc/filedrop/changelog.gz; do
    [[ -f "$root/$f" ]] || { echo "package lacks /$f"; exit 1; }
done
grep -qx "ExecStart=/usr/bin/filedrop" "$root/usr/lib/systemd/system/filedrop@.service"
# The HTTP library is the package's own shared object, which the program
# finds through its RUNPATH once installed; unpacked here, through
# LD_LIBRARY_PATH, as it would find a user's own build of the library.
private=$(echo "$root"/usr/lib/*/filedrop)
[[ -f $private/libmicrohttpd.so.12 ]] || { echo "package lacks its libmicrohttpd"; exit 1; }
readelf -d "$root/usr/bin/filedrop" | grep -q "(RUNPATH) *Library runpath: \[${private#"$root"}\]" ||
    { echo "no RUNPATH to ${private#"$root"}"; readelf -d "$root/usr/bin/filedrop"; exit 1; }

cd "$work"
printf '[settings]\nport = 0\ntarget_dir = drop\nlog_file = events.log\n' >config.ini
LD_LIBRARY_PATH=$private "$root/usr/bin/filedrop" >out.txt 2>err.txt &
pid=$!
port=
for _ in $(seq 300); do
    port=$(grep -o 'http://127.0.0.1:[0-9]*/' out.txt | grep -o '[0-9]*/$' | tr -d /) || true
    [[ -n "$port" ]] && grep -q '^  config.ini read from' out.txt && break
    kill -0 "$pid" 2>/dev/null || { echo "exited at start:"; cat err.txt; exit 1; }
    sleep 0.1
done
[[ -n "$port" ]] || { echo "no banner"; cat out.txt err.txt; exit 1; }
grep -qx "  store      $work/drop" out.txt || { cat out.txt; exit 1; }
echo "hello from the package" >note.txt
page=$(curl -sS -F files=@note.txt "http://127.0.0.1:$port/upload")
grep -q "SUCCESS: note.txt" <<<"$page" || { echo "upload failed: $page"; exit 1; }
cmp note.txt drop/txt/note.txt
grep -q "SUCCESS: note.txt" events.log
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[[ $status -eq 0 ]] || { echo "exit status $status"; cat err.txt; exit 1; }
echo "package $deb: ran from $root and was removed"
