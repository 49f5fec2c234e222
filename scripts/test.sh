#!/usr/bin/env bash
# Builds everything and runs every test: unit tests natively, under the
# sanitizers and, for the Windows builds, under Wine; then the end-to-end tests
# against the real programs of the builds, in parallel. Prints the time of
# each step, and a table of them at the end.
# Debian's python3 is used on purpose: pytest and pytest-xdist come from its
# packages.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

started=$SECONDS
step_name=""
step_started=$SECONDS
timings=()
end_step() {
  if [ -n "$step_name" ]; then
    local took=$((SECONDS - step_started))
    timings+=("$(printf '%5d s  %s' "$took" "$step_name")")
    printf '=== %s: %d s\n' "$step_name" "$took"
  fi
}
step() {
  end_step
  step_name="$*"
  step_started=$SECONDS
  printf '\n=== %s\n' "$*"
}

step "packages"
scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
# Wine gives Unix file names the locale's character set: in the "C" locale
# (no LANG, as on a bare machine) a Windows program cannot create a file with
# a non-ASCII name.
[ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LC_ALL=C.UTF-8
export PM_WINEPREFIX="${PM_WINEPREFIX:-$root/build/wineprefix}"
# A compiler cache, where there is one, makes a second run's builds short.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
  export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
fi

presets=(linux asan windows windows32)
for preset in "${presets[@]}"; do
  step "configure and build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

# One fresh prefix per run, made after the packages are installed (a prefix
# in use while wine32 is installed breaks). Debian's Wine makes a 64-bit
# prefix that runs the 32-bit build too, as a 64-bit Windows does. The unit
# tests run in it; each end-to-end test process runs in a copy of its own.
step "Wine prefix: $PM_WINEPREFIX"
WINEPREFIX="$PM_WINEPREFIX" wineserver -k 2>/dev/null || true
rm -rf "$PM_WINEPREFIX" "$PM_WINEPREFIX.lock"
cmake/wine-run.sh --make-prefix

failed=0
for preset in "${presets[@]}"; do
  step "unit tests: $preset"
  if ! ctest --preset "$preset"; then
    # Under Wine a test program that has passed every test has been seen,
    # once on a busy 2-core machine, not to end within ctest's time-out
    # (three programs of one run at once: Wine's exit, not a test). Such a
    # program is run once more, and said so; a test that fails again fails.
    case "$preset" in
      windows*)
        echo "unit tests: $preset: running the failed test programs once more (Wine)"
        ctest --preset "$preset" --rerun-failed || failed=1
        ;;
      *) failed=1 ;;
    esac
  fi
done
# The prefix is the end-to-end tests' template: its registry is written
# when its Wine server ends.
WINEPREFIX="$PM_WINEPREFIX" wineserver -w 2>/dev/null || true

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
#   PM_WIN_BUILD_DIR    the Windows build a release ships, build/windows32,
#                       under 32-bit Wine
#   PM_WIN64_BUILD_DIR  the x86-64 build, build/windows: the files of
#                       tests/e2e/conftest.py WINDOWS64_FILES
# Run one file against one Windows build by hand, for instance:
#   PM_WIN_BUILD_DIR=build/windows32 python3 -m pytest tests/e2e/test_x.py
if compgen -G "tests/e2e/test_*.py" >/dev/null; then
  # Workers: the tests mostly wait for the programs and their peers, so
  # twice the cores, at most one per 1.5 GiB of memory and 24 in all.
  memory_kib=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo 2>/dev/null || echo 4194304)
  workers=$((jobs * 2))
  by_memory=$((memory_kib * 2 / 3 / 1048576))
  [ "$workers" -le "$by_memory" ] || workers=$by_memory
  [ "$workers" -le 24 ] || workers=24
  [ "$workers" -ge 1 ] || workers=1
  step "end-to-end tests, $workers workers"
  set +e
  # Installations link the build's files and the Wine prefixes are linked
  # copies, so a run writes little; its folders go in a folder of its own
  # (a short path, as the Windows programs under Wine need), removed when
  # the run passed. A failed run's folder stays until this tree's next run
  # (build/e2e-run names it); other runs' folders are theirs.
  if [ -f build/e2e-run ]; then
    last=$(cat build/e2e-run)
    case "$last" in /tmp/pm-e2e.*) rm -rf "$last" ;; esac
  fi
  e2e_tmp=$(mktemp -d /tmp/pm-e2e.XXXXXX)
  echo "$e2e_tmp" >build/e2e-run
  # Wine's crypt32 now and then refuses a good chain with "certificate
  # signature failure" when many prefixes run at once (never on Linux, never
  # the same test twice): such a test runs once more, and pytest says so
  # ("R" and "rerun" in its summary); any other failure is final.
  # The bytes that the suite and every program it started wrote (children's
  # counts add up in their parent as they are reaped).
  (
    PM_BUILD_DIR="$root/build/linux" PM_WIN_BUILD_DIR="$root/build/windows32" \
    PM_WIN64_BUILD_DIR="$root/build/windows" \
      /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$workers" --timeout=600 --durations=25 \
      --reruns 1 --only-rerun "certificate signature failure" \
      --basetemp="$e2e_tmp" tests/e2e
    rc=$?
    awk '$1 == "write_bytes:" {w = $2} $1 == "cancelled_write_bytes:" {c = $2}
         END {printf "end-to-end tests wrote %.0f MB (%.0f MB of it removed before it reached the disk)\n",
              w / 1e6, c / 1e6}' "/proc/$BASHPID/io"
    exit "$rc"
  )
  rc=$?
  set -e
  # 5: no test collected, which is not a failure of the suite.
  if [ "$rc" -eq 0 ] || [ "$rc" -eq 5 ]; then
    rm -rf "$e2e_tmp"
    rm -f build/e2e-run
  else
    failed=1
  fi
fi
end_step

WINEPREFIX="$PM_WINEPREFIX" wineserver -k 2>/dev/null || true
printf '\n=== time per step\n'
printf '%s\n' "${timings[@]}"
printf '%5d s  in all\n' $((SECONDS - started))
if [ "$failed" -ne 0 ]; then
  printf '\n=== FAILED\n'
  exit 1
fi
printf '\n=== all tests passed\n'
