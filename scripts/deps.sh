#!/usr/bin/env bash
# Installs (as root) or names (otherwise) the Debian 12 packages that the
# build and the tests need, then cross-builds the static OpenSSL of the
# Windows builds (scripts/openssl-mingw.sh) for each mingw-w64 toolchain.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

packages=(
  cmake g++ make pkg-config git dpkg-dev perl patch
  libssl-dev openssl
  libasio-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  wine wine64 wine32:i386
  clang libfuzzer-14-dev
  python3 python3-pytest python3-pytest-timeout python3-pytest-xdist python3-pytest-rerunfailures
  libcpp-httplib-dev nlohmann-json3-dev
  swaks curl dovecot-pop3d dovecot-imapd postfix
  mutt python3-aiosmtpd
  strace
)
[ "$#" -gt 0 ] && packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
build_openssl() {
  # The Windows builds' cpp-httplib, from the same source package.
  if command -v i686-w64-mingw32-gcc-posix >/dev/null || command -v x86_64-w64-mingw32-gcc-posix >/dev/null; then
    "$here/httplib-source.sh"
  fi
  local triple
  for triple in x86_64-w64-mingw32 i686-w64-mingw32; do
    if command -v "$triple-gcc-posix" >/dev/null; then
      "$here/openssl-mingw.sh" "$triple"
    fi
  done
}

if [ "${#missing[@]}" -eq 0 ]; then
  build_openssl
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The tests start private Postfix and Dovecot instances of their own: the
  # machine's mail system stays unconfigured, and no service is started by
  # the installation.
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  blocker=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    blocker=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' >"$blocker"
    chmod +x "$blocker"
    trap 'rm -f "$blocker"' EXIT
  fi
  # wine32 (the 32-bit build's tests) comes from the i386 architecture.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "Missing packages. Install them with:" >&2
  dpkg --print-foreign-architectures | grep -qx i386 ||
    echo "  sudo dpkg --add-architecture i386 && sudo apt-get update" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi

build_openssl
