#!/usr/bin/env bash
# Leaving while a read hangs, end to end: app/salvor under a fresh Xvfb with
# openbox, folders of its own, driven by xdotool as a user would, over a
# FAT32 card (mkfs.vfat, mtools: 40 folders of small files) read through a
# loop device over a FUSE file (the failing_file test tool) that holds every
# read of the card's data area unanswered once the scan is asked for, as a
# wedged USB bridge does. Each route starts the program anew, chooses the
# card and starts its scan, which hangs in its first folder read:
#  quit:  Ctrl+Q asks "Stop the scan?"; Stop (Return) takes the window away
#         within 3 s of the key, while the read still hangs, and a new start
#         meanwhile is not refused: its start window shows;
#  close: the results window's close box asks the same; Stop takes the
#         window away within 5 s (the stop is let go after 1 s), and a new
#         start shows its start window as above;
#  home:  Home asks the same; Stop brings the start window, which answers
#         Return (the device page asked for) within 3 s while the card's
#         reads still hang (the devices are listed again on a thread).
#  sigterm: SIGTERM (a logout) takes the window away within 3 s, and a new
#         start meanwhile shows its start window, as Quit does;
#  stopped-quit, stopped-close, stopped-home: the quick scan ends, then the
#         deep scan's reads hang; Stop (the bar's button) lists what was
#         found under a sheet saying the device stopped answering; then
#         Ctrl+Q or the close box takes the window away within 3 s, or Home
#         brings a start window that answers within 3 s, the read still held;
#  other-quit: another device on the machine hangs every read (a second
#         loop device): the device page says it is not answering, naming it;
#         the card is scanned, and Ctrl+Q takes the window away within 3 s.
# Where the window goes, the process leaves too while the read is still
# held (it waits in the kernel beside the process, not in it); the hold
# ends once a route is judged.
# Root only (exit 77: skipped).
# Usage: e2e-hang.sh SALVOR FAILING_FILE SCREENSHOT_DIR [ROUTE...]
set -u
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root (FUSE mount, loop device)"; exit 77; fi
for t in Xvfb:xvfb xdotool:xdotool import:imagemagick xwininfo:x11-utils xprop:x11-utils losetup:mount \
         openbox:openbox mkfs.vfat:dosfstools mcopy:mtools; do
    command -v "${t%%:*}" >/dev/null 2>&1 || { echo "${t%%:*} not found: install the package ${t#*:}" >&2; exit 1; }
