#!/usr/bin/env bash
# Delta transfer against rsync on the same 100 MB files, both ends on this
# machine, each tool's two processes joined by local pipes: bytes sent each
# way and CPU time (user + system of both processes) for a 1-byte insert in
# the middle, 4 KB edited in every MB, and 1 MB appended.
#
# rsync (Debian's package) is installed here only, never by the build or
# the tests. Usage: bench/transfer_vs_rsync.sh [work-dir]
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d /tmp/parivo-xfer-bench.XXXXXX)}
mkdir -p "$work"

if ! command -v rsync >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "rsync is missing: sudo apt-get install -y rsync" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q rsync >/dev/null
fi

build=$src/build/bench-rel
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARIVO_BENCH=ON \
  -DPARIVO_TESTS=OFF >/dev/null
cmake --build "$build" -j 5 --target transfer_bench >/dev/null
prog=$build/bench/transfer_bench

python3 - "$work" <<'EOF'
import os, random, sys
w = sys.argv[1]
rnd = random.Random(1)
size = 100 << 20
old = bytearray(rnd.randbytes(size))
open(os.path.join(w, "old"), "wb").write(old)
# Off any block boundary, so the insert costs a block's worth of literal.
mid = size // 2 + 1234
open(os.path.join(w, "insert"), "wb").write(old[:mid] + b"x" + old[mid:])
edit = bytearray(old)
for mb in range(0, size, 1 << 20):
    at = mb + rnd.randrange((1 << 20) - 4096)
    edit[at:at + 4096] = rnd.randbytes(4096)
open(os.path.join(w, "edit"), "wb").write(edit)
open(os.path.join(w, "append"), "wb").write(old + rnd.randbytes(1 << 20))
EOF

# CPU seconds (user + system) of the command and the children it waited
# for, the least of three runs (the machine may be shared); the reset
# command, untimed, puts the destination back before each.
measure() {
  local reset=$1 out=$2; shift 2
  local TIMEFORMAT='%U %S' best="" run
  for run in 1 2 3; do
    $reset
    { time "$@" >"$out" 2>&1; } 2>"$out.time"
    best=$(awk -v b="$best" '{c = $1 + $2; if (b == "" || c < b) b = c; printf "%.2f", b}' "$out.time")
  done
  echo "$best"
}

