# Sourced by scripts/deps.sh: the HTTP library, libmicrohttpd, as pinned in
# third_party/libmicrohttpd/ (VERSION, the SHA-256 of the upstream release
# tarball in SHA256SUMS, our changes as the patch series patches/series).
# One routine fetches, checks and patches the source for every build of it:
# the Linux ones below (ensure_http_library) and the Windows one
# (scripts/build-windows). Debian's own patches to the library touch only
# its tests and manual page, so the source built is upstream's release with
# our series on top (or nothing on top, for the build without our patches).
#
# The tarball is fetched once, with apt-get source --download-only from the
# source package of Debian 13 (trixie), whose orig tarball is upstream's
# signed release; apt checks it against the archive's signed index, and we
# check it against the pinned SHA-256 before every unpacking. It is kept as
# build-deps/libmicrohttpd_VERSION.orig.tar.gz; a tarball found there is
# taken first, so where Debian's archive no longer has this version, putting
# the release tarball there by hand is enough.

http_library_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
http_library_pin=$http_library_root/third_party/libmicrohttpd
http_library_version=$(<"$http_library_pin/VERSION")
read -r http_library_sha256 http_library_tarball_name <"$http_library_pin/SHA256SUMS"
http_library_tarball=$http_library_root/build-deps/$http_library_tarball_name
# The Debian release whose source package holds the tarball.
http_library_suite=trixie

# The patch files of the series, in order, one path a line (quilt's series
# format: a name a line, # starts a comment).
http_library_patches() {
    local name
    sed -e 's/#.*//' "$http_library_pin/patches/series" | while read -r name _; do
        if [[ -n $name ]]; then echo "$http_library_pin/patches/$name"; fi
    done
}

# The stamp of a build: the version and a digest of everything that decides
# what is built, the tarball's checksum, the series and its patches (with
# $1 = on) and the configure arguments $2...; a folder built with another
# stamp is built again.
http_library_stamp() {
    local patches=$1
    shift
    local digest
    digest=$({
        echo "$http_library_version $http_library_sha256 patches=$patches"
        if [[ $patches == on ]]; then
            local patch
            while read -r patch; do
                echo "${patch##*/}"
                cat "$patch"
            done < <(http_library_patches)
        fi
        printf '%s\n' "$@"
    } | sha256sum | cut -c1-16)
    echo "$http_library_version-$digest"
}

# The mirror this machine's apt already uses for Debian's main archive: the
# first URI of a deb822 stanza or a one-line entry that is not the security
# archive.
debian_mirror() {
    local uri=""
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
        uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
            /etc/apt/sources.list.d/debian.sources)
    fi
    if [[ -z "$uri" ]]; then
        uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }')
    fi
    echo "${uri%/}"
}

# What to do when the pinned tarball can't be had, after the reason in $1.
http_library_unavailable() {
    {
        echo "$1"
        echo "The build needs libmicrohttpd $http_library_version exactly, the tarball with SHA-256"
        echo "  $http_library_sha256"
        echo "(upstream's release libmicrohttpd-$http_library_version.tar.gz, which Debian ships as"
        echo "$http_library_tarball_name). Put that file at"
        echo "  $http_library_tarball"
        echo "and run again; it is taken from there first. To build another version, change"
        echo "third_party/libmicrohttpd/ (VERSION, SHA256SUMS, and the patches where they no"
        echo "longer apply)."
    } >&2
    exit 1
}

# The SHA-256 of the file $1.
http_library_sha256_of() {
    sha256sum "$1" | cut -d ' ' -f 1
}

