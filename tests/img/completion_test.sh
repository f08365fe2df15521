#!/bin/bash
# The bash completion of quorletfs-img: what it offers for a few command
# lines, one a row. Usage: completion_test.sh COMPLETION_FILE
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 COMPLETION_FILE" >&2; exit 2; }
export LC_ALL=C  # the order that sort gives the expected lists
library=/usr/share/bash-completion/bash_completion
[ -r "$library" ] || { echo "skipped: needs bash-completion ($library)"; exit 77; }
# bash-completion's functions are not written for -e and -u; from here on
# every failure is counted instead.
set +eu
source "$library"
source "$1"
# compopt works only inside a completion that bash itself started.
compopt() { :; }

scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
touch vm.idx vm.dat vm.img other.txt
mkdir dir

failures=0
# expect LINE EXPECTED: completes LINE, typed up to its end, as bash splits
# it (a word break at '='), and compares the sorted offers with EXPECTED.
expect() {
    COMP_LINE=$1
    COMP_POINT=${#1}
    read -r -a COMP_WORDS <<<"${1//=/ = }"
    if [[ "$1" == *" " ]]; then COMP_WORDS+=(""); fi
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _quorletfs_img quorletfs-img "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    if [ "${got% }" != "$2" ]; then
        echo "FAIL: '$1': got '${got% }', expected '$2'"
        failures=$((failures + 1))
    fi
}

expect "quorletfs-img " "--help --version cat check compare convert copy-out create info ls map measure sparsify"
expect "quorletfs-img c" "cat check compare convert copy-out create"
expect "quorletfs-img cr" "create"
expect "quorletfs-img create -" "--help --quiet -f -q"
expect "quorletfs-img create -f " "quorlet"
expect "quorletfs-img create vm." "vm.dat vm.idx vm.img"
expect "quorletfs-img convert --force-" "--force-share"
expect "quorletfs-img convert -O " "quorlet raw"
expect "quorletfs-img convert -f r" "raw"
expect "quorletfs-img check -r " "all leaks"
expect "quorletfs-img check --repair=l" "leaks"
expect "quorletfs-img check --re" "--repair="
expect "quorletfs-img info -" "--force-share --help --json --output= -U"
expect "quorletfs-img convert -" "--force --force-share --help -O -U -f -p -q"
expect "quorletfs-img map --a" "--all"
expect "quorletfs-img compare -" "--force-share --help -F -U -f -p -q -s"
expect "quorletfs-img compare -F " "quorlet raw"
expect "quorletfs-img measure -O q" "quorlet"
expect "quorletfs-img measure --s" "--size"
expect "quorletfs-img measure --size " ""
expect "quorletfs-img measure --o" "--output="
expect "quorletfs-img sparsify -" "--dry-run --force --help --json --output= --quiet -p -q"
expect "quorletfs-img sparsify --f" "--force"
expect "quorletfs-img info --o" "--output="
expect "quorletfs-img info --output=" "human json"
expect "quorletfs-img info --output=j" "json"
expect "quorletfs-img info vm." "vm.dat vm.idx vm.img"
expect "quorletfs-img convert vm.idx d" "dir"
expect "quorletfs-img ls -" "--all --force-share --help --json --output= --recursive -R -U -a -f -l"
expect "quorletfs-img ls -f " "quorlet raw"
expect "quorletfs-img cat -" "--force-share --help -U -f"
expect "quorletfs-img copy-out --" "--absolute-links --force --force-share --help --quiet"
expect "quorletfs-img copy-out vm.idx vm.dat 1:/ d" "dir"
expect "quorletfs-img frobnicate " ""
[ $failures -eq 0 ] || exit 1
echo "all completions as expected"
