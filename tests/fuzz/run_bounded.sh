#!/usr/bin/env bash
# A bounded fuzz run from the seed corpus: fixed executions and mutation
# seed. New inputs go to a scratch directory, emptied first, so the run
# repeats and the corpus in the repository is only read.
# Usage: run_bounded.sh HARNESS SCRATCH_DIR SEED_DIR RUNS
set -euo pipefail
harness=$1 scratch=$2 seeds=$3 runs=$4
rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"
exec "$harness" -runs="$runs" -seed=1 -max_len=4096 -timeout=60 -rss_limit_mb=2048 \
    -print_final_stats=1 "$scratch" "$seeds"
