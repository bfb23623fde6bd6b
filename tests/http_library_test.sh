#!/usr/bin/env bash
# scripts/http-library.sh in a scratch copy of the tree, with the pinned
# tarball of build-deps/ (fetched first where it is not there yet), nothing
# built: the source unpacks with the series applied; a changed byte in the
# tarball stops the set-up with the expected and the actual checksum before
# anything is unpacked or built; a changed byte in a patch changes the stamp,
# so that a built folder is built again, or, where the patch no longer fits,
# stops naming it; a tarball Debian's archive no longer has says what to do.
#   http_library_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
(source "$source_dir/scripts/http-library.sh" && http_library_check_tarball) >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/tree
mkdir -p "$tree/scripts" "$tree/third_party" "$tree/build-deps"
cp "$source_dir/scripts/http-library.sh" "$tree/scripts/"
cp -r "$source_dir/third_party/libmicrohttpd" "$tree/third_party/"
tarball_name=$(awk '{ print $2 }' "$tree/third_party/libmicrohttpd/SHA256SUMS")
pinned=$(awk '{ print $1 }' "$tree/third_party/libmicrohttpd/SHA256SUMS")
cp "$source_dir/build-deps/$tarball_name" "$tree/build-deps/"
patches=$tree/third_party/libmicrohttpd/patches

