#!/usr/bin/env bash
# Cross-builds a static OpenSSL for one mingw-w64 toolchain from Debian's own
# source package, the same release the Linux build links.
#
#   scripts/openssl-mingw.sh x86_64-w64-mingw32|i686-w64-mingw32
#
# The result is cached outside the clone, in
#   ${PM_DEPS_CACHE:-$HOME/.cache/pelmora-deps}/openssl-<triple>
# (a link to a folder named after the source version and the compiler), so
# that every clone and CI on this machine reuse it and a fresh machine builds
# it once. The source comes through a private sources list with private apt
# state and cache folders: nothing under /etc/apt changes.
set -euo pipefail
source "$(dirname "$0")/debian-source.sh"

triple=${1:?usage: openssl-mingw.sh x86_64-w64-mingw32|i686-w64-mingw32}
case "$triple" in
  x86_64-w64-mingw32) target=mingw64 ;;
  i686-w64-mingw32) target=mingw ;;
  *) echo "openssl-mingw.sh: unknown toolchain $triple" >&2; exit 2 ;;
esac
cc="$triple-gcc-posix"
command -v "$cc" >/dev/null || { echo "openssl-mingw.sh: $cc is not installed" >&2; exit 1; }

# Raise when the build options below change, so that old caches are rebuilt.
recipe=3

cache=${PM_DEPS_CACHE:-${HOME:-/root}/.cache/pelmora-deps}
mkdir -p "$cache"
link="$cache/openssl-$triple"
# Two clones running this at once build once.
exec 9>"$cache/.lock-$triple"
flock 9

if [ -f "$link/.complete" ] && [[ "$(readlink "$link")" == *-r$recipe ]]; then
  exit 0
fi

echo "openssl-mingw.sh: reading the source index"
src="$cache/src-$triple"
debian_source openssl "$src"
version=$debian_source_version
echo "openssl-mingw.sh: OpenSSL $version for $triple"
# Debian's pic.patch makes the 32-bit x86 assembly position-independent in
# the ELF way, which a COFF object cannot represent: take it back out.
if [ -f "$src/tree/debian/patches/pic.patch" ]; then
  (cd "$src/tree" && patch -s -R -p1 <debian/patches/pic.patch)
fi

compiler=$("$cc" -dumpfullversion 2>/dev/null || "$cc" -dumpversion)
prefix="$cache/openssl-${version//[:~+]/_}-$triple-gcc$compiler-r$recipe"
rm -rf "$prefix"
build="$src/tree"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 6 ] || jobs=6
log="$cache/openssl-$triple.log"
if ! (
  cd "$build"
  # Static, without the engines, modules and legacy ciphers the gateway
  # never loads.
  CC="$cc" AR="$triple-ar" RANLIB="$triple-ranlib" RC="$triple-windres" \
    ./Configure "$target" no-shared no-module no-engine no-tests \
    no-legacy --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl"
  make -s -j "$jobs" build_libs
  make -s install_dev
) >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "openssl-mingw.sh: the build failed; the whole log is in $log" >&2
  exit 1
fi
touch "$prefix/.complete"
ln -sfn "$prefix" "$link.new"
mv -T "$link.new" "$link"
rm -rf "$src"
echo "openssl-mingw.sh: installed in $prefix"
