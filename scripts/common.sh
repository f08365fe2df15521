# Shared by mount.sh and test.sh: installs missing Debian packages and
# builds. Sourced, not run.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

# What every build needs: the server's and quorletfs-img's libraries.
BUILD_PACKAGES=(libfuse-dev fuse cmake g++ pkg-config libblkid-dev libext2fs-dev comerr-dev zlib1g-dev libzstd-dev)

# install_packages PACKAGE...: apt-get install of those not yet installed.
install_packages() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing Debian packages: ${missing[*]}" >&2
        echo "install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    echo "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# build DIR CMAKE_ARGS...: configures (once) and builds in ROOT/build/DIR.
build() {
    local dir="$ROOT/build/$1"
    shift
    mkdir -p "$dir"
    if ! { cmake -S "$ROOT" -B "$dir" "$@" && cmake --build "$dir" -j "$JOBS"; } >"$dir/build.log" 2>&1; then
        cat "$dir/build.log" >&2
        echo "build in $dir failed" >&2
        return 1
    fi
}
