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
# through the private sources list of scripts/openssl-mingw.sh.
set -euo pipefail

cache=${PM_DEPS_CACHE:-${HOME:-/root}/.cache/pelmora-deps}
mkdir -p "$cache"
link="$cache/cpp-httplib"
exec 9>"$cache/.lock-cpp-httplib"
flock 9
[ -f "$link/.complete" ] && exit 0

apt_dir="$cache/apt"
mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
cat >"$apt_dir/sources.sources" <<'LIST'
Types: deb deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
LIST
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.sources"
  -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State=$apt_dir/state"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=root"
)
apt-get "${apt_opts[@]}" -qq update
# The version the Linux build links, else the newest that downloads.
wanted=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev 2>/dev/null || true)
versions=$( { [ -n "$wanted" ] && echo "$wanted"; apt-cache "${apt_opts[@]}" showsrc cpp-httplib |
  sed -n 's/^Version: //p' | sort -u -r -V; } )
src="$cache/src-cpp-httplib"
rm -rf "$src"
mkdir -p "$src"
version=""
for v in $versions; do
  if (cd "$src" && apt-get "${apt_opts[@]}" -qq source --download-only "cpp-httplib=$v" >/dev/null 2>&1); then
    version=$v
    break
  fi
done
[ -n "$version" ] || { echo "httplib-source.sh: no cpp-httplib source could be fetched" >&2; exit 1; }
(cd "$src" && dpkg-source -x --no-check ./cpp-httplib_*.dsc tree >/dev/null)
out="$cache/cpp-httplib-$version"
rm -rf "$out"
mkdir -p "$out"
cp "$src/tree/httplib.h" "$src/tree/LICENSE" "$out/"
touch "$out/.complete"
ln -sfn "$out" "$link"
rm -rf "$src"
echo "httplib-source.sh: cpp-httplib $version in $link"
