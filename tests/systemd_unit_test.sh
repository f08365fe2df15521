#!/bin/bash
# systemd-analyze verify accepts the example unit, with the server it starts
# taken from the build (the unit names the installed /usr/bin/quorletfs).
# Usage: systemd_unit_test.sh UNIT_FILE SERVER
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 UNIT_FILE SERVER" >&2; exit 2; }
command -v systemd-analyze >/dev/null || { echo "skipped: needs systemd-analyze"; exit 77; }
scratch=$(mktemp -d /tmp/quorlet-unit-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
unit="$scratch/quorletfs@test.service"
sed "s|/usr/bin/quorletfs|$2|" "$1" >"$unit"
grep -q "^ExecStart=$2 " "$unit" || { echo "the unit does not start /usr/bin/quorletfs"; exit 1; }
# --man=no: the manual page is checked by the install test, and is not
# installed here.
systemd-analyze verify --man=no "$unit"
echo "systemd-analyze verify: no complaints"
