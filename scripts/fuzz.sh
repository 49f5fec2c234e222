#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang) and runs each for the
# given number of seconds, all at once, one process each, over the seed
# corpus in fuzz/seeds/<target> and a work corpus in build/fuzz/corpus.
# Inputs that break an invariant or crash go to build/fuzz/findings/<target>;
# keep each one as a regression case in the unit tests of what it found.
#
#   scripts/fuzz.sh SECONDS [TARGET...]     (default: every target)
#
# Exit status 1 when a target found something, 2 when clang is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds="${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}"
shift
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ not found (Debian: apt-get install clang libfuzzer-14-dev)" >&2
  exit 2
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(line_decoders_fuzz header_words_fuzz mime_walker_fuzz tnef_reader_fuzz smtp_session_fuzz pop3_replies_fuzz
           fetch_loop_fuzz ini_reader_fuzz)
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${PM_FUZZ_BUILD_JOBS:-6}" --target "${targets[@]}"

# Names in the programs' texts are ANSI bytes; the C locale keeps them so.
export LC_ALL=C
pids=()
for target in "${targets[@]}"; do
  corpus="$root/build/fuzz/corpus/$target"
  findings="$root/build/fuzz/findings/$target"
  mkdir -p "$corpus" "$findings"
  "$root/build/fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 \
    -rss_limit_mb=2048 -artifact_prefix="$findings/" "$corpus" "$root/fuzz/seeds/$target" \
    >"$root/build/fuzz/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then status=ok; else status=FOUND; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$root/build/fuzz/$target.log" | tail -1)
  printf '%-22s %-6s %s runs  (log: build/fuzz/%s.log)\n' "$target" "$status" "${runs:-?}" "$target"
done
exit "$failed"
