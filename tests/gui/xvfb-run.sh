#!/bin/sh
# Runs a test of the window under an X server of its own: a free display
# number, no TCP listener, a screen large enough for every dialog.
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
