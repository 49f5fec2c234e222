#!/usr/bin/env bash
# The main job: builds the Linux programs and the reference host kit, lays out
# a demo installation under demo/ and runs the SMTP server from it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc 2>/dev/null || echo 2)"

build=$root/build/linux
if [ ! -x "$build/smtpserver/pmsmtp" ] || [ ! -f "$build/kit/pmf32.dll" ]; then
  echo "Built into build/linux; pmsmtp or the host kit is not built yet." >&2
  exit 1
fi

echo
/usr/bin/python3 tests/e2e/installation.py --build "$build" --dest "$root/demo" --language English --replace
cp "$build/kit/pmctl" "$root/demo/app/pmctl"

# The environment the installation's programs run with: its own registry
# files. Libraries loaded by bare name are found beside the programs.
export PM_REGISTRY_HKCU="$root/demo/registry/hkcu.reg"
export PM_REGISTRY_HKLM="$root/demo/registry/hklm.reg"

if "$root/demo/app/pmctl" status >/dev/null 2>&1 &&
   [ "$("$root/demo/app/pmctl" status | sed -n 's/^ServerActive = //p')" = 1 ]; then
  echo "A pmsmtp runs already (only one copy may run); stop it with: demo/app/pmctl quit" >&2
  exit 1
fi

cat <<EOF

Starting pmsmtp from demo/app. Its logs:
  full log:      demo/data/logs/pmsmtpserver.log
  readable log:  demo/data/logs/pmserver.txt (also served live on the readable log port above)
Stop it with Ctrl+C, or from another terminal, as the fax application would:
  demo/app/pmctl quit        (also: stop, run, reconfigure, ping, status)

EOF
exec "$root/demo/app/pmsmtp"
