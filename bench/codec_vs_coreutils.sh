#!/usr/bin/env bash
# Decoding speed of base64 bodies: our line decoder (as the MIME walker calls
# it, one 76-character line at a time) and whole-text decoder against
# coreutils "base64 -d", on the same generated body. Both figures count
# encoded input bytes per second (MB = 10^6 bytes).
#
# Usage: bench/codec_vs_coreutils.sh [build-dir] [decoded-MiB]
#   build-dir holds bench/codec_bench (default build/linux); decoded-MiB is
#   the size of the random data before encoding (default 64).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
mib=${2:-64}
bench="$build/bench/codec_bench"
[ -x "$bench" ] || { echo "no $bench: build with -DPM_BUILD_BENCH=ON" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
body="$work/body.b64"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/raw"
base64 -w 76 "$work/raw" >"$body"
bytes=$(stat -c %s "$body")

# coreutils: best of five runs, the file already in the page cache.
base64 -d "$body" >/dev/null
best_ns=
for _ in 1 2 3 4 5; do
  start=$(date +%s%N)
  base64 -d "$body" >/dev/null
  ns=$(($(date +%s%N) - start))
  if [ -z "$best_ns" ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
done
coreutils_mbs=$(awk -v b="$bytes" -v ns="$best_ns" 'BEGIN { printf "%.0f", b / (ns / 1e9) / 1e6 }')

# codec_bench on the same file: the best of five repetitions.
csv=$(PM_CODEC_BENCH_BODY="$body" "$bench" --benchmark_filter='BM_DecodeBase64Line|BM_DecodeBase64$' \
  --benchmark_repetitions=5 --benchmark_format=csv 2>/dev/null)
best_of() {
  printf '%s\n' "$csv" | awk -F, -v name="\"$1\"" '
    $1 == name { for (i = 1; i <= NF; i++) if (col[i] == "bytes_per_second" && $i > best) best = $i }
    $1 == "name" { for (i = 1; i <= NF; i++) col[i] = $i }
    END { printf "%.0f", best / 1e6 }'
}
line_mbs=$(best_of BM_DecodeBase64Line)
whole_mbs=$(best_of BM_DecodeBase64)

printf 'body: %d bytes of base64 in 76-character lines (%d MiB decoded)\n' "$bytes" "$mib"
printf '%-34s %8s MB/s\n' "coreutils base64 -d" "$coreutils_mbs" \
  "DecodeBase64Line (line by line)" "$line_mbs" "DecodeBase64 (whole text)" "$whole_mbs"
awk -v a="$line_mbs" -v b="$coreutils_mbs" 'BEGIN { printf "DecodeBase64Line / coreutils: %.1fx\n", a / b }'
