#!/usr/bin/env bash
# Runs bench/smtp_port_defences.py (silent clients, crowds from one
# address, the descriptor limit). Arguments go to smtp_port_defences.py.
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/smtp_port_defences.py "$@"
