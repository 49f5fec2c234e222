#!/usr/bin/env bash
# Unpacks the single header of cpp-httplib from Debian's own source package
# (the release of libcpp-httplib-dev, its patches applied) for the Windows
# builds: Debian's -dev package holds only the declarations, its code lies in
# libcpp-httplib.so, which no mingw toolchain can link.
#
#   scripts/httplib-source.sh
#
# The header goes to ${PM_DEPS_CACHE:-$HOME/.cache/pelmora-deps}/cpp-httplib
# (a link to a folder named after the source version). The source comes
# through the private sources list of scripts/debian-source.sh.
set -euo pipefail
source "$(dirname "$0")/debian-source.sh"

cache=${PM_DEPS_CACHE:-${HOME:-/root}/.cache/pelmora-deps}
mkdir -p "$cache"
link="$cache/cpp-httplib"
exec 9>"$cache/.lock-cpp-httplib"
flock 9
[ -f "$link/.complete" ] && exit 0

# The version the Linux build links, else the newest that downloads.
wanted=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev 2>/dev/null || true)
src="$cache/src-cpp-httplib"
debian_source cpp-httplib "$src" "$wanted"
version=$debian_source_version
out="$cache/cpp-httplib-$version"
rm -rf "$out"
mkdir -p "$out"
cp "$src/tree/httplib.h" "$src/tree/LICENSE" "$out/"
touch "$out/.complete"
ln -sfn "$out" "$link"
rm -rf "$src"
echo "httplib-source.sh: cpp-httplib $version in $link"
