#!/bin/sh
# Passes when the CTest tests that each run some functions of one QtTest
# program run every function it has: a function added to the program but to
# none of its tests' lists would otherwise never run.
# Usage: qtest-functions-run.sh PROGRAM FUNCTION...
program="$1"
shift
functions="$(QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 "$program" -functions 2>/dev/null | sed -n 's/()$//p')"
[ -n "$functions" ] || { echo "FAIL: $(basename "$program") -functions listed nothing" >&2; exit 1; }
status=0
for f in $functions; do
    case " $* " in
        *" $f "*) ;;
        *) echo "FAIL: $(basename "$program"): $f is run by none of its CTest tests" >&2; status=1 ;;
    esac
done
[ "$status" = 0 ] && echo "every function of $(basename "$program") is run"
exit "$status"
