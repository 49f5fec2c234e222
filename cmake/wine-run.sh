#!/bin/sh
# Runs a Windows program under Wine with a private, quiet prefix.
#
#   wine-run.sh PROGRAM.exe [ARGS...]   run a program (32- or 64-bit)
#   wine-run.sh --64 TOOL [ARGS...]     run one of Wine's own tools as 64-bit
#   wine-run.sh --make-prefix           only make the prefix
#
# PM_WINEPREFIX names the prefix (default ~/.cache/pelmora-wine; the test
# script makes a fresh one per run). A missing prefix is made first, under a
# lock, so that parallel test programs on a fresh machine make it once.
# Debian's Wine makes a 64-bit prefix that runs 32-bit programs as well
# (WoW64, like a 64-bit Windows); a 32-bit program there sees the 32-bit
# registry view (HKLM\Software\WOW6432Node).
set -eu
: "${PM_WINEPREFIX:=${HOME:-/tmp}/.cache/pelmora-wine}"
export WINEPREFIX="$PM_WINEPREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

# The prefix's settings for programs without a display:
# - Graphics=null lets a GUI-subsystem program create its (hidden) windows
#   where there is no X server;
# - ShowCrashDialog=0 keeps a crashing program from hanging in winedbg's
#   dialog: it ends, and its runner sees that it did not finish.
settings() {
  cat <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Drivers]
"Graphics"="null"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000
REG
}

make_prefix() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.pm-prefix-ready" ]; then
      wineboot --init >/dev/null 2>&1 || true
      reg_file="$WINEPREFIX/drive_c/pm-settings.reg"
      settings >"$reg_file"
      wine regedit /S 'C:\pm-settings.reg' >/dev/null 2>&1
      rm -f "$reg_file"
      wineserver -w
      touch "$WINEPREFIX/.pm-prefix-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
}

[ -f "$WINEPREFIX/.pm-prefix-ready" ] || make_prefix
case "${1:-}" in
  --make-prefix)
    exit 0
    ;;
  --64)
    # Wine's tools are started 32-bit here, and a 32-bit taskkill does not
    # see 64-bit processes under Wine (on Windows it would).
    shift
    exec /usr/lib/wine/wine64 "$@"
    ;;
esac
exec wine "$@"
