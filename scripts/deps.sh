# Sourced by the other scripts: makes sure Debian packages are installed.
# As root it installs what is missing with apt-get; otherwise it prints the
# one apt-get line to run and stops.
#
# ensure_http_library builds the HTTP library (libmicrohttpd 1.0.1, newer
# than Debian 12's) once into build-deps/, as a static library.

build_packages=(cmake g++ make pkg-config dpkg-dev xz-utils debian-archive-keyring libssl-dev libicu-dev media-types)
test_packages=(googletest libgtest-dev libcurl4-openssl-dev curl chromium clang clang-format-14 libclang-rt-14-dev git lintian systemd man-db)

ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    # npm is a package of its own in Debian; a nodejs package that carries
    # npm itself (and conflicts with Debian's) provides it.
    if [[ " ${missing[*]} " == *" npm "* ]] && dpkg -S /usr/bin/npm >/dev/null 2>&1; then
        missing=("${missing[@]/npm/}")
    fi
    local wanted=()
    for pkg in "${missing[@]}"; do [[ -n "$pkg" ]] && wanted+=("$pkg"); done
    [[ ${#wanted[@]} -eq 0 ]] && return 0
    if [[ $(id -u) -eq 0 ]]; then
        echo "Installing: ${wanted[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq && apt-get install -y -qq --no-install-recommends "${wanted[@]}" >/dev/null
    else
        echo "Missing packages. Run this, then try again:"
        echo "  sudo apt-get install -y ${wanted[*]}"
        exit 1
    fi
}

# The Node.js the browser tests run on: the nodejs package's, 18 on Debian
# 12. A node earlier on PATH (from a version manager, say) is not used.
debian_node=/usr/bin/node

# Stops unless $debian_node is the nodejs package's and at least Node 18, the
# oldest the pinned playwright-core (e2e/package-lock.json) runs on.
ensure_debian_node() {
    local owner major
    owner=$(dpkg -S "$debian_node" 2>/dev/null | cut -d: -f1)
    if [[ "$owner" != nodejs ]]; then
        echo "$debian_node does not belong to the nodejs package; install it: apt-get install nodejs npm" >&2
        exit 1
    fi
    major=$("$debian_node" -p 'process.versions.node.split(".")[0]')
    if ((major < 18)); then
        echo "$debian_node is Node.js $major; the browser tests need 18 or later" >&2
        exit 1
    fi
}

http_library_version=1.0.1
# What build-deps/ folders are stamped with: it changes whenever the build
# below changes, so that folders built before are built again.
http_library_build=$http_library_version-sendfile-2mib-body-read
# The patches to the library's source, beside this file.
http_library_patches=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Our changes to the library's source, in the unpacked folder $1:
# - With event-loop threads it sends a file at most 128 KiB per sendfile
#   call, one turn of the loop each, which keeps a 1 MiB answer to a quarter
#   of what the same loop does with 2 MiB per call (its size with a thread
#   per connection); 2 MiB on a fast socket holds the loop for well under a
#   millisecond.
# - MHD_resume_connection_body_read (libmicrohttpd-body-read.patch): a
#   worker may read a large body from the socket itself while the connection
#   is suspended, in reads far larger than the connection's memory, and tell
#   the library on resuming how much of the body it took.
patch_http_library_source() {
    local file="$1/src/microhttpd/mhd_send.c"
    sed -i 's/^#define MHD_SENFILE_CHUNK_ *(0x20000)$/#define MHD_SENFILE_CHUNK_ (0x200000)/' "$file"
    if ! grep -q '^#define MHD_SENFILE_CHUNK_ (0x200000)$' "$file"; then
        echo "The sendfile chunk of libmicrohttpd was not found in $file" >&2
        exit 1
    fi
    if ! grep -q MHD_resume_connection_body_read "$1/src/include/microhttpd.h"; then
        patch -s -d "$1" -p1 <"$http_library_patches/libmicrohttpd-body-read.patch" || {
            echo "libmicrohttpd-body-read.patch does not apply to $1" >&2
            exit 1
        }
    fi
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

# Builds libmicrohttpd $http_library_version from the source package of
# Debian's next release into $root/build-deps/libmicrohttpd (static, no TLS),
# unless it is there already. The source is fetched with apt-get through a
# private sources list, lists and cache under build-deps/apt, so the machine's
# own apt set-up is left as it is.
ensure_http_library() {
    local deps="$root/build-deps"
    local prefix="$deps/libmicrohttpd"
    if [[ -f "$prefix/lib/libmicrohttpd.a" && "$(cat "$prefix/VERSION" 2>/dev/null)" == "$http_library_build" ]]; then
        return 0
    fi
    local mirror
    mirror=$(debian_mirror)
    if [[ -z "$mirror" ]]; then
        echo "Cannot find this machine's Debian mirror in its apt sources" >&2
        exit 1
    fi
    echo "Building libmicrohttpd $http_library_version into $prefix (once)"
    local apt="$deps/apt"
    rm -rf "$apt" "$deps/src" "$prefix"
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d" "$deps/src"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" \
        >"$apt/sources.list"
    local opts=(-o "Dir::Etc::SourceList=$apt/sources.list"
                -o "Dir::Etc::SourceParts=$apt/sources.list.d"
                -o "Dir::State::Lists=$apt/lists"
                -o "Dir::Cache=$apt/cache"
                -o "APT::Sandbox::User=$(id -un)")
    apt-get "${opts[@]}" update -qq
    (cd "$deps/src" && apt-get "${opts[@]}" source -qq libmicrohttpd >/dev/null)
    local src
    src=$(find "$deps/src" -maxdepth 1 -type d -name "libmicrohttpd-$http_library_version*" | head -n 1)
    if [[ -z "$src" ]]; then
        echo "apt-get source did not unpack libmicrohttpd $http_library_version" >&2
        exit 1
    fi
    patch_http_library_source "$src"
    (
        cd "$src"
        ./configure --quiet --prefix="$prefix" --enable-static --disable-shared --with-pic \
            --disable-https --without-gnutls --disable-doc --disable-examples --disable-curl \
            --disable-tools
        make -j"$(nproc)" >/dev/null
        make install >/dev/null
    ) >"$deps/libmicrohttpd-build.log" 2>&1 || {
        tail -n 40 "$deps/libmicrohttpd-build.log" >&2
        echo "Building libmicrohttpd failed (log: $deps/libmicrohttpd-build.log)" >&2
        exit 1
    }
    echo "$http_library_build" >"$prefix/VERSION"
}
