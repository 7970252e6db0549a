#!/usr/bin/env bash
# The first copy of one seeded tree of 100,000 files in 10,000 directories
# (the tree of bench/update_vs_find.sh), in the same run: `cp -a`, `rsync -a`
# and parivo from one local root to another, then `rsync -a` through a
# remote-shell server process and parivo through a socket server process.
# parivo's times include its scan (every file fingerprinted, as a first
# synchronization must) and, separately, the flush that makes the copy
# durable before an archive commit. Times are the best of RUNS runs (2 by
# default), page cache warm; each copy is removed before the next run.
# Usage: [RUNS=n] bench/copy_vs_rsync.sh [work-dir]
set -euo pipefail
runs=${RUNS:-2}

src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d /tmp/parivo-copy-bench.XXXXXX)}
tree=$work/tree
dst=$work/dst

build=$src/build/bench-rel
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARIVO_BENCH=ON \
  -DPARIVO_TESTS=OFF -DPARIVO_WERROR=OFF >/dev/null
cmake --build "$build" -j 3 --target copy_bench >/dev/null
prog=$build/bench/copy_bench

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
  find "$tree" -depth -exec touch -h -d '2024-01-01 00:00:00' {} +
fi

# A remote shell that runs the command on this machine: rsync's server
# process at the other end of a pipe.
rsh=$work/local-rsh
printf '#!/bin/sh\nshift\nexec "$@"\n' >"$rsh"
chmod +x "$rsh"

clean() { rm -rf "$dst"; }
now() { date +%s.%N; }

best() {  # seconds of the best of the runs of the command, the copy removed after each
  local b=
  for _ in $(seq "$runs"); do
    clean
    local t0 t1
    t0=$(now)
    "$@" >/dev/null
    t1=$(now)
    b=$(python3 -c "t=$t1-$t0; b='$b'; print(t if not b else min(t, float(b)))")
  done
  clean
  printf '%.3f' "$b"
}

# parivo's phases, best of the runs: "scan copy durable" in seconds.
parivo() {
  local s=1e9 c=1e9 d=1e9
  for _ in $(seq "$runs"); do
    clean
    local out
    out=$("$@")
    s=$(python3 -c "print(min($s, $(echo "$out" | awk '/^scan/{print $2}')))")
    c=$(python3 -c "print(min($c, $(echo "$out" | awk '/^copy/{print $2}')))")
    d=$(python3 -c "print(min($d, $(echo "$out" | awk '/^durable/{print $2}')))")
  done
  clean
  echo "$s $c $d"
}

find "$tree" -type f -exec cat {} + >/dev/null  # warm the cache
files=$(find "$tree" -type f | wc -l)
size=$(du -sb "$tree" | cut -f1)

cp_t=$(best cp -a "$tree" "$dst")
rsync_t=$(best rsync -a "$tree/" "$dst/")
read -r ls lc ld < <(parivo "$prog" local "$tree" "$dst")

rsync_r=$(best rsync -a -e "$rsh" "$tree/" "localhost:$dst/")
port=$(python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
"$prog" serve "$port" 2>/dev/null &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break
  sleep 0.1
done
read -r rs rc rd < <(parivo "$prog" remote "$tree" "$port" "$dst")
read -r ns nc nd < <(COPY_BENCH_STREAM=false parivo "$prog" remote "$tree" "$port" "$dst")
kill $server 2>/dev/null || true

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
sum() { python3 -c "print('%.3f' % ($1 + $2))"; }
printf 'tree: %s files, %s bytes\n' "$files" "$size"
printf '%-36s %9s %9s %9s %9s\n' "first copy" "scan s" "copy s" "flush s" "total s"
printf '%-36s %9s %9s %9s %9s\n' "cp -a, local" "" "$cp_t" "" "$cp_t"
printf '%-36s %9s %9s %9s %9s\n' "rsync -a, local" "" "$rsync_t" "" "$rsync_t"
printf '%-36s %9s %9s %9s %9s\n' "parivo, local" "$ls" "$lc" "$ld" "$(sum "$(sum "$ls" "$lc")" "$ld")"
printf '%-36s %9s %9s %9s %9s\n' "rsync -a, remote-shell server" "" "$rsync_r" "" "$rsync_r"
printf '%-36s %9s %9s %9s %9s\n' "parivo, socket server" "$rs" "$rc" "$rd" "$(sum "$(sum "$rs" "$rc")" "$rd")"
printf '%-36s %9s %9s %9s %9s\n' "parivo, socket server, stream off" "$ns" "$nc" "$nd" "$(sum "$(sum "$ns" "$nc")" "$nd")"
printf 'parivo/rsync, local: copy %s, with scan and flush %s\n' "$(ratio "$lc" "$rsync_t")" \
  "$(ratio "$(sum "$(sum "$ls" "$lc")" "$ld")" "$rsync_t")"
printf 'parivo/rsync, server: copy %s, with scan and flush %s\n' "$(ratio "$rc" "$rsync_r")" \
  "$(ratio "$(sum "$(sum "$rs" "$rc")" "$rd")" "$rsync_r")"
