#!/usr/bin/env bash
# Install benchmark: a ~1 GiB build served on 127.0.0.1, installed by
# `kestrow-headless check install`, against the by-hand pipeline
# `curl -o F URL && sha256sum F && unzip -q F -d DIR` on the same server, in
# the same run, and that pipeline followed by `sync -f` (the install makes the
# build durable before it records it, the pipeline alone does not). Also the
# same install with an event sink that discards the "progress" events. Not a
# test: run it by hand on an idle machine. The best existing tools, made as
# durable, are timed too: `curl -o F && openssl dgst -sha256 F &&
# bsdtar -xf F && sync -f`. BY_HAND=0 skips the two slow unzip pipelines.
# The fresh install is of version 0.9; in the same round come an update to
# 1.0 over it (the same archive: the old tree is pruned before the answer)
# and a reinstall of 1.0 (the replaced tree is removed before the answer),
# timed alike, with their ratios to the fresh install. Then one more
# reinstall with its durability calls (syncfs, fsync, fdatasync) timed by
# strace: what making the new build durable before the swap, the swap's
# entries and the record cost. Last, with FUSE=1 (the default where
# BUILD_DIR has the tests' casefold_fs), the same install and reinstall with
# the data folder on that FUSE passthrough over WORK_DIR, where syncfs does
# not reach the disk and the extraction syncs each file and folder instead:
# both durability paths in one run.
#
#   [SCALE=S] bench/install_bench.sh BUILD_DIR [WORK_DIR] [RUNS]
#
# BUILD_DIR: a Release build with kestrow-headless, install_events_bench and
# install_bench_server. WORK_DIR (default: a new folder from mktemp) keeps
# the generated build between runs; SCALE (default 1) shrinks every file of
# a new one (0.167 gives 245 MB in the same 3,334 files).
set -euo pipefail

build=${1:?usage: install_bench.sh BUILD_DIR [WORK_DIR] [RUNS]}
work=${2:-$(mktemp -d)}
runs=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"

if [[ ! -s $work/build.zip ]]; then
  echo "generating the test build in $work ..." >&2
  python3 "$here/make_build.py" "$work" "${SCALE:-1}"
  rm -rf "$work/build"  # only the archive is needed
fi
zip_size=$(stat -c %s "$work/build.zip")
zip_sha=$(sha256sum "$work/build.zip" | cut -d' ' -f1)
for manifest in manifest-old:0.9 manifest:1.0; do
  cat >"$work/${manifest%:*}.json" <<JSON
{"client":{"version":"${manifest#*:}","builds":{"windows":{"url":"build.zip","sha256":"$zip_sha","size":$zip_size,"exe":"bin/game"}}},"server":{"host":"127.0.0.1","port":7777}}
JSON
done

fifo=$work/server.stdin
rm -f "$fifo" && mkfifo "$fifo"
"$build/install_bench_server" "$work/manifest.json" "$work/build.zip" "$work/manifest-old.json" \
  <"$fifo" >"$work/server.url" &
server_pid=$!
exec 3>"$fifo"
trap 'exec 3>&-; wait "$server_pid" 2>/dev/null || true; rm -f "$fifo"' EXIT
for _ in $(seq 200); do [[ -s $work/server.url ]] && break; sleep 0.05; done
base=$(head -n1 "$work/server.url")
echo "build: $zip_size bytes, served at ${base}build.zip"

export KESTROW_MANIFEST_URL="${base}manifest.json"
export XDG_DATA_HOME=$work/xdg

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
ratio() { echo "scale=2; $1 / $2" | bc; }

# install_timed MANIFEST_NAME TIMES_FILE: one `check install`, its wall time
# appended to TIMES_FILE and its peak RSS left in $work/time.out.
install_timed() {
  sync
  local start
  start=$(date +%s.%N)
  KESTROW_MANIFEST_URL="$base$1" /usr/bin/time -f "%M" -o "$work/time.out" \
    "$build/kestrow-headless" check install >"$work/lines.jsonl"
  echo "$(date +%s.%N) - $start" | bc >>"$2"
  grep -q '"command":"install","answer"' "$work/lines.jsonl" || { tail -3 "$work/lines.jsonl"; exit 1; }
}

