#!/bin/bash
# Builds quorletfs and mounts a volume.
#   scripts/mount.sh                              quorlet.idx, quorlet.dat, mnt/ here
#   scripts/mount.sh INDEX_FILE DATA_FILE MOUNTPOINT
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

defaults=false
if [ $# -eq 0 ]; then
    set -- quorlet.idx quorlet.dat mnt
    defaults=true
elif [ $# -ne 3 ]; then
    echo "usage: $0 [index_file data_file mountpoint]" >&2
    exit 2
fi
# A server that was killed leaves its mount behind, and every use of it
# fails until it is unmounted.
if [[ "$(stat -- "$3" 2>&1 >/dev/null)" == *"Transport endpoint is not connected"* ]]; then
    echo "$3 is still mounted by a quorletfs that has ended (Transport endpoint is not connected)" >&2
    echo "clear it with: fusermount -u $3" >&2
    exit 1
fi
if $defaults; then mkdir -p mnt; fi

install_packages "${BUILD_PACKAGES[@]}"
build release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
"$ROOT/build/release/quorletfs" "$1" "$2" "$3"
echo "quorlet.fs is served in $3/; unmount with: fusermount -u $3"
