#!/usr/bin/env bash
# Speed and memory of pmsmtp's mail-to-fax road beside an aiosmtpd server
# that does the same work in Python and Postfix's smtp-sink (see
# bench/smtp_road_bench.py for what is measured and how).
#
# Usage: bench/smtp_road_bench.sh [build-dir] [options of smtp_road_bench.py]
#   build-dir is the Linux build with pmsmtp and the host kit (default
#   build/linux). Needs the Debian packages python3-aiosmtpd and, for the
#   smtp-sink rows, postfix (installed with debconf "No configuration" so
#   that no mail service starts).
#
# Only one pmsmtp may run on a machine: the run takes the lock that the
# end-to-end tests take, so it waits while they run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
[ "$#" -gt 0 ] && shift
[ -x "$build/smtpserver/pmsmtp" ] || { echo "no $build/smtpserver/pmsmtp: build $build first" >&2; exit 1; }
/usr/bin/python3 -c "import aiosmtpd" 2>/dev/null || { echo "python3-aiosmtpd is not installed" >&2; exit 1; }
exec flock /tmp/pelmora-e2e.lock /usr/bin/python3 bench/smtp_road_bench.py --build "$build" "$@"