# Fetches the pinned tarball from Debian's archive into $http_library_tarball
# (with the source package's version beside it, in .debian-version), through
# a private sources list, lists and cache under build-deps/apt, so the
# machine's own apt set-up is left as it is.
http_library_download() {
    local deps=$http_library_root/build-deps
    local mirror
    mirror=$(debian_mirror)
    [[ -n $mirror ]] || http_library_unavailable "Cannot find this machine's Debian mirror in its apt sources."
    echo "Fetching libmicrohttpd $http_library_version from Debian's $http_library_suite source package"
    local apt=$deps/apt download=$deps/apt/download
    rm -rf "$apt"
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d" "$download"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $http_library_suite main" \
        >"$apt/sources.list"
    local opts=(-o "Dir::Etc::SourceList=$apt/sources.list"
                -o "Dir::Etc::SourceParts=$apt/sources.list.d"
                -o "Dir::State::Lists=$apt/lists"
                -o "Dir::Cache=$apt/cache"
                -o "APT::Sandbox::User=$(id -un)")
    if ! apt-get "${opts[@]}" -qq update ||
        ! (cd "$download" && apt-get "${opts[@]}" -qq source --download-only libmicrohttpd >/dev/null); then
        http_library_unavailable "apt-get could not fetch Debian's libmicrohttpd source package from $mirror ($http_library_suite)."
    fi
    local fetched=$download/$http_library_tarball_name
    if [[ ! -f $fetched ]]; then
        http_library_unavailable "Debian's $http_library_suite no longer has libmicrohttpd $http_library_version: apt-get source fetched $(cd "$download" && echo *)."
    fi
    local actual
    actual=$(http_library_sha256_of "$fetched")
    if [[ $actual != "$http_library_sha256" ]]; then
        http_library_unavailable "Debian's $http_library_suite holds another $http_library_tarball_name than the one pinned: its SHA-256 is $actual."
    fi
    local dsc=("$download"/*.dsc)
    awk '/^Version:/ { print $2; exit }' "${dsc[0]}" >"$http_library_tarball.debian-version"
    mv "$fetched" "$http_library_tarball"
    rm -rf "$download"
}

# The version of the source the tarball comes from, as a Debian package
# relation would name it: the Debian source package's version where it was
# fetched from Debian's archive, upstream's version where it was put in
# place by hand.
http_library_source_version() {
    if [[ -f $http_library_tarball.debian-version ]]; then
        cat "$http_library_tarball.debian-version"
    else
        echo "$http_library_version"
    fi
}

# Makes sure the pinned tarball is in build-deps/ (fetched where it is not
# yet) and checks it against its SHA-256: a mismatch stops with a message.
http_library_check_tarball() {
    [[ -f $http_library_tarball ]] || http_library_download
    local actual
    actual=$(http_library_sha256_of "$http_library_tarball")
    if [[ $actual != "$http_library_sha256" ]]; then
        {
            echo "$http_library_tarball is not the pinned libmicrohttpd $http_library_version:"
            echo "  expected SHA-256 $http_library_sha256 (third_party/libmicrohttpd/SHA256SUMS)"
            echo "  actual SHA-256   $actual"
            echo "Remove it to fetch the source again, or put the right tarball in its place."
        } >&2
        exit 1
    fi
}

# Makes $1 the library's source: the pinned tarball, checked and unpacked,
# with the series applied in order when $2 is on. Stops with a message when
# the checksum differs or a patch does not apply exactly.
http_library_source() {
    local dest=$1 patches=$2
    http_library_check_tarball
    rm -rf "$dest"
    mkdir -p "$dest"
    tar -xzf "$http_library_tarball" -C "$dest" --strip-components=1
    [[ $patches == on ]] || return 0
    local patch number=0 count output
    count=$(http_library_patches | wc -l)
    while read -r patch; do
        number=$((number + 1))
        if [[ ! -f $patch ]]; then
            echo "third_party/libmicrohttpd/patches/series names ${patch##*/}, which is not there" >&2
            exit 1
        fi
        if ! output=$(patch -d "$dest" -p1 --batch --forward --fuzz=0 --no-backup-if-mismatch \
                --quiet -r - <"$patch" 2>&1); then
            [[ -z $output ]] || echo "$output" >&2
            echo "Patch $number of $count, third_party/libmicrohttpd/patches/${patch##*/}," \
                "does not apply to libmicrohttpd $http_library_version: change the patch (or the" \
                "series) so that it applies exactly." >&2
            exit 1
        fi
    done < <(http_library_patches)
}

# What a build of kind $1 is (see ensure_http_library), in
# http_library_{prefix,with_patches,args,stamp}.
http_library_plan() {
    local kind=$1
    local deps=$http_library_root/build-deps
    http_library_with_patches=on
    case $kind in
        patched) http_library_prefix=$deps/libmicrohttpd ;;
        unpatched) http_library_prefix=$deps/libmicrohttpd-unpatched http_library_with_patches=off ;;
        package) http_library_prefix=$deps/libmicrohttpd-package ;;
        stock) http_library_prefix=$deps/libmicrohttpd-stock http_library_with_patches=off ;;
        *) echo "No build of the HTTP library of kind $kind" >&2; exit 1 ;;
    esac
    if [[ $kind == package || $kind == stock ]]; then
        # Debian's flags as computed in the source folder, so that they are
        # the same on every run.
        local src=$deps/src/libmicrohttpd-$kind name
        mkdir -p "$src"
        http_library_args=(--disable-static --enable-shared)
        for name in CFLAGS CPPFLAGS LDFLAGS; do
            http_library_args+=("$name=$(cd "$src" &&
                DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get $name)")
        done
    else
        http_library_args=(--enable-static --disable-shared --with-pic)
    fi
    # Without its cookie parser, which we never ask for: it copies the whole
    # Cookie line into the connection's memory, so a 16 KiB Cookie would need
    # twice the room.
    http_library_args+=(--disable-https --without-gnutls --disable-doc --disable-examples
        --disable-curl --disable-tools --disable-cookie)
    http_library_stamp=$(http_library_stamp "$http_library_with_patches" "${http_library_args[@]}")
}

