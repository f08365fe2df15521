#!/bin/bash
# `cpack -G DEB` in the build directory gives a package that holds exactly
# the programs, the mount helper, the compressed manual pages, the bash
# completion and the example unit, depends on libfuse2 and fuse, and whose
# programs run once unpacked (into a scratch directory; nothing is
# installed). Usage: package_test.sh CPACK BUILD_DIR VERSION
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 CPACK BUILD_DIR VERSION" >&2; exit 2; }
cpack=$1 build=$2 version=$3
command -v dpkg-deb >/dev/null || { echo "skipped: needs dpkg-deb"; exit 77; }

scratch=$(mktemp -d /tmp/quorlet-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

(cd "$build" && "$cpack" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || {
    cat "$scratch/cpack.log"
    exit 1
}
deb="$scratch/out/quorletfs_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "no package $deb; made: $(ls "$scratch/out")"; exit 1; }

[ "$(dpkg-deb -f "$deb" Package)" = quorletfs ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version: $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for package in libfuse2 fuse libblkid1 libext2fs2; do
    [[ ", $depends," =~ ,\ $package[\ ,] ]] || fail "Depends lacks $package: $depends"
done

dpkg-deb -x "$deb" "$scratch/root"
expected="./usr/bin/quorletfs
./usr/bin/quorletfs-img
./usr/sbin/mount.quorletfs
./usr/share/bash-completion/completions/quorletfs-img
./usr/share/doc/quorletfs/examples/quorletfs@.service
./usr/share/man/man1/quorletfs-img.1.gz
./usr/share/man/man1/quorletfs.1.gz"
files=$(cd "$scratch/root" && find . ! -type d | sort)
[ "$files" = "$expected" ] || fail "files in the package:
$files
expected:
$expected"

root="$scratch/root/usr"
for page in quorletfs.1.gz quorletfs-img.1.gz; do
    gzip -t "$root/share/man/man1/$page" 2>/dev/null || fail "$page is not gzip"
done
out=$("$root/bin/quorletfs-img" --version 2>&1) || fail "quorletfs-img --version: $out"
[[ "$out" == *"$version"* ]] || fail "quorletfs-img --version printed '$out', not $version"
status=0
out=$("$root/bin/quorletfs" 2>&1) || status=$?
[ $status -eq 12 ] && [[ "$out" == usage:* ]] || fail "quorletfs without arguments: $status: $out"
# The helper finds the server of its own package.
out=$("$root/sbin/mount.quorletfs" "$scratch/v.idx" "$scratch" -f -v 2>&1) || fail "mount.quorletfs -f: $out"
[[ "$out" == *"$root/sbin/../bin/quorletfs "* ]] || fail "mount.quorletfs runs another server: $out"

[ $failures -eq 0 ] || exit 1
echo "$(basename "$deb"): Depends: $depends"
