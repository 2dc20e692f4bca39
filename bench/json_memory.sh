#!/usr/bin/env bash
# Reading benchmark: peak memory and time of `kestrow-headless check` on
# documents a broken or hostile update server could send, served on
# 127.0.0.1:
#   wide:      a ~100 MB manifest whose unknown member holds 5e7 numbers
#   deep:      a ~20 MB manifest with an unknown member nested 1e7 deep
#   installed: a small manifest and a ~2 MB "installed.json" nested 1e6 deep
#   lines:     a ~100 MB manifest whose member "x" is 1e8 line feeds and a
#              stray "x" (refused), beside lines-ok, the twin ending in "1"
#   inst-lines: a small manifest and an "installed.json" of that shape
# Goal: under 400 MB for "wide" and under 300 MB for "deep". Not a test: run
# it by hand on an idle machine.
#
#   bench/json_memory.sh BUILD_DIR [WORK_DIR] [RUNS]
#
# BUILD_DIR: a Release build with kestrow-headless and install_bench_server.
# WORK_DIR (default: a new folder from mktemp) keeps the documents between runs.
set -euo pipefail

build=${1:?usage: json_memory.sh BUILD_DIR [WORK_DIR] [RUNS]}
work=${2:-$(mktemp -d)}
runs=${3:-3}
mkdir -p "$work"

head='{"client":{"version":"1.0.0","builds":{"windows":{"url":"b.zip","sha256":"00","size":1,"exe":"g"}}},"server":{"host":"127.0.0.1","port":7777},"x":'
make_docs() {
  python3 - "$work" "$head" <<'PY'
import os, sys
work, head = sys.argv[1], sys.argv[2]
def write(name, parts):
    path = os.path.join(work, name)
    if os.path.exists(path):
        return
    with open(path + ".tmp", "w") as f:
        for p in parts:
            f.write(p)
    os.rename(path + ".tmp", path)
n = 50_000_000
write("wide.json", [head, "[", "1," * (n - 1), "1]}"])
d = 10_000_000
write("deep.json", [head, "[" * d, "]" * d, "}"])
write("small.json", [head, "0}"])
d = 1_000_000
write("installed.json", ['{"version":"1.0.0","exe":"g","x":', "[" * d, "]" * d, "}"])
n = 100_000_000
write("lines.json", [head, "\n" * n, "x}"])
write("lines-ok.json", [head, "\n" * n, "1}"])
write("inst-lines.json", ['{"version":"1.0.0","exe":"g","x":', "\n" * n, "x}"])
PY
}
make_docs
: >"$work/none.zip"

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# run NAME MANIFEST [INSTALLED]
run() {
  local name=$1 manifest=$2 installed=${3:-}
  local fifo=$work/server.stdin
  rm -f "$fifo" "$work/server.url" && mkfifo "$fifo"
  "$build/install_bench_server" "$manifest" "$work/none.zip" <"$fifo" >"$work/server.url" &
  local server_pid=$!
  exec 3>"$fifo"
  for _ in $(seq 400); do [[ -s $work/server.url ]] && break; sleep 0.05; done
  export KESTROW_MANIFEST_URL="$(head -n1 "$work/server.url")manifest.json"
  export XDG_DATA_HOME=$work/xdg
  rm -rf "$XDG_DATA_HOME" && mkdir -p "$XDG_DATA_HOME/com.kestrow.launcher"
  [[ -n $installed ]] && cp "$installed" "$XDG_DATA_HOME/com.kestrow.launcher/installed.json"
  : >"$work/t" ; : >"$work/m"
  local answer=""
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%e %M" -o "$work/time.out" "$build/kestrow-headless" check >"$work/lines.jsonl" || true
    read -r secs rss <"$work/time.out"
    echo "$secs" >>"$work/t"; echo "$rss" >>"$work/m"
    # The check's verdict: what it found installed, or its message.
    answer=$(grep -o '"installed":\({[^}]*}\|null\)\|"error".\{0,80\}' "$work/lines.jsonl" |
      head -n1 || true)
  done
  exec 3>&-
  wait "$server_pid" 2>/dev/null || true
  printf '%-10s document %4d MB   peak RSS %7.1f MB   time %6.2f s   %s\n' "$name" \
    "$(($(stat -c %s "${installed:-$manifest}") / 1000000))" \
    "$(median <"$work/m" | awk '{print $1 / 1024}')" "$(median <"$work/t")" "${answer:-no answer}"
}

run wide "$work/wide.json"
run deep "$work/deep.json"
run installed "$work/small.json" "$work/installed.json"
run lines "$work/lines.json"
run lines-ok "$work/lines-ok.json"
run inst-lines "$work/small.json" "$work/inst-lines.json"