# Builds the library once into a folder of build-deps/, as a build of kind $1:
#   patched (the default)  build-deps/libmicrohttpd/, static, our series applied:
#                          the test, serve, bench and fuzz builds
#   unpatched              build-deps/libmicrohttpd-unpatched/, static, upstream's
#                          source alone: the build with FILEDROP_HTTP_PATCHES=OFF
#   package                build-deps/libmicrohttpd-package/, a shared object with
#                          Debian's hardening flags, our series applied: the Debian
#                          package's private copy of the library
#   stock                  build-deps/libmicrohttpd-stock/, the same of upstream's
#                          source alone: what a user may put in the place of the
#                          package's copy (the package test runs the program so)
# All without TLS. A folder whose stamp (prefix/VERSION) matches is left as it
# is; prefix/SOURCE_VERSION names the source it was built from.
ensure_http_library() {
    local kind=${1:-patched}
    http_library_plan "$kind"
    local prefix=$http_library_prefix
    if [[ "$(cat "$prefix/VERSION" 2>/dev/null)" == "$http_library_stamp" ]]; then
        return 0
    fi
    echo "Building libmicrohttpd $http_library_version ($kind) into $prefix (once)"
    local deps=$http_library_root/build-deps
    local src=$deps/src/libmicrohttpd-$kind log=$deps/libmicrohttpd-$kind-build.log
    http_library_source "$src" "$http_library_with_patches"
    rm -rf "$prefix"
    (
        cd "$src"
        ./configure --quiet --prefix="$prefix" "${http_library_args[@]}"
        make -j"$(nproc)" >/dev/null
        make install >/dev/null
    ) >"$log" 2>&1 || {
        tail -n 40 "$log" >&2
        echo "Building libmicrohttpd failed (log: $log)" >&2
        exit 1
    }
    if [[ $kind == package ]]; then
        # Installed as it is into the package: no symbols beyond the dynamic
        # ones, and none of the sections only a build tool reads.
        strip --strip-unneeded --remove-section=.comment --remove-section=.note \
            "$(readlink -f "$prefix/lib/libmicrohttpd.so")"
    fi
    http_library_source_version >"$prefix/SOURCE_VERSION"
    echo "$http_library_stamp" >"$prefix/VERSION"
}

# Puts the library's complete source as we build it into the folder $1 (made
# anew), for passing on beside a program that holds the library: the pinned
# tarball, our series and its patches, the licence's text and a note on how
# they make the library.
http_library_export_source() {
    local dest=$1
    http_library_check_tarball
    rm -rf "$dest"
    mkdir -p "$dest/patches"
    cp "$http_library_tarball" "$dest/"
    cp "$http_library_pin/patches/series" "$dest/patches/"
    local patch
    while read -r patch; do cp "$patch" "$dest/patches/"; done < <(http_library_patches)
    cp /usr/share/common-licenses/LGPL-2.1 "$dest/LGPL-2.1"
    cat >"$dest/README" <<NOTE
GNU libmicrohttpd $http_library_version as filedrop builds it, under the GNU Lesser General
Public License 2.1 or later (LGPL-2.1 is its text).

$http_library_tarball_name
    upstream's release tarball libmicrohttpd-$http_library_version.tar.gz, SHA-256
    $http_library_sha256
patches/series, patches/*.patch
    filedrop's changes, applied in the order of series

To build the library from them:

    tar -xzf $http_library_tarball_name && cd libmicrohttpd-$http_library_version
    for p in \$(grep -v '^#' ../patches/series); do patch -p1 <../patches/\$p; done
    ./configure --disable-https --without-gnutls && make

filedrop's own build of it, with the configure arguments of each kind, is
scripts/http-library.sh (Linux) and scripts/build-windows (Windows) in
filedrop's source.
NOTE
}
