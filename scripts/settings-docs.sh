#!/bin/sh
# Prints docs/settings.md and packaging/pelmora.ini.example again from the
# table of settings (hostkit/pmctl/settings_table.cpp), with the Linux build's
# pm_settings_docs. Run after changing the table; settings_table_test fails
# until the files match it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PM_BUILD_DIR:-$root/build/linux}
cmake --build "$build" --target pm_settings_docs >/dev/null
tool=$build/hostkit/pmctl/pm_settings_docs
"$tool" markdown "$root/docs/settings.md"
"$tool" ini "$root/packaging/pelmora.ini.example"
echo "printed docs/settings.md and packaging/pelmora.ini.example"
