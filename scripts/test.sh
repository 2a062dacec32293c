#!/bin/sh
# The tests: installs what is missing, then
#   1. a plain Release build and every test (unit, system, checks),
#   2. an ASan+UBSan build running the unit tests and the daemon's system tests,
#   3. a clang build with the libFuzzer targets, each fuzzed for 60 s,
#   4. cross builds for s390x and armhf, tested under qemu-user ("cross").
# Every stage runs even when an earlier one failed; the summary at the end
# names each stage's result, and the exit status is non-zero if any failed.
# DIAG_JOBS bounds the parallelism (default: the cores, at most 4).
set -u
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)

# The cross stage's architectures (Debian names); DIAG_CROSS_ARCHES="" skips it.
DIAG_CROSS_ARCHES=${DIAG_CROSS_ARCHES-s390x armhf}
export DIAG_CROSS_ARCHES

./scripts/install-deps.sh || { echo "test: installing dependencies failed" >&2; exit 1; }

jobs=${DIAG_JOBS:-$(nproc)}
[ "$jobs" -gt 4 ] && [ -z "${DIAG_JOBS:-}" ] && jobs=4
logs=$root/build-logs
rm -rf "$logs"
mkdir -p "$logs"
summary=$logs/summary
: >"$summary"
failed=0

# run_logged LOG CMD...: runs CMD with its output on the terminal and in a log.
# (sh has no local variables: the helpers keep to names of their own.)
run_logged() {
    log_name=$1; shift
    { "$@"; echo $? >"$logs/$log_name.rc"; } 2>&1 | tee "$logs/$log_name.log"
    return "$(cat "$logs/$log_name.rc")"
}

configure_and_build() {
    build_dir=$1; shift
    cmake -S . -B "$build_dir" -G Ninja "$@" && cmake --build "$build_dir" -j "$jobs"
}

# stage NAME BUILD_DIR CTEST_ARGS -- CMAKE_ARGS...: configure, build, ctest.
stage() {
    name=$1 dir=$2 ctest_args=$3; shift 4
    echo
    echo "==== $name: configure and build ($dir)"
    start=$(date +%s)
    if ! run_logged "$name-build" configure_and_build "$dir" "$@"; then
        result="FAILED (build)"
    else
        echo "==== $name: ctest $ctest_args"
        # shellcheck disable=SC2086
        if run_logged "$name-ctest" ctest --test-dir "$dir" --output-on-failure -j "$jobs" $ctest_args; then
            result="ok"
        else
            result="FAILED (tests)"
        fi
    fi
    [ "$result" = ok ] || failed=1
    line=$(grep -E "tests passed|No tests were found" "$logs/$name-ctest.log" 2>/dev/null | tail -1)
    printf '%-10s %-16s %5ss  %s\n' "$name" "$result" "$(($(date +%s) - start))" "$line" >>"$summary"
}

stage release build "--no-tests=error" -- \
    -DCMAKE_BUILD_TYPE=Release

# A stack object a source still points to after its scope ended shows up as
# stack-use-after-return; UBSan (built without recovery) stops at its first report.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS UBSAN_OPTIONS
# The unit tests, and the daemon's system tests against its sanitized build.
stage sanitize build-asan "-L unit|sanitized --no-tests=error" -- \
    -DCMAKE_BUILD_TYPE=Debug -DDIAG_SANITIZE=ON -DDIAG_BENCH=OFF

# No fuzz target yet is not a failure: the stage then only proves the clang build.
stage fuzz build-fuzz "-L fuzz --no-tests=ignore" -- \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DDIAG_FUZZ=ON -DDIAG_BENCH=OFF

# Cross builds: a 64-bit big-endian and a 32-bit CPU, with the bundled bus.
# Under qemu-user (the toolchain file's emulator) they run the unit tests,
# the build checks and the tests labelled "emulated", which replay the bus
# vectors with that CPU's broker, CLI and drivers. One summary line for all.
cross_stage() {
    [ -n "$DIAG_CROSS_ARCHES" ] || return 0
    cross_start=$(date +%s)
    cross_result=ok
    cross_counts=""
    for arch in $DIAG_CROSS_ARCHES; do
        echo
        echo "==== cross: $arch: configure and build (build-$arch)"
        if ! run_logged "cross-$arch-build" configure_and_build "build-$arch" \
            -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$arch.cmake" \
            -DCMAKE_BUILD_TYPE=Release -DDIAG_BUS=bundled -DDIAG_BENCH=OFF; then
            cross_result="FAILED (build)"
            cross_counts="$cross_counts $arch: build failed;"
            continue
        fi
        echo "==== cross: $arch: ctest -L 'unit|check|emulated'"
        if ! run_logged "cross-$arch-ctest" ctest --test-dir "build-$arch" --output-on-failure \
            -j "$jobs" -L 'unit|check|emulated' --no-tests=error; then
            [ "$cross_result" != ok ] || cross_result="FAILED (tests)"
        fi
        cross_line=$(grep -E "tests passed" "$logs/cross-$arch-ctest.log" | tail -1)
        cross_counts="$cross_counts $arch: $cross_line;"
    done
    [ "$cross_result" = ok ] || failed=1
    printf '%-10s %-16s %5ss %s\n' cross "$cross_result" "$(($(date +%s) - cross_start))" \
        "${cross_counts%;}" >>"$summary"
}
cross_stage

echo
echo "==== summary (logs in $logs)"
cat "$summary"
if [ "$failed" -ne 0 ]; then
    echo "test: FAILED"
    exit 1
fi
echo "test: all stages passed"
