#!/usr/bin/env bash
# Runs bench/smtp_disconnect_bench.py (the longest NOOP round trip of one
# client while 60 stores finish, their clients closing at once or waiting)
# under the lock that the end-to-end tests of pmsmtp take, since only one
# pmsmtp may run on the machine. Arguments go to smtp_disconnect_bench.py.
set -euo pipefail
cd "$(dirname "$0")/.."
exec flock /tmp/pm-e2e-suite.lock /usr/bin/python3 bench/smtp_disconnect_bench.py "$@"
