#!/usr/bin/env bash
# Runs bench/smtp_tls_bench.py (pmsmtp with and without STARTTLS: messages
# per second, the handshake, idle memory) under the lock that the end-to-end
# tests of pmsmtp take, since only one pmsmtp may run on the machine.
# Arguments go to smtp_tls_bench.py; the build folder defaults to build/linux
# (configured with -DPM_BUILD_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
exec flock /tmp/pelmora-e2e.lock /usr/bin/python3 bench/smtp_tls_bench.py "$@"