done
[ $# -ge 3 ] || { echo "usage: $0 SALVOR FAILING_FILE SCREENSHOT_DIR [ROUTE...]" >&2; exit 2; }
[ -e /dev/fuse ] || { echo "FAIL: no /dev/fuse (modprobe fuse)"; exit 1; }
if [ -z "${SALVOR_XVFB_INNER:-}" ]; then
    unset QT_QPA_PLATFORM
    export SALVOR_XVFB_INNER=1
    exec "$(dirname "$0")/../../support/own-xvfb.sh" 1280x800x24 "$0" "$@"
fi
. "$(cd "$(dirname "$0")" && pwd)/e2e-lib.sh"
x_ready "$@"
app="$1"
failing_file="$2"
out="$3"
shift 3
routes="${*:-quit close home sigterm stopped-quit stopped-close stopped-home other-quit}"
mkdir -p "$out"
work="$(mktemp -d)"
pids="" server="" loop="" wm_pid="" stuck_server="" stuck_loop=""
cleanup() {
    rm -f "$work/hold" "$work/stuck_hold"
    for p in $pids; do kill -KILL "$p" 2>/dev/null; done
    [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
    [ -n "$stuck_loop" ] && losetup -d "$stuck_loop" 2>/dev/null
    [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    [ -n "$stuck_server" ] && kill "$stuck_server" 2>/dev/null && wait "$stuck_server" 2>/dev/null
    [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# The card: its folders and files lie past its first MiB (the boot sector
# and the tables before it), where the reads are held.
card="$work/card.img"
truncate -s 64M "$card"
mkfs.vfat -F 32 -n HANGCARD "$card" >/dev/null || { echo "FAIL: mkfs.vfat"; exit 1; }
mkdir -p "$work/tree"
for d in $(seq 1 40); do
    mkdir "$work/tree/DIR$d"
    for f in $(seq 1 20); do printf 'file %d of folder %d\n' "$f" "$d" > "$work/tree/DIR$d/FILE$f.TXT"; done
done
MTOOLS_SKIP_CHECK=1 mcopy -s -i "$card" "$work"/tree/* ::/ || { echo "FAIL: mcopy"; exit 1; }
rm -rf "$work/tree"
served="$work/e2e_hang_$run_id.img"
touch "$served"
"$failing_file" "$served" "$card" --hold "$work/hold" --hold-only $((1 << 20)):$((63 << 20)) > "$work/ff.txt" 2>&1 &
server=$!
for _ in $(seq 1 100); do grep -q ready "$work/ff.txt" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/ff.txt" || { echo "FAIL: the failing file did not stand: $(cat "$work/ff.txt")"; exit 1; }
loop="$(losetup -r -f --show "$served")" || { echo "FAIL: no loop device"; exit 1; }

export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
export SALVOR_RESOURCE_DIR="$(dirname "$app")/resources"
start_wm

geometry() { xwininfo -root -tree | awk -v s="$1" '/"Salvor": \(/ { g = $(NF-1); if (s == "" || index(g, s "+") == 1) { sub(/\+.*/, "", g); print g $NF; exit } }'; }
wait_for() { # wait_for SECONDS COMMAND...: until the command succeeds
    local n=$(( $1 * 10 )); shift
    for _ in $(seq 1 "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}
has_window() { [ -n "$(geometry "$1")" ]; }
no_window() { [ -z "$(geometry "")" ]; }
focus() { # focus SIZE: pointer and keyboard on the window of that size
    local id; id="$(xwininfo -root -tree | awk -v s="$1" '/"Salvor": \(/ && index($(NF-1), s "+") == 1 { print $1; exit }')"
    [ -n "$id" ] && xdotool windowactivate "$id" 2>/dev/null
    sleep 0.3
}
results_at() { # results_at X Y: a click at (X, Y) of the results window
    local g; g="$(geometry 1000x700)"
    xdotool mousemove $(( $(echo "$g" | cut -d+ -f2) + $1 )) $(( $(echo "$g" | cut -d+ -f3) + $2 )) click 1
}
shot() { import -window root "$out/hang_$1.png"; }
die() {
    echo "FAIL ($route): $*"; echo "--- program output"; tail -20 "$run/out.txt"
    tr '\r' '\n' < "$run/work/recovery.log" | tail -20; exit 1
}
# start DIR: the program with the folders of DIR; sets $pid.
start() {
    mkdir -p "$1/config" "$1/state" "$1/data" "$1/work"
    XDG_CONFIG_HOME="$1/config" XDG_STATE_HOME="$1/state" XDG_DATA_HOME="$1/data" XDG_RUNTIME_DIR="$work/xdg" \
        SALVOR_WORK_DIR="$1/work" HOME="$1" "$app" en >"$1/out.txt" 2>&1 &
    pid=$!
    pids="$pids $pid"
}
mkdir -p "$work/xdg"
chmod 700 "$work/xdg"

# hung: the program anew on the card, its scan asked for with the card's
# data held: the scan hangs in its first folder read.
hung() {
    run="$work/run-$route"
    start "$run"
    wait_for 90 has_window 1000x640 || die "no start window"
    sleep 2 # fade-in
    focus 1000x640
    device_page "$run/work/recovery.log" || die "no device page"
    choose_device "e2e_hang_$run_id" "$loop" "$run/work/recovery.log" || die "not our device"
    # The device is listed: from here on its data area holds every read.
    sync; blockdev --flushbufs "$loop"
    touch "$work/hold"
    xdotool key Return
    wait_for 60 has_window 1000x700 || die "no results window"
    sleep 3 # the scan is in its held read
    grep -aq "Scan Progress finished" "$run/out.txt" && die "the scan ended: no read was held"
    focus 1000x700
}

# stopped: the program anew on the card, its quick scan run to its end
# with nothing held, then its deep scan asked for with the card's data held:
# once a read is held 2 s, Stop (the bar's button, Stop on its question)
# ends the scan, and the sheet says the device stopped answering, not that
# sectors could not be read; Return takes the sheet away. The read stays
# held, given up.
stopped() {
    run="$work/run-$route"
    start "$run"
    wait_for 90 has_window 1000x640 || die "no start window"
    sleep 2 # fade-in
    focus 1000x640
    device_page "$run/work/recovery.log" || die "no device page"
    choose_device "e2e_hang_$run_id" "$loop" "$run/work/recovery.log" || die "not our device"
    xdotool key Return
    wait_for 60 has_window 1000x700 || die "no results window"
    wait_for 60 grep -aq "Scan Progress finished" "$run/out.txt" || die "the quick scan did not end"
    sleep 1
    local before; before="$(grep -c held "$work/ff.txt")"
    touch "$work/hold"
    focus 1000x700
    results_at 126 43 # Deep Scan
    wait_for 60 sh -c "[ \$(grep -c held '$work/ff.txt') -gt $before ]" || die "the deep scan held no read within 60 s"
    sleep 2
    results_at 682 41 # the bar's Stop
    sleep 1.5
    shot "${route}_stop_asked"
    xdotool key Return # Stop
    local t0=$SECONDS
    wait_for 15 grep -aq "scan stopped while its device was not answering" "$run/work/recovery.log" || {
        shot "${route}_stop_sheet"
        grep -aq "unreadable structure sectors" "$run/work/recovery.log" && die "the stop's sheet says sectors could not be read"
        die "no sheet saying the device stopped answering 15 s after Stop"
    }
    echo "$route: the stop's sheet says the device stopped answering $((SECONDS - t0)) s after Stop"
    sleep 1
    shot "${route}_stopped"
    focus 1000x700
    xdotool key Return # the sheet's OK
    sleep 1
    [ -e "$work/hold" ] || die "the hold ended early"
}

# stuck_device: another device on the machine whose every read hangs (a
# second loop device over a FUSE file holding all its reads), attached
# before the program starts, as another run's or a wedged disk; its reads
# are answered once a route is judged.
stuck_device() {
    [ -n "$stuck_loop" ] && { touch "$work/stuck_hold"; return 0; }
    local stuck="$work/e2e_stuck_$run_id.img"
    touch "$stuck" "$work/stuck_hold"
    "$failing_file" "$stuck" "$card" --hold "$work/stuck_hold" > "$work/stuck.txt" 2>&1 &
    stuck_server=$!
    for _ in $(seq 1 100); do grep -q ready "$work/stuck.txt" 2>/dev/null && break; sleep 0.05; done
    grep -q ready "$work/stuck.txt" || { echo "FAIL: the stuck file did not stand: $(cat "$work/stuck.txt")"; exit 1; }
    stuck_loop="$(losetup -r -f --show "$stuck")" || { echo "FAIL: no loop device for the stuck file"; exit 1; }
}

# ended_after_answers PID WHAT: once its reads are answered, the process
# ends within 30 s; one that holds a read of another run's device that
# hangs too (the log names devices left out of its listing) may not, and
# that is said instead.
ended_after_answers() {
    if wait_for 30 sh -c "! kill -0 $1 2>/dev/null"; then
        echo "$route: $2 ended $((SECONDS - t0)) s after its reads were answered"
        return 0
    fi
    local others
    others="$(tr '\r' '\n' < "$run/work/recovery.log" | grep -ao 'device [a-z0-9]* did not answer' | awk '{ print $2 }' |
              grep -vx -e "$(basename "$loop")" -e "$(basename "${stuck_loop:-none}")" | sort -u | tr '\n' ' ')"
    [ -n "$others" ] || die "$2 lives on 30 s after its reads were answered"
    echo "$route: $2 lives on 30 s after its reads were answered: it read another device that hangs ($others)"
}

# left PID: the process has ended: gone, or only its remains are left for
# this script to take (no task of it still runs or waits in the kernel).
left() {
    [ -d "/proc/$1" ] || return 0
    [ "$(ls "/proc/$1/task" 2>/dev/null | wc -l)" -le 1 ] && [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -c1)" = Z ]
}
# tasks_waiting PID: where each task of the process waits.
tasks_waiting() {
    for t in /proc/"$1"/task/*; do
        printf '%s %s; ' "$(sed 's/.*) //' "$t/stat" | cut -c1)" "$(cat "$t/wchan" 2>/dev/null)"
    done
}

# gone_within SECONDS WHAT: the window goes within SECONDS of the key (the
# read still held), and a new start meanwhile shows its start window.
gone_within() {
    local t0=$SECONDS
    wait_for "$1" no_window || { shot "${route}_stays"; die "the window stayed $1 s after $2 while a read hangs"; }
    echo "$route: the window went $((SECONDS - t0)) s after $2 while the read still hangs"
    [ -e "$work/hold" ] || [ -e "$work/stuck_hold" ] || die "the hold ended early"
    local first=$pid
    # Nothing of the user's was being written: the process itself leaves,
    # its read still held.
    wait_for 5 left "$first" ||
        die "the process lives on $((SECONDS - t0)) s after $2 while a read hangs ($(tasks_waiting "$first"))"
    [ -e "$work/hold" ] || [ -e "$work/stuck_hold" ] || die "the hold ended early"
    echo "$route: the process left $((SECONDS - t0)) s after $2 while the read still hangs"
    start "$run/again"
    wait_for 60 has_window 1000x640 || { shot "${route}_again"; die "a new start was refused while the first process lingers"; }
    echo "$route: a new start shows its start window"
    kill "$pid" 2>/dev/null
    rm -f "$work/hold" "$work/stuck_hold"
    t0=$SECONDS
    ended_after_answers "$first" "the first process"
}

# home_answers SHOT WHEN: the start window Home showed takes a key (the
# device list is asked for again) while the read still hangs; then the read
# is answered and the process, killed, ends once it is.
home_answers() {
    sleep 1 # fade-in
    focus 1000x640
    asked="$(grep -ac 'device list asked for' "$run/work/recovery.log")"
    xdotool key Return
    wait_for 3 sh -c "[ \$(grep -ac 'device list asked for' '$run/work/recovery.log') -gt $asked ]" ||
        { shot "$1"; die "the start window did not answer a key $((SECONDS - t0)) s after $2"; }
    echo "$route: the start window answers $((SECONDS - t0)) s after $2, the read still hanging"
    first=$pid
    rm -f "$work/hold"
    kill "$first" 2>/dev/null
    t0=$SECONDS
    ended_after_answers "$first" "the process"
}

for route in $routes; do
case "$route" in
    quit)
        hung
        xdotool key ctrl+q
        sleep 1.5
        shot quit_asked
        xdotool key Return # Stop
        gone_within 3 "Stop on Ctrl+Q's question"
        ;;
    close)
        hung
        results_at 21 10 # the window's close button
        sleep 1.5
        shot close_asked
        xdotool key Return # Stop
        gone_within 5 "Stop on the close box's question"
        ;;
    home)
        hung
        results_at 40 43 # Home
        sleep 1.5
        shot home_asked
        xdotool key Return # Stop
        t0=$SECONDS
        wait_for 10 has_window 1000x640 || { shot home_none; die "no start window 10 s after Home's Stop"; }
        home_answers home_blank "Home's Stop while a read hangs"
        ;;
    stopped-quit)
        stopped
        xdotool key ctrl+q
        gone_within 3 "Ctrl+Q after a Stop that worked"
        ;;
    stopped-close)
        stopped
        results_at 21 10 # the window's close button
        gone_within 3 "the close box after a Stop that worked"
        ;;
    stopped-home)
        stopped
        results_at 40 43 # Home
        t0=$SECONDS
        wait_for 3 has_window 1000x640 || { shot stopped-home_none; die "no start window 3 s after Home, after a Stop that worked"; }
        home_answers stopped-home_blank "Home, after a Stop that worked"
        ;;
    other-quit)
        stuck_device
        run="$work/run-$route"
        start "$run"
        wait_for 90 has_window 1000x640 || die "no start window while $stuck_loop hangs"
        sleep 2 # fade-in
        focus 1000x640
        device_page "$run/work/recovery.log" || die "no device page while $stuck_loop hangs"
        # The page says the device that hangs is left out, naming it.
        wait_for 10 grep -aq "device page: not answering, not listed: .*$stuck_loop" "$run/work/recovery.log" ||
            { shot other-quit_page; die "the device page does not say $stuck_loop is not answering"; }
        shot other-quit_page
        echo "$route: the device page says: $(tr '\r' '\n' < "$run/work/recovery.log" | grep -ao 'device page: not answering.*' | tail -1)"
        choose_device "e2e_hang_$run_id" "$loop" "$run/work/recovery.log" || die "not our device"
        xdotool key Return
        wait_for 60 has_window 1000x700 || die "no results window"
        wait_for 60 grep -aq "Scan Progress finished" "$run/out.txt" || die "the quick scan did not end"
        grep -q held "$work/stuck.txt" || die "no read of $stuck_loop was held: the route proves nothing"
        sleep 1
        focus 1000x700
        xdotool key ctrl+q
        gone_within 3 "Ctrl+Q while another device ($stuck_loop) hangs"
        ;;
    sigterm)
        hung
        kill -TERM "$pid"
        gone_within 3 "SIGTERM (a logout)"
        ;;
    *) echo "unknown route $route"; exit 2 ;;
    esac
done
echo "end-to-end hang passed"
