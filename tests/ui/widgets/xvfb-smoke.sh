#!/bin/sh
# Runs a program under a fresh Xvfb server (X11 required: SALVOR_REQUIRE_X11); fails naming the package of a missing tool.
command -v Xvfb >/dev/null 2>&1 || { echo "Xvfb not found: install the package xvfb" >&2; exit 1; }
command -v import >/dev/null 2>&1 || { echo "import not found: install the package imagemagick" >&2; exit 1; }
unset QT_QPA_PLATFORM
export SALVOR_REQUIRE_X11=1
exec "$(dirname "$0")/../../support/own-xvfb.sh" 800x600x24 "$@"
