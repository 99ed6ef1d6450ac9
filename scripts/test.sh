#!/usr/bin/env bash
# The whole test suite as CI runs it: installs what is missing, configures,
# builds and runs every test. Exits non-zero on any failure.
#   BUILD_DIR   build folder (default: build)
#   TQ_SANITIZE address,undefined | thread  (a sanitizer build in its own folder)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build${TQ_SANITIZE:+-${TQ_SANITIZE//,/-}}}
cmake -S . -B "$BUILD_DIR" -G Ninja -DTQ_SANITIZE="${TQ_SANITIZE:-}" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 600 "$@"
