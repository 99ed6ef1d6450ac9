#!/usr/bin/env bash
# What CI runs, stage by stage, each in its own build folder:
#   normal  RelWithDebInfo build, the whole suite (unit, e2e, interop)
#   fuzz    clang libFuzzer build, every fuzz target for TQ_FUZZ_SECONDS
#   asan    ASan+UBSan build, the unit tests
#   tsan    TSan build, the unit tests (.ci/run names it)
# CI_STAGES picks stages (default "normal fuzz asan"); JOBS the parallelism;
# CI_BUILD_DIR the folder of the normal stage (default build).
# Prints the wall time of every stage; exits non-zero at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

STAGES=${CI_STAGES:-normal fuzz asan}
export JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${TQ_FUZZ_SECONDS:-20}
times=()

stage_normal() { BUILD_DIR=${CI_BUILD_DIR:-build} bash scripts/test.sh; }
stage_asan() { BUILD_DIR=build-asan TQ_SANITIZE=address,undefined TQ_LABELS=unit bash scripts/test.sh; }
stage_tsan() { BUILD_DIR=build-tsan TQ_SANITIZE=thread TQ_LABELS=unit bash scripts/test.sh; }
stage_fuzz() {
  bash scripts/install-deps.sh
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTQ_FUZZ=ON \
    -DTQ_FUZZ_SECONDS="$FUZZ_SECONDS" >/dev/null
  cmake --build build-fuzz -j "$JOBS"
  ctest --test-dir build-fuzz -L fuzz --output-on-failure -j "$JOBS"
}

for s in $STAGES; do
  declare -F "stage_$s" >/dev/null || { echo "unknown stage: $s" >&2; exit 2; }
  start=$(date +%s)
  echo "=== stage $s"
  "stage_$s"
  times+=("$s $(( $(date +%s) - start ))s")
done
echo "=== stage times: ${times[*]}"
