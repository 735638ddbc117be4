#!/usr/bin/env bash
# Runs one libFuzzer target for a fixed time.
#
#   scripts/fuzz.sh FUZZER SEED_CORPUS WORK_DIR SECONDS
#
# SECONDS is replaced by KELPA_FUZZ_SECONDS when that is set. New inputs go to
# WORK_DIR/corpus (the seed corpus is only read), a finding to WORK_DIR/findings;
# the exit status is libFuzzer's (non-zero on a finding). The last lines name the
# executions run.
set -euo pipefail
fuzzer=$1
seeds=$2
work=$3
seconds=${KELPA_FUZZ_SECONDS:-$4}

mkdir -p "$work/corpus" "$work/findings"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/findings/" "$work/corpus" "$seeds"
