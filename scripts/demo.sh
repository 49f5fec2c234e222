#!/usr/bin/env bash
# The main job: builds the Linux programs and the reference host kit, lays out
# a demo installation under demo/ and runs the SMTP server from it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc 2>/dev/null || echo 2)"
echo
echo "Built into build/linux. The demo installation and the server start"
echo "follow once the host kit and pmsmtp exist."
