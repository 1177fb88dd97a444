#!/usr/bin/env bash
# One bounded run of a fuzz target, as the tests make it:
#   short_run.sh <target binary> <scratch corpus folder> <seed folder> [libFuzzer options...]
# The scratch folder starts empty each time, so that with a fixed seed and
# number of runs every run tries the same inputs; the seeds are only read.
set -euo pipefail
target=$1 scratch=$2 seeds=$3
shift 3
rm -rf "$scratch"
mkdir -p "$scratch"
exec "$target" "$@" "$scratch" "$seeds"
