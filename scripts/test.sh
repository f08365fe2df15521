#!/bin/bash
# Builds quorletfs and runs every test: the full suite (it mounts, so it
# needs /dev/fuse, and root for loop devices and tmpfs), the unit tests under
# AddressSanitizer/UndefinedBehaviorSanitizer and under ThreadSanitizer, the
# store fuzzer for FUZZ_SECONDS (default 60), and one short round of the
# benchmark, so that bench/run keeps working (its figures are not checked).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages libfuse-dev fuse cmake g++ pkg-config libgtest-dev libbenchmark-dev e2fsprogs fio groff-base \
    clang libclang-rt-14-dev python3
[ -e /dev/fuse ] || echo "warning: /dev/fuse is missing; the tests that mount will fail" >&2

status=0
run_step() {
    echo "== $1"
    shift
    "$@" || { echo "FAILED: $*"; status=1; }
}

build test -DQUORLET_WERROR=ON
run_step "full suite" ctest --test-dir "$ROOT/build/test" -j "$JOBS" --output-on-failure

CXX=clang++ build asan -DQUORLET_WERROR=ON -DQUORLET_SANITIZE=address,undefined -DQUORLET_FUZZER=ON
run_step "unit and quorletfs-img tests, address and undefined-behaviour sanitizers" \
    ctest --test-dir "$ROOT/build/asan" -L "unit|img" -j "$JOBS" --output-on-failure
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
run_step "store fuzzer, ${FUZZ_SECONDS:-60} s" \
    "$ROOT/build/asan/tests/store_fuzz" -max_total_time="${FUZZ_SECONDS:-60}" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$ROOT/build/asan/" \
    "$corpus" "$ROOT/tests/corpus"

build tsan -DQUORLET_WERROR=ON -DQUORLET_SANITIZE=thread
run_step "unit tests, thread sanitizer" ctest --test-dir "$ROOT/build/tsan" -L unit -j "$JOBS" --output-on-failure

run_step "benchmark, one short round" "$ROOT/bench/run" --quick --runtime 1 --ramp 0

exit $status
