#!/usr/bin/env bash
# Runs a Windows program under Wine for the cross-built test suite.
# WINEPREFIX defaults to a prefix inside the Windows build directory, made
# fresh by `scripts/wine-run.sh --init` before the tests run (the first start
# of a prefix takes seconds, so the tests share one that is ready).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
: "${PARIVO_WIN_BUILD:=$here/../build/win}"
export WINEPREFIX="${WINEPREFIX:-$(realpath -m "$PARIVO_WIN_BUILD")/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installers: nothing here needs them.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEARCH=win64

wine=""
for c in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
  if [ -n "$c" ] && [ -x "$c" ]; then wine="$c"; break; fi
done
[ -n "$wine" ] || { echo "wine-run.sh: no Wine loader found (install wine64)" >&2; exit 127; }
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver || echo wineserver)"

# The tests need no display: without one, Wine's desktop uses its null driver
# whatever X libraries the machine has.
unset DISPLAY WAYLAND_DISPLAY

if [ "${1:-}" = "--init" ]; then
  # Making a prefix can fail for reasons of the moment (a wineserver of an
  # earlier run still going, a busy machine), so it is tried a few times;
  # the log of the last try is shown when none succeeds.
  log="$(dirname "$WINEPREFIX")/wineboot.log"
  for attempt in 1 2 3; do
    "$wineserver" -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$(dirname "$WINEPREFIX")"
    status=0
    WINEDEBUG=err+all "$wine" wineboot --init >"$log" 2>&1 || status=$?
    "$wineserver" -w || true
    if [ "$status" -eq 0 ] && [ -f "$WINEPREFIX/system.reg" ]; then exit 0; fi
    echo "wine-run.sh: making the prefix failed (attempt $attempt, status $status)" >&2
    sleep 2
  done
  echo "wine-run.sh: the last attempt's log:" >&2
  tail -n 60 "$log" >&2
  # A prefix whose registry was written still runs console programs: let the
  # tests say whether it works.
  if [ -f "$WINEPREFIX/system.reg" ]; then
    echo "wine-run.sh: going on with the prefix that was made" >&2
    exit 0
  fi
  exit 1
fi

if [ ! -d "$WINEPREFIX" ]; then
  echo "wine-run.sh: no prefix at $WINEPREFIX; run scripts/wine-run.sh --init first" >&2
  exit 1
fi
exec "$wine" "$@"