: >"$work/t.headless"; : >"$work/t.discard"; : >"$work/t.pipeline"; : >"$work/t.synced"; : >"$work/t.best"; : >"$work/rss"
: >"$work/t.update"; : >"$work/t.reinstall"; : >"$work/t.syncfs"; : >"$work/t.fsync"; : >"$work/t.fdatasync"
by_hand=${BY_HAND:-1}
for run in $(seq "$runs"); do
  rm -rf "$XDG_DATA_HOME" && mkdir -p "$XDG_DATA_HOME"
  install_timed manifest-old.json "$work/t.headless"
  secs=$(tail -n1 "$work/t.headless")
  rss=$(cat "$work/time.out")
  echo "$rss" >>"$work/rss"
  events=$(grep -c '"event":"progress"' "$work/lines.jsonl")
  # The same build as a new version over the old one, then again as itself.
  install_timed manifest.json "$work/t.update"
  install_timed manifest.json "$work/t.reinstall"

  # Once more, its durability calls timed.
  sync
  strace -f -qq -T --seccomp-bpf -e trace=syncfs,fsync,fdatasync -o "$work/strace.out" \
    "$build/kestrow-headless" check install >"$work/lines.jsonl"
  grep -q '"command":"install","answer"' "$work/lines.jsonl" || { tail -3 "$work/lines.jsonl"; exit 1; }
  for call in syncfs fsync fdatasync; do
    awk -v call="$call" '($2 ~ "^" call "\\(" || $0 ~ "<[.][.][.] " call " resumed>") && $NF ~ /^<[0-9.]+>$/ {
      gsub(/[<>]/, "", $NF); s += $NF } END { printf "%.3f\n", s }' \
      "$work/strace.out" >>"$work/t.$call"
  done

  rm -rf "$XDG_DATA_HOME" && mkdir -p "$XDG_DATA_HOME" && sync
  "$build/install_events_bench" | sed -n 's/.*seconds=//p' >>"$work/t.discard"

  if ((by_hand)); then
    rm -rf "$work/by-hand" "$work/F" && sync
    start=$(date +%s.%N)
    curl -s -o "$work/F" "${base}build.zip" && sha256sum "$work/F" >/dev/null && unzip -q "$work/F" -d "$work/by-hand"
    echo "$(date +%s.%N) - $start" | bc >>"$work/t.pipeline"

    rm -rf "$work/by-hand" "$work/F" && sync
    start=$(date +%s.%N)
    curl -s -o "$work/F" "${base}build.zip" && sha256sum "$work/F" >/dev/null && unzip -q "$work/F" -d "$work/by-hand" && sync -f "$work/by-hand"
    echo "$(date +%s.%N) - $start" | bc >>"$work/t.synced"
  else
    echo 0 >>"$work/t.pipeline"; echo 0 >>"$work/t.synced"
  fi

  rm -rf "$work/by-hand" "$work/F" && sync && mkdir -p "$work/by-hand"
  start=$(date +%s.%N)
  curl -s -o "$work/F" "${base}build.zip" && openssl dgst -sha256 "$work/F" >/dev/null &&
    bsdtar -xf "$work/F" -C "$work/by-hand" && sync -f "$work/by-hand"
  echo "$(date +%s.%N) - $start" | bc >>"$work/t.best"
  echo "run $run: headless $secs s (peak RSS $rss KiB, $events progress events), discard $(tail -n1 "$work/t.discard") s, pipeline $(tail -n1 "$work/t.pipeline") s, pipeline+sync $(tail -n1 "$work/t.synced") s, best tools+sync $(tail -n1 "$work/t.best") s"
  echo "run $run: fresh $secs s, update $(tail -n1 "$work/t.update") s, reinstall $(tail -n1 "$work/t.reinstall") s; a reinstall in syncfs $(tail -n1 "$work/t.syncfs") s, fsync $(tail -n1 "$work/t.fsync") s, fdatasync $(tail -n1 "$work/t.fdatasync") s"
done
rm -rf "$work/by-hand" "$work/F" "$XDG_DATA_HOME"