# rsync twice: with the checksums it picks itself (a fast non-cryptographic
# hash on recent versions), and with MD5, the strong checksum of our wire
# format.
printf '| case | parivo bytes dest->src | parivo bytes src->dest | parivo CPU s | rsync bytes dest->src | rsync bytes src->dest | rsync CPU s | ratio | rsync md5 CPU s | ratio md5 |\n'
printf '|---|---|---|---|---|---|---|---|---|---|\n'
for c in insert edit append; do
  ours_cpu=$(measure "rm -f $work/out" "$work/ours.log" "$prog" --sync "$work/old" "$work/$c" "$work/out")
  cmp -s "$work/out" "$work/$c" || { echo "parivo: $c differs" >&2; exit 1; }
  read -r _ _ _ up _ down <"$work/ours.log"

  mkdir -p "$work/dest"
  # --no-whole-file: the delta algorithm even though both ends are local;
  # -I: no quick check by size and time.
  rs_cpu=$(measure "cp $work/old $work/dest/$c" "$work/rsync.log" rsync -I --no-whole-file --stats "$work/$c" "$work/dest/$c")
  cmp -s "$work/dest/$c" "$work/$c" || { echo "rsync: $c differs" >&2; exit 1; }
  # The sender's figures: sent is source -> destination.
  rs_sent=$(awk '/^Total bytes sent:/ {gsub(",", "", $4); print $4}' "$work/rsync.log")
  rs_recv=$(awk '/^Total bytes received:/ {gsub(",", "", $4); print $4}' "$work/rsync.log")
  md5_cpu=$(measure "cp $work/old $work/dest/$c" "$work/rsync-md5.log" rsync -I --no-whole-file \
    --checksum-choice=md5 --stats "$work/$c" "$work/dest/$c")
  cmp -s "$work/dest/$c" "$work/$c" || { echo "rsync (md5): $c differs" >&2; exit 1; }
  ratio=$(awk -v a="$ours_cpu" -v b="$rs_cpu" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  ratio5=$(awk -v a="$ours_cpu" -v b="$md5_cpu" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$c" "$up" "$down" "$ours_cpu" \
    "$rs_recv" "$rs_sent" "$rs_cpu" "$ratio" "$md5_cpu" "$ratio5"
done

# The whole program on the same cases: parivo-text brings the new version
# from a local root to a server root holding the old one (the two replicas
# synchronized before, so only the file changed), the server started
# through a stand-in remote shell over local pipes. CPU of both ends (the
# task clock of the client and of every process it starts, each counted
# once, by perf stat); the detection hash, the delta, the check of the
# rebuilt file and the destination's check before it is replaced are all
# in it. Same rsync figures as above.
command -v perf >/dev/null || { echo "perf is missing: no figures of the whole program" >&2; exit 0; }
cmake --build "$build" -j 5 --target parivo-text >/dev/null
text=$build/parivo-text
fakessh=$work/fakessh
# The server command is read by a shell, as a remote shell reads it.
printf '#!/bin/sh\nwhile [ $# -gt 2 ]; do shift; done\nexec sh -c "$1 $2"\n' >"$fakessh"
chmod +x "$fakessh"
syncCpu() {
  local c=$1 r=$work/sync best="" run
  for run in 1 2 3; do
    rm -rf "$r"
    mkdir -p "$r/a" "$r/b" "$r/home"
    cp "$work/old" "$r/a/f"
    cp "$work/old" "$r/b/f"
    touch -d '2024-01-01' "$r/a/f" "$r/b/f"
    local envs="HOME=$r/home PARIVO=$r/pd"
    local args=("$r/a" "ssh://fakehost/$r/b" -batch -sshcmd "$fakessh")
    # A first run records both versions as the same.
    env $envs "$text" "${args[@]}" -servercmd "env PARIVO=$r/sd $text" >/dev/null 2>&1
    cp "$work/$c" "$r/a/f"
    env $envs perf stat -x, -e task-clock -o "$r/cpu" "$text" "${args[@]}" \
      -servercmd "env PARIVO=$r/sd $text" >"$r/log" 2>&1 || { cat "$r/log" >&2; exit 1; }
    cmp -s "$r/b/f" "$work/$c" || { echo "parivo-text: $c differs" >&2; exit 1; }
    best=$(awk -F, -v b="$best" '/task-clock/ {c = $1 / 1000} \
      END {if (b == "" || c < b) b = c; printf "%.2f", b}' "$r/cpu")
  done
  echo "$best"
}
printf '\n| case | parivo-text sync CPU s (both ends) | rsync CPU s | ratio | rsync md5 CPU s | ratio md5 |\n'
printf '|---|---|---|---|---|---|\n'
for c in insert edit append; do
  s=$(syncCpu "$c")
  mkdir -p "$work/dest"
  rs_cpu=$(measure "cp $work/old $work/dest/$c" "$work/rsync.log" rsync -I --no-whole-file "$work/$c" "$work/dest/$c")
  md5_cpu=$(measure "cp $work/old $work/dest/$c" "$work/rsync-md5.log" rsync -I --no-whole-file \
    --checksum-choice=md5 "$work/$c" "$work/dest/$c")
  printf '| %s | %s | %s | %s | %s | %s |\n' "$c" "$s" "$rs_cpu" \
    "$(awk -v a="$s" -v b="$rs_cpu" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')" "$md5_cpu" \
    "$(awk -v a="$s" -v b="$md5_cpu" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
done
rm -rf "$work/sync"
