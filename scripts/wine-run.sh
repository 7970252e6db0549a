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

if [ "${1:-}" = "--init" ]; then
  rm -rf "$WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  "$wine" wineboot --init >/dev/null 2>&1
  "$wineserver" -w
  exit 0
fi

if [ ! -d "$WINEPREFIX" ]; then
  echo "wine-run.sh: no prefix at $WINEPREFIX; run scripts/wine-run.sh --init first" >&2
  exit 1
fi
exec "$wine" "$@"