h=$(median <"$work/t.headless"); d=$(median <"$work/t.discard"); p=$(median <"$work/t.pipeline")
ps=$(median <"$work/t.synced"); b=$(median <"$work/t.best")
echo "median of $runs: kestrow-headless check install ${h} s; events discarded ${d} s; curl+sha256sum+unzip ${p} s; the same + sync -f ${ps} s; curl+openssl+bsdtar+sync -f ${b} s"
echo "ratio headless/best tools+sync: $(echo "scale=3; $h / $b" | bc)"
if ((by_hand)); then
  echo "ratio headless/pipeline+sync: $(echo "scale=3; $h / $ps" | bc); headless/pipeline: $(echo "scale=3; $h / $p" | bc)"
fi
u=$(median <"$work/t.update"); r=$(median <"$work/t.reinstall")
echo "median of $runs: fresh install ${h} s; update over the old version ${u} s ($(ratio "$u" "$h")x); reinstall of the recorded version ${r} s ($(ratio "$r" "$h")x)"
echo "median of $runs: in a reinstall's syncfs $(median <"$work/t.syncfs") s, fsync $(median <"$work/t.fsync") s, fdatasync $(median <"$work/t.fdatasync") s"
echo "peak RSS max $(sort -n "$work/rss" | tail -n1) KiB; progress events per install: $events"

if [[ ${FUSE:-1} == 1 && -x $build/casefold_fs ]]; then
  mkdir -p "$work/fuse-backing" "$work/fuse"
  "$build/casefold_fs" "$work/fuse-backing" "$work/fuse" 2>"$work/fuse.err" &
  fuse_pid=$!
  trap 'umount "$work/fuse" 2>/dev/null; wait "$fuse_pid" 2>/dev/null; exec 3>&-; wait "$server_pid" 2>/dev/null || true; rm -f "$fifo"' EXIT
  for _ in $(seq 200); do [[ $(stat -f -c %t "$work/fuse") == 65735546 ]] && break; sleep 0.05; done
  [[ $(stat -f -c %t "$work/fuse") == 65735546 ]] || { echo "FUSE cannot mount: $(cat "$work/fuse.err")"; exit 1; }
  export XDG_DATA_HOME=$work/fuse/xdg
  : >"$work/t.fuse-install"; : >"$work/t.fuse-reinstall"; : >"$work/t.fuse-fsync"
  for run in $(seq "$runs"); do
    rm -rf "$XDG_DATA_HOME" && mkdir -p "$XDG_DATA_HOME" && sync
    start=$(date +%s.%N)
    "$build/kestrow-headless" check install >"$work/lines.jsonl"
    echo "$(date +%s.%N) - $start" | bc >>"$work/t.fuse-install"
    grep -q '"command":"install","answer"' "$work/lines.jsonl" || { tail -3 "$work/lines.jsonl"; exit 1; }
    sync
    start=$(date +%s.%N)
    strace -f -qq -T --seccomp-bpf -e trace=fsync -o "$work/strace.out" \
      "$build/kestrow-headless" check install >"$work/lines.jsonl"
    echo "$(date +%s.%N) - $start" | bc >>"$work/t.fuse-reinstall"
    grep -q '"command":"install","answer"' "$work/lines.jsonl" || { tail -3 "$work/lines.jsonl"; exit 1; }
    calls=$(grep -c 'fsync(' "$work/strace.out" || true)
    awk '($2 ~ /^fsync\(/ || $0 ~ /<[.][.][.] fsync resumed>/) && $NF ~ /^<[0-9.]+>$/ {
      gsub(/[<>]/, "", $NF); s += $NF } END { printf "%.3f\n", s }' "$work/strace.out" >>"$work/t.fuse-fsync"
    echo "run $run on FUSE: install $(tail -n1 "$work/t.fuse-install") s, reinstall $(tail -n1 "$work/t.fuse-reinstall") s, $calls fsync calls taking $(tail -n1 "$work/t.fuse-fsync") s (summed over threads)"
  done
  rm -rf "$XDG_DATA_HOME"
  echo "median of $runs on FUSE (a file and folder at a time): install $(median <"$work/t.fuse-install") s, reinstall $(median <"$work/t.fuse-reinstall") s, of which fsync $(median <"$work/t.fuse-fsync") s"
fi
