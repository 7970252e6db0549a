#!/usr/bin/env bash
# Costs that a hostile tree or profile could make quadratic, measured on the
# real text program: the peak resident memory of copying a tree nested
# 250, 1,000 and 2,000 levels deep (one directory and one small file per
# level), and the time to load a profile of 40,000 `path` lines and of
# 300,000 `ignore` lines (a run on two empty replicas). Each should grow
# linearly: doubling the depth or the lines doubles the figure at most.
# Usage: bench/hostile_inputs.sh [work-dir] [program]
#   program: a parivo-text to measure (default: a release build made here).
#   PARTS: the parts to run, of "deep profile" (the default: both).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d /tmp/parivo-hostile-bench.XXXXXX)}
prog=${2:-}
if [ -z "$prog" ]; then
  build=$src/build/bench-rel
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARIVO_TESTS=OFF >/dev/null
  cmake --build "$build" -j 5 --target parivo-text >/dev/null
  prog=$build/parivo-text
fi
mkdir -p "$work"

# Peak RSS in KiB and wall seconds of one run, as "rss seconds".
measure() {
  local out=$work/time.out
  /usr/bin/time -f '%M %e' -o "$out" "$@" >/dev/null 2>&1 || true
  tail -1 "$out"
}

run() {  # run <home> <args...>
  local home=$1
  shift
  HOME=$home PARIVO=$home/.parivo measure "$prog" "$@"
}

parts=" ${PARTS:-deep profile} "

if [[ $parts == *" deep "* ]]; then
echo "== deep tree copy (peak RSS) =="
for depth in 250 1000 2000; do
  d=$work/deep$depth
  rm -rf "$d"
  mkdir -p "$d/a" "$d/b" "$d/home"
  python3 - "$d/a" "$depth" <<'PY'
import os, sys
p = sys.argv[1]
for i in range(int(sys.argv[2])):
    p = os.path.join(p, "d")
    os.mkdir(p)
    with open(os.path.join(p, "f"), "w") as f:
        f.write("x")
PY
  read -r rss secs < <(run "$d/home" "$d/a" "$d/b" -batch)
  deepest=$(python3 -c "import sys; print(sys.argv[1] + '/d' * int(sys.argv[2]) + '/f')" "$d/b" "$depth")
  ok=$([ -f "$deepest" ] && echo copied || echo MISSING)
  printf '%5d levels: %8d KiB peak RSS, %6.2f s (%s)\n' "$depth" "$rss" "$secs" "$ok"
done
fi

[[ $parts == *" profile "* ]] || exit 0

echo "== profile loading (a run on empty replicas) =="
for spec in "path 40000" "ignore 300000" "ignore 600000"; do
  set -- $spec
  kind=$1 n=$2
  d=$work/prof-$kind-$n
  rm -rf "$d"
  mkdir -p "$d/a" "$d/b" "$d/home/.parivo"
  python3 - "$d/home/.parivo/big.prf" "$kind" "$n" "$d" <<'PY'
import sys
out, kind, n, d = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
with open(out, "w") as f:
    f.write("root = %s/a\nroot = %s/b\nbatch = true\n" % (d, d))
    for i in range(n):
        if kind == "path":
            f.write("path = p%d\n" % i)
        else:
            f.write("ignore = Name n%d\n" % i)
PY
  read -r rss secs < <(run "$d/home" big)
  printf '%7d %-6s lines: %6.2f s, %8d KiB peak RSS\n' "$n" "$kind" "$secs" "$rss"
done
