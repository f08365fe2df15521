#!/bin/bash
# Builds quorletfs and runs every test: the full suite, the unit tests under
# AddressSanitizer/UndefinedBehaviorSanitizer and under ThreadSanitizer, the
# store fuzzer for FUZZ_SECONDS (default 60) and each filesystem reader's for
# FS_FUZZ_SECONDS (default 15), and one short round of each
# benchmark, so that bench/run and bench/workloads keep working (their figures
# are not checked).
# Tests that mount need /dev/fuse, and some need root (loop devices, tmpfs,
# mount(8)); where those are missing they are skipped and named with the
# reason. As root with /dev/fuse nothing may skip: a skip fails the run.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages "${BUILD_PACKAGES[@]}" libgtest-dev \
    libbenchmark-dev e2fsprogs fdisk fio groff-base clang libclang-rt-14-dev python3 dpkg-dev bash-completion systemd systemd-container \
    lintian man-db xfsprogs dosfstools mtools btrfs-progs lvm2
can_mount=false
if { : <>/dev/fuse; } 2>/dev/null; then can_mount=true; fi
everything_runs=false
if [ "$(id -u)" -eq 0 ] && $can_mount; then everything_runs=true; fi
$can_mount || echo "warning: cannot open /dev/fuse; the tests that mount are skipped" >&2
[ "$(id -u)" -eq 0 ] || echo "warning: not root; the tests that need root are skipped" >&2

status=0
run_step() {
    echo "== $1"
    shift
    "$@" || { echo "FAILED: $*"; status=1; }
}

# run_ctest DIR ARGS...: ctest in DIR; then names each skipped test with its
# reason (from ctest's log), and fails if any skipped where all must run.
run_ctest() {
    local dir=$1
    shift
    ctest --test-dir "$dir" "$@" | tee "$dir/ctest.out"
    local result=${PIPESTATUS[0]}
    if grep -q '(Skipped)' "$dir/ctest.out"; then
        echo "skipped, and why:"
        awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
             / Skipped$/ { getline reason; print "  " name ": " reason }
             /^skipped: / { print "  " name ": " substr($0, 10) }' "$dir/Testing/Temporary/LastTest.log"
        if $everything_runs; then
            echo "tests skipped although running as root with /dev/fuse"
            return 1
        fi
    fi
    return "$result"
}

build test -DQUORLET_WERROR=ON
run_step "full suite" run_ctest "$ROOT/build/test" -j "$JOBS" --output-on-failure

CXX=clang++ build asan -DQUORLET_WERROR=ON -DQUORLET_SANITIZE=address,undefined -DQUORLET_FUZZER=ON
run_step "unit and quorletfs-img tests, address and undefined-behaviour sanitizers" \
    run_ctest "$ROOT/build/asan" -L "unit|img" -j "$JOBS" --output-on-failure
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
run_step "store fuzzer, ${FUZZ_SECONDS:-60} s" \
    "$ROOT/build/asan/tests/store_fuzz" -max_total_time="${FUZZ_SECONDS:-60}" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$ROOT/build/asan/" \
    "$corpus" "$ROOT/tests/server/corpus"

# A shorter run for each reader of a filesystem or volume manager.
for fuzzer in "$ROOT"/build/asan/tests/*_fuzz; do
    name=$(basename "$fuzzer" _fuzz)
    [ "$name" = store ] && continue
    seeds=$(mktemp -d -p "$corpus")
    run_step "$name reader fuzzer, ${FS_FUZZ_SECONDS:-15} s" \
        "$fuzzer" -max_total_time="${FS_FUZZ_SECONDS:-15}" -max_len=65536 -print_final_stats=1 \
        -artifact_prefix="$ROOT/build/asan/$name-" "$seeds" "$ROOT/tests/img/fs/corpus/$name"
done

build tsan -DQUORLET_WERROR=ON -DQUORLET_SANITIZE=thread
run_step "unit tests, thread sanitizer" run_ctest "$ROOT/build/tsan" -L unit -j "$JOBS" --output-on-failure

if $can_mount; then
    run_step "benchmark, one short round" "$ROOT/bench/run" --quick --runtime 1 --ramp 0
else
    echo "== benchmark: skipped, it mounts and /dev/fuse cannot be opened"
fi
if $everything_runs; then
    run_step "workloads benchmark, one small round" "$ROOT/bench/workloads" --quick
else
    echo "== workloads benchmark: skipped, it needs root (loop devices, mount) and /dev/fuse"
fi

exit $status
