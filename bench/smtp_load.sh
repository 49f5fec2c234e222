#!/usr/bin/env bash
# Runs bench/smtp_load.py (pmsmtp beside smtp-sink, throughput and idle
# memory) under the lock that the end-to-end tests of pmsmtp take, since only
# one pmsmtp may run on the machine. Arguments go to smtp_load.py; the build
# folder defaults to build/linux (configured with -DPM_BUILD_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
exec flock /tmp/pelmora-e2e.lock /usr/bin/python3 bench/smtp_load.py "$@"
