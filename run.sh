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
exit $status
