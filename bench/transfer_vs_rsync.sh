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
