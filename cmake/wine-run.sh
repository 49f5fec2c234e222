#!/bin/sh
# Runs a Windows program under Wine with a private, quiet prefix.
# PM_WINEPREFIX names the prefix (the test script makes one per run).
: "${PM_WINEPREFIX:=${HOME:-/tmp}/.cache/pelmora-wine}"
export WINEPREFIX="$PM_WINEPREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"
