#!/bin/sh
# Extracts one build archive with our extractor on one thread and on one
# thread per processor, and with `bsdtar -xf`, in interleaved rounds (warm
# cache), then prints each round, the medians with the spread, the CPU time
# (user and system), our peak RSS and the load average. Run under
# `taskset -c 0,1` for two processors.
# Usage: bench/extract.sh [WORK_DIR] [EXTRACT_BENCH] [ROUNDS] [STUFFED_MIB]
# UNZIP=1 adds `unzip -q` (slow); DISCARD=1 adds our N-thread run with
# writes discarded, which shows what the writes cost. Then times the refusal
# of a hostile file made of nothing but end records, each claiming one entry
# at offset 0 (STUFFED_MIB MiB, default 64): reading it must stay linear in
# its size.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=${1:-$(mktemp -d)}
bench=${2:-$here/../build/release/extract_bench}
rounds=${3:-5}
stuffed_mib=${4:-64}
archive=$work/build.zip
mkdir -p "$work"
[ -f "$archive" ] || { python3 "$here/make_build.py" "$work" && rm -rf "$work/build"; }
[ -x "$bench" ] || { echo "build extract_bench first (release preset): $bench" >&2; exit 1; }

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }
results=$work/results.txt
: > "$results"

out=$work/out
# ours NAME ARGS...: one timed run, its peak RSS.
ours() {
  name=$1
  shift
  rm -rf "$out"
  /usr/bin/time -v -o "$work/time.txt" "$bench" "$@" "$archive" "$out" > "$work/ours.txt"
  t=$(grep -o '[0-9.]* s' "$work/ours.txt" | cut -d' ' -f1)
  rss=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time.txt")
  cpu=$(awk -F: '/User time|System time/ {s += $2} END {print s}' "$work/time.txt")
  echo "$name $t $rss $cpu" >> "$results"
  printf ' %s %.3f s (%s KiB, %.2f s CPU)' "$name" "$t" "$rss" "$cpu"
}
tool() {
  name=$1
  shift
  rm -rf "$out" && mkdir -p "$out"
  t0=$(now)
  /usr/bin/time -f '%U %S' -o "$work/time.txt" "$@"
  t1=$(now)
  t=$(elapsed "$t0" "$t1")
  cpu=$(awk '{print $1 + $2}' "$work/time.txt")
  echo "$name $t 0 $cpu" >> "$results"
  printf ' %s %.3f s (%.2f s CPU)' "$name" "$t" "$cpu"
}

cat "$archive" > /dev/null
echo "processors: $(nproc), load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  printf 'round %s:' "$round"
  ours ours-1 --workers 1
  ours ours-N
  [ "${DISCARD:-0}" = 1 ] && ours ours-N-discard --discard
  tool bsdtar bsdtar -xf "$archive" -C "$out"
  [ "${UNZIP:-0}" = 1 ] && tool unzip unzip -q "$archive" -d "$out"
  echo
done
rm -rf "$out"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# Medians, spread (min to max) and the ratio of medians to bsdtar's.
awk '
  { t[$1] = t[$1] " " $2; if ($3 > rss[$1]) rss[$1] = $3; c[$1] += $4; runs[$1]++; names[$1] = 1 }
  END {
    for (n in names) {
      k = split(substr(t[n], 2), v, " ")
      for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (v[j] < v[i]) { x = v[i]; v[i] = v[j]; v[j] = x }
      med[n] = (k % 2) ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
      lo[n] = v[1]; hi[n] = v[k]
    }
    for (n in names) {
      line = sprintf("%-16s median %.3f s (%.3f to %.3f)", n, med[n], lo[n], hi[n])
      if ("bsdtar" in med && med["bsdtar"] > 0) line = line sprintf(", %.2f of bsdtar", med[n] / med["bsdtar"])
      line = line sprintf(", %.2f s CPU on average", c[n] / runs[n])
      if (rss[n] > 0) line = line sprintf(", peak RSS %d KiB", rss[n])
      print line
    }
  }' "$results" | sort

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

# Deep names: one name of 65,535 bytes ("d0/a/a/…/f", 32,766 levels), and
# 1,000 names of 4 KiB that part at the top. No path so long can be made,
# so each is refused with a file error; one thread and four must cost about
# the same, whatever the depth.
deep_one=$work/deep-one.zip
deep_many=$work/deep-many.zip
[ -f "$deep_one" ] && [ -f "$deep_many" ] || python3 -c '
import sys, zipfile
def deep(top, size):
    name = top
    while len(name) + 4 <= size:
        name += "/a"
    return name + "/f"
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("top.txt", "first")
    z.writestr(deep("d0", 0xFFFF), "deep")
with zipfile.ZipFile(sys.argv[2], "w") as z:
    z.writestr("top.txt", "first")
    for i in range(1000):
        z.writestr(deep("d%d" % i, 4096), "deep")
' "$deep_one" "$deep_many"
for case in one many; do
  for workers in 1 4; do
    rm -rf "$out"
    /usr/bin/time -v -o "$work/time.txt" "$bench" --workers "$workers" --refused \
      "$work/deep-$case.zip" "$out" > "$work/ours.txt"
    rss=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time.txt")
    printf 'deep-%s, %s thread(s): %s, peak RSS %s KiB\n' "$case" "$workers" \
      "$(cat "$work/ours.txt")" "$rss"
  done
done
rm -rf "$out"
