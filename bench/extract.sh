#!/bin/sh
# Extracts one build archive with our extractor, `unzip -q` and `bsdtar -xf`
# in the same run (warm cache, ROUNDS rounds each, interleaved) and prints
# wall times and our peak RSS. Then times the refusal of a hostile file made
# of nothing but end records, each claiming one entry at offset 0 (STUFFED_MIB
# MiB, default 64): reading it must stay linear in its size.
# Usage: bench/extract.sh [WORK_DIR] [EXTRACT_BENCH] [ROUNDS] [STUFFED_MIB]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=${1:-/tmp/kestrow-extract-bench}
bench=${2:-$here/../build/release/extract_bench}
rounds=${3:-3}
stuffed_mib=${4:-64}
archive=$work/build.zip
mkdir -p "$work"
[ -f "$archive" ] || { python3 "$here/make_build.py" "$work" && rm -rf "$work/build"; }
[ -x "$bench" ] || { echo "build extract_bench first (release preset): $bench" >&2; exit 1; }

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }

out=$work/out
for round in $(seq "$rounds"); do
  rm -rf "$out"
  /usr/bin/time -v -o "$work/time.txt" "$bench" "$archive" "$out" > "$work/ours.txt"
  ours=$(grep -o '[0-9.]* s' "$work/ours.txt" | cut -d' ' -f1)
  rss=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time.txt")
  rm -rf "$out" && mkdir -p "$out"
  t0=$(now); unzip -q "$archive" -d "$out"; t1=$(now)
  rm -rf "$out" && mkdir -p "$out"
  t2=$(now); bsdtar -xf "$archive" -C "$out"; t3=$(now)
  printf 'round %s: ours %.2f s (peak RSS %s KiB), unzip -q %.2f s, bsdtar -xf %.2f s\n' \
    "$round" "$ours" "$rss" "$(elapsed "$t0" "$t1")" "$(elapsed "$t2" "$t3")"
done
rm -rf "$out"

stuffed=$work/stuffed-$stuffed_mib.zip
[ -f "$stuffed" ] || python3 -c '
import struct, sys
record = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, 46, 0, 0)
with open(sys.argv[1], "wb") as f:
    f.write(record * (int(sys.argv[2]) * 1024 * 1024 // len(record)))
' "$stuffed" "$stuffed_mib"
printf 'stuffed %s MiB: ' "$stuffed_mib"
"$bench" --refused "$stuffed" "$out"
rm -rf "$out"