fail() {
    echo "FAIL: $*"
    exit 1
}
# Runs a step of the routine in the scratch tree: status to $status, both
# streams to $output.
run() {
    status=0
    output=$(cd "$tree" && bash -c 'set -euo pipefail; source scripts/http-library.sh; "$@"' step "$@" 2>&1) ||
        status=$?
}
expect_failure() {
    [[ $status -ne 0 ]] || fail "$1: it went on"
    local text
    for text in "${@:2}"; do
        grep -qF -- "$text" <<<"$output" || fail "$1: no \"$text\" in: $output"
    done
}
# Changes the byte at $2 of the file $1 into $3.
change_byte() {
    printf '%s' "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# The pinned source with the series applied.
run http_library_source "$scratch/src" on
[[ $status -eq 0 ]] || fail "the pinned source did not unpack: $output"
grep -q '^MHD_resume_connection_body_read ' "$scratch/src/src/include/microhttpd.h" ||
    fail "the series was not applied"
grep -q '^#define MHD_SENFILE_CHUNK_ *(0x200000)$' "$scratch/src/src/microhttpd/mhd_send.c" ||
    fail "the sendfile chunk was not patched"
run http_library_source "$scratch/upstream" off
[[ $status -eq 0 ]] && ! grep -q MHD_resume_connection_body_read "$scratch/upstream/src/include/microhttpd.h" ||
    fail "the source without the series: $output"

# A built folder whose stamp matches is left as it is (nothing is fetched,
# checked or built); its stamp is the one of the patches as they were.
run http_library_stamp on --a-flag
stamp=$output
run http_library_stamp on --another-flag
[[ $output != "$stamp" ]] || fail "the configure arguments do not change the stamp"
run http_library_stamp off --a-flag
[[ $output != "$stamp" ]] || fail "the series does not change the stamp"
run eval 'http_library_plan patched && echo "$http_library_stamp"'
original_stamp=$output
mkdir -p "$tree/build-deps/libmicrohttpd"

# One byte of the tarball changed: stopped, with both checksums, and the
# destination left alone.
good=$scratch/good.tar.gz
cp "$tree/build-deps/$tarball_name" "$good"
change_byte "$tree/build-deps/$tarball_name" 1000 X
actual=$(sha256sum "$tree/build-deps/$tarball_name" | cut -d ' ' -f 1)
[[ $actual != "$pinned" ]] || change_byte "$tree/build-deps/$tarball_name" 1000 Y
actual=$(sha256sum "$tree/build-deps/$tarball_name" | cut -d ' ' -f 1)
mkdir -p "$scratch/kept" && touch "$scratch/kept/marker"
run http_library_source "$scratch/kept" on
expect_failure "a changed tarball" "expected SHA-256 $pinned" "actual SHA-256   $actual"
[[ -f $scratch/kept/marker ]] || fail "a changed tarball: the destination was emptied"

# One byte of a patch changed where it adds a line: the stamp changes, so a
# folder built with the old patch is built again; building again starts by
# checking the tarball (still the changed one here), before any build.
body_read=$patches/resume-connection-body-read.patch
cp "$body_read" "$scratch/body-read.patch"
line=$(grep -n '^+ \* Resume a suspended connection whose' "$body_read" | head -n 1 | cut -d : -f 1)
offset=$(head -n "$line" "$body_read" | wc -c)
change_byte "$body_read" $((offset - 3)) X
run eval 'http_library_plan patched && echo "$http_library_stamp"'
[[ $output != "$original_stamp" ]] || fail "a changed patch leaves the stamp as it was"
echo "$original_stamp" >"$tree/build-deps/libmicrohttpd/VERSION"
run ensure_http_library
cp "$scratch/body-read.patch" "$body_read"
run ensure_http_library
[[ $status -eq 0 && -z $output ]] || fail "an unchanged build is built again: $output"
change_byte "$body_read" $((offset - 3)) X
run ensure_http_library
expect_failure "a changed patch" "Building libmicrohttpd" "expected SHA-256 $pinned"
[[ ! -e $tree/build-deps/src/libmicrohttpd-patched/configure ]] ||
    fail "a changed patch: the source was unpacked before the tarball was checked"
cp "$scratch/body-read.patch" "$body_read"
cp "$good" "$tree/build-deps/$tarball_name"

# One byte of a patch changed in a line it expects: it no longer applies,
# and the message names it.
line=$(grep -n '^ MHD_resume_connection (struct MHD_Connection \*connection);' "$body_read" | head -n 1 |
    cut -d : -f 1)
offset=$(head -n "$line" "$body_read" | wc -c)
change_byte "$body_read" $((offset - 5)) X
run http_library_source "$scratch/src" on
patches=$(grep -c '^[^#]' "$tree/third_party/libmicrohttpd/patches/series")
expect_failure "a patch that no longer fits" \
    "Patch 2 of $patches, third_party/libmicrohttpd/patches/resume-connection-body-read.patch, does not apply"
cp "$scratch/body-read.patch" "$body_read"

# No tarball in build-deps/, and Debian's archive (an apt-get of our own
# here) no longer has the version: what to put where.
rm "$tree/build-deps/$tarball_name"
mkdir -p "$scratch/bin"
cat >"$scratch/bin/apt-get" <<'EOF'
#!/bin/sh
# update does nothing; source --download-only leaves a newer version.
for arg; do
    if [ "$arg" = --download-only ]; then
        touch libmicrohttpd_9.9.9-1.dsc libmicrohttpd_9.9.9.orig.tar.gz libmicrohttpd_9.9.9-1.debian.tar.xz
    fi
done
EOF
chmod +x "$scratch/bin/apt-get"
PATH=$scratch/bin:$PATH run http_library_source "$scratch/src" on
expect_failure "a version gone from the archive" "no longer has libmicrohttpd" \
    "$pinned" "Put that file at" "$tree/build-deps/$tarball_name"

# A tarball put there by hand is taken without asking the archive.
cp "$good" "$tree/build-deps/$tarball_name"
PATH=$scratch/bin:$PATH run http_library_source "$scratch/src" on
[[ $status -eq 0 ]] || fail "a tarball put in place by hand: $output"
[[ $(cd "$tree" && bash -c 'source scripts/http-library.sh && http_library_source_version') == \
    "$(<"$tree/third_party/libmicrohttpd/VERSION")" ]] ||
    fail "a tarball put in place by hand is named after upstream's version"
echo "the HTTP library's source is checked before it is built"
