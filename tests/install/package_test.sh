#!/bin/bash
# `cpack -G DEB` in the build directory gives a package that holds exactly
# the programs, the mount helper (under both its names), the compressed
# manual pages, the bash completion, the example unit, the copyright and the
# Debian changelog, depends on libfuse2 and fuse, passes lintian without a
# tag, and whose programs run once unpacked (into a scratch directory;
# nothing is installed). VERSION is the package's, with its Debian revision.
# Usage: package_test.sh CPACK BUILD_DIR VERSION
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 CPACK BUILD_DIR VERSION" >&2; exit 2; }
cpack=$1 build=$2 version=$3
for tool in dpkg-deb lintian dpkg-parsechangelog; do
    command -v $tool >/dev/null || { echo "skipped: needs $tool"; exit 77; }
done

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

# Every tag fails, the informational ones too: the hardening and the
# stripping that they check are this package's to get right.
lintian --fail-on none --info --display-info --tag-display-limit 0 "$deb" >"$scratch/lintian.out" 2>&1 ||
    fail "lintian could not check the package: $(cat "$scratch/lintian.out")"
tags=$(grep -E '^[EWI]: ' "$scratch/lintian.out" || true)
[ -z "$tags" ] || fail "lintian:
$tags"

dpkg-deb -x "$deb" "$scratch/root"
expected="./usr/bin/quorletfs
./usr/bin/quorletfs-img
./usr/sbin/mount.fuse.quorletfs
./usr/sbin/mount.quorletfs
./usr/share/bash-completion/completions/quorletfs-img
./usr/share/doc/quorletfs/changelog.Debian.gz
./usr/share/doc/quorletfs/copyright
./usr/share/doc/quorletfs/examples/quorletfs-loop@.service
./usr/share/doc/quorletfs/examples/quorletfs@.service
./usr/share/man/man1/quorletfs-img.1.gz
./usr/share/man/man1/quorletfs.1.gz
./usr/share/man/man8/mount.fuse.quorletfs.8.gz
./usr/share/man/man8/mount.quorletfs.8.gz"
files=$(cd "$scratch/root" && find . ! -type d | sort)
[ "$files" = "$expected" ] || fail "files in the package:
$files
expected:
$expected"

root="$scratch/root/usr"
for page in man1/quorletfs.1.gz man1/quorletfs-img.1.gz man8/mount.quorletfs.8.gz; do
    gzip -t "$root/share/man/$page" 2>/dev/null || fail "$page is not gzip"
done
# `man mount.quorletfs` finds the page where the package puts it.
[ "$(MANPATH="$root/share/man" man -w mount.quorletfs 2>&1)" = "$root/share/man/man8/mount.quorletfs.8.gz" ] ||
    fail "man -w mount.quorletfs: $(MANPATH="$root/share/man" man -w mount.quorletfs 2>&1)"
changelog_version=$(gzip -dc "$root/share/doc/quorletfs/changelog.Debian.gz" | dpkg-parsechangelog -l - -S Version)
[ "$changelog_version" = "$version" ] || fail "the changelog's latest version is $changelog_version, not $version"
out=$("$root/bin/quorletfs-img" --version 2>&1) || fail "quorletfs-img --version: $out"
[[ "$out" == *"${version%-*}"* ]] || fail "quorletfs-img --version printed '$out', not ${version%-*}"
status=0
out=$("$root/bin/quorletfs" 2>&1) || status=$?
[ $status -eq 12 ] && [[ "$out" == usage:* ]] || fail "quorletfs without arguments: $status: $out"
# The helper finds the server of its own package, under the name that
# mount(8) runs for a remount too.
: >"$scratch/v.idx"
: >"$scratch/v.dat"
for helper in mount.quorletfs mount.fuse.quorletfs; do
    out=$("$root/sbin/$helper" "$scratch/v.idx" "$scratch" -f -v 2>&1) || fail "$helper -f: $out"
    [[ "$out" == *"$root/sbin/../bin/quorletfs "* ]] || fail "$helper runs another server: $out"
done
[ "$(MANPATH="$root/share/man" man -w mount.fuse.quorletfs 2>&1)" = "$root/share/man/man8/mount.quorletfs.8.gz" ] ||
    fail "man -w mount.fuse.quorletfs: $(MANPATH="$root/share/man" man -w mount.fuse.quorletfs 2>&1)"

[ $failures -eq 0 ] || exit 1
echo "$(basename "$deb"): Depends: $depends"
