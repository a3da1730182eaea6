#!/bin/sh
# own-xvfb.sh WxHxD COMMAND [ARG...]
# Runs COMMAND on an Xvfb server of its own and returns its status. The server
# picks a free display itself (-displayfd) and says which once it takes
# connections, so tests started side by side, or beside another run's, never
# pick the same display (xvfb-run -a picks from the lock files before the
# server starts, and two picks at once got one display: the second window
# test found no server). Only clients holding this run's cookie get in.
set -eu
for t in Xvfb:xvfb xauth:xauth mcookie:util-linux; do
    command -v "${t%%:*}" >/dev/null 2>&1 || { echo "${t%%:*} not found: install the package ${t#*:}" >&2; exit 1; }
done
[ $# -ge 2 ] || { echo "usage: $0 WxHxD COMMAND [ARG...]" >&2; exit 2; }
screen="$1"
shift
dir="$(mktemp -d)"
server=""
finish() {
    [ -z "$server" ] || kill "$server" 2>/dev/null || true
    rm -rf "$dir"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
cookie="$(mcookie)"
export XAUTHORITY="$dir/Xauthority"
# The server loads every cookie of its file whatever display it is listed for.
xauth -q -f "$XAUTHORITY" add :0 . "$cookie" 2>/dev/null
mkfifo "$dir/display"
Xvfb -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp -screen 0 "$screen" 3>"$dir/display" 2>"$dir/server.log" &
server=$!
# Read until the server writes its display, or gives up (end of file).
number="$(head -n 1 "$dir/display" || true)"
if [ -z "$number" ]; then
    echo "FAIL: Xvfb did not start" >&2
    cat "$dir/server.log" >&2
    exit 1
fi
xauth -q -f "$XAUTHORITY" add ":$number" . "$cookie"
export DISPLAY=":$number"
status=0
"$@" || status=$?
exit "$status"
