#!/usr/bin/env bash
# Installs what is missing, builds, and runs the deliverable programs.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/common.sh

tessel_ensure_packages
tessel_build build

# The simulated machine has two GPUs unless the caller chooses otherwise.
export SIM_GPU_COUNT=${SIM_GPU_COUNT:-2}
status=0
for program in clock_converter_test devcomm_registry_test profiler_test; do
  path=$(find build/programs -type f -name "$program" -perm -u+x | head -n 1)
  [ -n "$path" ] || continue
  echo "=== $program (SIM_GPU_COUNT=$SIM_GPU_COUNT)"
  "$path" || status=1
done

# One trace of simulated GPU work taken through the public interface, for a trace viewer.
e2e=$(find build/tests -type f -name libtessel_e2e_test -perm -u+x | head -n 1)
if [ -n "$e2e" ]; then
  sample="$PWD/build/sample_trace.json"
  rm -f "$sample"
  if TESSEL_SAMPLE_TRACE="$sample" "$e2e" \
      --gtest_filter=EndToEnd.SynchronousTraceReturnedInMemoryAndSaved >build/sample_trace.log 2>&1 &&
      [ -s "$sample" ]; then
    echo "=== sample trace: $sample"
  else
    echo "=== no sample trace (see build/sample_trace.log)"
    status=1
  fi
fi
exit $status
