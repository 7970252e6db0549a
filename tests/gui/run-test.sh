#!/bin/sh
# Runs a test program of the window. LeakSanitizer leaves alone what GTK's
# libraries keep to the end (lsan.supp). "x": on an X server of its own (a
# free display number, no TCP listener, a screen large enough for every
# dialog); "nox": without any display.
here=$(dirname "$0")
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
mode=$1
shift
if [ "$mode" = x ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
fi
unset DISPLAY
exec "$@"
