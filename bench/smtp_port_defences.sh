#!/usr/bin/env bash
# Runs bench/smtp_port_defences.py (silent clients, crowds from one
# address, the descriptor limit) under the lock that the end-to-end tests of
# pmsmtp take, since only one pmsmtp may run on the machine. Arguments go to
# smtp_port_defences.py.
set -euo pipefail
cd "$(dirname "$0")/.."
exec flock /tmp/pelmora-e2e.lock /usr/bin/python3 bench/smtp_port_defences.py "$@"
