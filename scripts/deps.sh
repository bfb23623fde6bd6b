# Sourced by the other scripts: makes sure Debian packages are installed.
# As root it installs what is missing with apt-get; otherwise it prints the
# one apt-get line to run and stops.
#
# ensure_http_library (scripts/http-library.sh) builds the HTTP library,
# libmicrohttpd as pinned in third_party/libmicrohttpd/ (newer than Debian
# 12's), once into build-deps/.

build_packages=(cmake g++ make patch pkg-config dpkg-dev xz-utils debian-archive-keyring libssl-dev libicu-dev media-types)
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

source "$(dirname "${BASH_SOURCE[0]}")/http-library.sh"
