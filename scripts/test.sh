#!/usr/bin/env bash
# The whole test suite as CI runs it: installs what is missing, configures,
# builds and runs every test. Exits non-zero on any failure.
#   BUILD_DIR   build folder (default: build, or build-<sanitizers>)
#   TQ_SANITIZE address,undefined | thread  (a sanitizer build in its own folder)
#   TQ_LABELS   CTest label regex to run only some tests (e.g. unit)
#   JOBS        parallel builds and tests (default: number of cores)
# Further arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

JOBS=${JOBS:-$(nproc)}
BUILD_DIR=${BUILD_DIR:-build${TQ_SANITIZE:+-${TQ_SANITIZE//,/-}}}

# Any sanitizer report fails the test that caused it; leaks count as faults.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:exitcode=66:suppressions=$PWD/tests/tsan.supp}

# Sanitizer builds compile at -O1 with assertions on: quicker to build, and
# still fast enough to run the tests.
opt=()
[ -n "${TQ_SANITIZE:-}" ] && opt=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g")
cmake -S . -B "$BUILD_DIR" -G Ninja -DTQ_SANITIZE="${TQ_SANITIZE:-}" "${opt[@]}" >/dev/null
# Only the unit runners when only unit tests run.
targets=()
if [ "${TQ_LABELS:-}" = unit ]; then
  mapfile -t targets < <(ninja -C "$BUILD_DIR" -t targets all | sed -n 's/^\(unit_[a-z]*\): phony$/\1/p')
fi
cmake --build "$BUILD_DIR" -j "$JOBS" ${targets[@]:+--target "${targets[@]}"}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600 ${TQ_LABELS:+-L "$TQ_LABELS"} "$@"
