#!/usr/bin/env bash
# Update detection against find and md5sum on one seeded tree of 100,000
# files in 10,000 directories, in the same run: a first scan against
# `find | xargs md5sum` (reads every file), unchanged rescans with and
# without directory marks against `find -printf` (a stat of every entry),
# and the resident memory an archive costs per file at 100,000 and
# 1,000,000 files. Times are the best of three, page cache warm.
# Usage: bench/update_vs_find.sh [work-dir]
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d /tmp/parivo-update-bench.XXXXXX)}
tree=$work/tree

build=$src/build/bench-rel
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARIVO_BENCH=ON \
  -DPARIVO_TESTS=OFF >/dev/null
cmake --build "$build" -j 5 --target update_bench >/dev/null
prog=$build/bench/update_bench

if [ ! -d "$tree" ]; then
  python3 - "$tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(20)
for d in range(10000):
    p = os.path.join(root, "d%02d" % (d % 100), "s%04d" % d)
    os.makedirs(p)
    for f in range(10):
        # Mostly small files, a few larger ones: 1 byte to 64 KB.
        size = int(rnd.paretovariate(1.2) * 1000) % 65536 + 1
        with open(os.path.join(p, "f%d.dat" % f), "wb") as o:
            o.write(rnd.randbytes(size))
PY
  # Dated in the past: files of the current second are never trusted.
  find "$tree" -depth -exec touch -h -d '2024-01-01 00:00:00' {} +
fi

best() {  # seconds of the best of three runs of the command
  local b=
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    b=$(python3 -c "t=$t1-$t0; b='$b'; print(t if not b else min(t, float(b)))")
  done
  printf '%.3f' "$b"
}

find "$tree" -printf '%i %s %T@\n' >/dev/null  # warm the cache
stat=$(best find "$tree" -printf '%i %s %T@\n')
md5=$(best sh -c "find '$tree' -type f -print0 | xargs -0 md5sum")
# The scan's own first pass is a cold archive each time; best of three.
first=1e9; nomarks=1e9; marks=1e9
for _ in 1 2 3; do
  out=$("$prog" scan "$tree")
  f=$(echo "$out" | awk '/^first/{print $2}')
  n=$(echo "$out" | awk '/^rescan_nomarks/{print $2}')
  m=$(echo "$out" | awk '/^rescan_marks/{print $2}')
  first=$(python3 -c "print(min($first, $f))")
  nomarks=$(python3 -c "print(min($nomarks, $n))")
  marks=$(python3 -c "print(min($marks, $m))")
done
mem100k=$("$prog" memory 100000 | awk '/rss_bytes_per_file/{print $2}')
mem1m=$("$prog" memory 1000000 | awk '/rss_bytes_per_file/{print $2}')

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
printf '%-34s %9s %9s %7s\n' "pass (100,000 files)" "parivo s" "tool s" "ratio"
printf '%-34s %9.3f %9s %7s\n' "first scan vs find|md5sum" "$first" "$md5" "$(ratio "$first" "$md5")"
printf '%-34s %9.3f %9s %7s\n' "rescan, no marks vs find -printf" "$nomarks" "$stat" "$(ratio "$nomarks" "$stat")"
printf '%-34s %9.3f %9s %7s\n' "rescan, marks vs find -printf" "$marks" "$stat" "$(ratio "$marks" "$stat")"
printf 'archive resident bytes per file: %s at 100,000, %s at 1,000,000\n' "$mem100k" "$mem1m"
