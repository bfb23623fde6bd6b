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
    # Node.js may come from outside Debian's archive; any node with npm will do.
    if [[ " $* " == *" nodejs "* ]] && command -v node >/dev/null && command -v npm >/dev/null; then
        missing=("${missing[@]/nodejs/}")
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

source "$(dirname "${BASH_SOURCE[0]}")/http-library.sh"
