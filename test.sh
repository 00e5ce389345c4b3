#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest. With
# TESSEL_SANITIZE=1 it also runs the tests under AddressSanitizer+UBSan and the
# concurrency tests under ThreadSanitizer, each in a tree of its own.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/common.sh

tessel_ensure_packages
jobs=${TESSEL_JOBS:-$(nproc)}

tessel_build build
ctest --test-dir build --output-on-failure -j "$jobs"

if [ "${TESSEL_SANITIZE:-0}" = "1" ]; then
  tessel_build build-asan -DTESSEL_SANITIZER=address
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"

  tessel_build build-tsan -DTESSEL_SANITIZER=thread -DTESSEL_ONLY_CONCURRENCY_TESTS=ON
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency
fi
