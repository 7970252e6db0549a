#!/usr/bin/env bash
# Costs that a hostile tree or profile could make quadratic, measured on the
# real text program: the peak resident memory of copying a tree nested
# 250, 1,000 and 2,000 levels deep (one directory and one small file per
# level), and the time and peak memory of a run with a profile of 40,000
# `path` lines, and of 300,000 and 600,000 `ignore` lines: plain names,
# wildcard names (`Name *.tmp<N>`), and a mix of every kind (plain and
# wildcard names, paths, paths below, expressions), on a replica of 1,000
# files that are all matched against the list. Each should grow linearly:
# doubling the depth or the lines doubles the figure at most.
# Usage: bench/hostile_inputs.sh [work-dir] [program]
#   program: a parivo-text to measure (default: a release build made here).
#   PARTS: the parts to run, of "deep profile" (the default: both).
#   PROFILES: the profile rows to run, as "kind lines" words separated by
#   commas (kinds: path, ignore, ignore-glob, ignore-mix); LIMIT: seconds
#   after which a run is stopped (default 600), shown as "stopped".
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
# The run's status is in $work/status (0, its exit code, or "stopped").
measure() {
  local out=$work/time.out code=0
  rm -f "$out"
  # The program ends before the figures are written and its files removed.
  /usr/bin/time -f '%M %e' -o "$out" timeout "${LIMIT:-600}" "$@" >/dev/null 2>&1 || code=$?
  [ "$code" = 124 ] && code=stopped
  echo "$code" >"$work/status"
  { tail -1 "$out" 2>/dev/null || true; } | grep -E '^[0-9]+ [0-9.]+$' || echo "0 ${LIMIT:-600}"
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

echo "== profile loading (a run on a replica of 1,000 files) =="
IFS=, read -r -a specs <<<"${PROFILES:-path 40000,ignore 300000,ignore 600000,ignore-glob 300000,ignore-glob 600000,ignore-mix 300000,ignore-mix 600000}"
for spec in "${specs[@]}"; do
  set -- $spec
  kind=$1 n=$2
  d=$work/prof-$kind-$n
  rm -rf "$d"
  mkdir -p "$d/a" "$d/b" "$d/home/.parivo"
  python3 - "$d/home/.parivo/big.prf" "$kind" "$n" "$d" <<'PY'
import os, sys
out, kind, n, d = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
mix = ["ignore = Name n%d", "ignore = Name *.tmp%d", "ignore = Path p/q%d",
       "ignore = BelowPath b%d", "ignore = Regex r%d[.]o"]
with open(out, "w") as f:
    f.write("root = %s/a\nroot = %s/b\nbatch = true\n" % (d, d))
    for i in range(n):
        if kind == "path":
            f.write("path = p%d\n" % i)
        elif kind == "ignore":
            f.write("ignore = Name n%d\n" % i)
        elif kind == "ignore-glob":
            f.write("ignore = Name *.tmp%d\n" % i)
        else:
            f.write(mix[i % 5] % i + "\n")
for i in range(1000):
    sub = os.path.join(d, "a", "d%d" % (i % 20))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%d.%s" % (i, "tmp%d" % i if i % 4 == 0 else "txt")), "w") as g:
        g.write("x")
PY
  read -r rss secs < <(run "$d/home" big)
  printf '%7d %-11s lines: %6.2f s, %8d KiB peak RSS (exit %s)\n' "$n" "$kind" "$secs" "$rss" "$(cat "$work/status")"
  rm -rf "$d"
done
