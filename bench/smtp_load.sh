#!/usr/bin/env bash
# Runs bench/smtp_load.py (pmsmtp beside smtp-sink, throughput and idle
# memory). Arguments go to smtp_load.py; the build folder defaults to
# build/linux (configured with -DPM_BUILD_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/smtp_load.py "$@"
