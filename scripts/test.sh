#!/usr/bin/env bash
# Builds everything and runs every test: unit tests natively, under the
# sanitizers and, for the Windows build, under Wine; then the end-to-end tests
# against the real programs of both builds.
# Debian's python3 is used on purpose: pytest comes from its packages.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
# Wine gives Unix file names the locale's character set: in the "C" locale
# (no LANG, as on a bare machine) a Windows program cannot create a file with
# a non-ASCII name.
[ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LC_ALL=C.UTF-8
export PM_WINEPREFIX="${PM_WINEPREFIX:-$root/build/wineprefix}"

step() { printf '\n=== %s\n' "$*"; }

presets=(linux asan windows windows32)
for preset in "${presets[@]}"; do
  step "configure and build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

# One fresh prefix per run, made after the packages are installed (a prefix
# in use while wine32 is installed breaks). Debian's Wine makes a 64-bit
# prefix that runs the 32-bit build too, as a 64-bit Windows does.
step "Wine prefix: $PM_WINEPREFIX"
rm -rf "$PM_WINEPREFIX" "$PM_WINEPREFIX.lock"
cmake/wine-run.sh --make-prefix

failed=0
for preset in "${presets[@]}"; do
  step "unit tests: $preset"
  ctest --preset "$preset" || failed=1
done

# ThreadSanitizer over the unit tests: the stores and login checks run on
# workers (smtpserver/THREADS.md), and the tests run them on real threads.
# Then pmsmtp of that build under load (logins, breaks in the data, a
# re-read, stops and a quit): a program of it ends with status 66 after any
# report, which the tests see.
step "ThreadSanitizer: build, unit tests and pmsmtp under load (tsan)"
if cmake --preset tsan >/dev/null && cmake --build --preset tsan -j "$jobs"; then
  ctest --preset tsan || failed=1
  tsan_tmp=$(mktemp -d /tmp/pm-e2e.XXXXXX)
  if PM_BUILD_DIR="$root/build/tsan" TSAN_OPTIONS=halt_on_error=0 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
      --timeout=600 --basetemp="$tsan_tmp" -k linux tests/e2e/test_pmsmtp_load.py tests/e2e/test_pmsmtp_drain.py; then
    rm -rf "$tsan_tmp"
  else
    failed=1
  fi
else
  failed=1
fi

# The fuzz targets, a few seconds each, when clang is there: they build, and
# the seed corpus and what they find quickly break no invariant.
if command -v clang++ >/dev/null 2>&1; then
  step "fuzz targets, ${PM_FUZZ_SECONDS:-5} s each"
  scripts/fuzz.sh "${PM_FUZZ_SECONDS:-5}" || failed=1
fi

# The end-to-end suite runs against every build its targets name
# (tests/e2e/installation.py TARGETS):
#   PM_BUILD_DIR        the Linux build (build/linux)
#   PM_WIN_BUILD_DIR    the Windows build, by default build/windows32: the
#                       32-bit build a release ships, under 32-bit Wine
#   PM_WIN64_BUILD_DIR  the x86-64 build, only when set (by hand)
# Run one file against one Windows build by hand, for instance:
#   PM_WIN_BUILD_DIR=build/windows32 python3 -m pytest tests/e2e/test_x.py
if compgen -G "tests/e2e/test_*.py" >/dev/null; then
  step "end-to-end tests"
  set +e
  # The x86-64 build is built and unit-tested above; its end-to-end run
  # (PM_WIN64_BUILD_DIR) would add half again to a suite that must stay well
  # inside CI's time on a 2-core machine.
  # Each test's installation is a copy of the programs: a whole run leaves
  # about 30 GB in its test folders. pytest's default keeps the last three
  # runs in /tmp, which fills a CI machine's disk on the third, so the
  # folders of a run go in a folder of its own (a short path, as the
  # Windows programs under Wine need), removed when the run passed; a failed
  # run's stays until the next run starts.
  rm -rf /tmp/pm-e2e.*
  e2e_tmp=$(mktemp -d /tmp/pm-e2e.XXXXXX)
  PM_BUILD_DIR="$root/build/linux" PM_WIN_BUILD_DIR="$root/build/windows32" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider --timeout=600 --durations=25 --basetemp="$e2e_tmp" tests/e2e
  rc=$?
  set -e
  # 5: no test collected, which is not a failure of the suite.
  if [ "$rc" -eq 0 ] || [ "$rc" -eq 5 ]; then
    rm -rf "$e2e_tmp"
  else
    failed=1
  fi
fi

WINEPREFIX="$PM_WINEPREFIX" wineserver -k 2>/dev/null || true
if [ "$failed" -ne 0 ]; then
  step "FAILED"
  exit 1
fi
step "all tests passed"
