#!/bin/bash
# A second copy of vkt3-cli while the first updates the only device, over a private JACK
# server: the second claims slot 2, finds no device of its own and says why (it is copy 2,
# which looks for the second device, while another copy runs); the first completes.
#   second_copy.sh CLI EMULATOR
set -u
cli="$1"
emulator="$2"
source "$(dirname "$0")/jack_server.sh"

start_jack "vkt3-test-$$-second" 128 || fail "no JACK server"
# A slow erase keeps the first copy busy while the second one looks.
start_emulator "$work/emulator.log" --emulate-timing usb,erase=20 || fail "emulator"
"$cli" update >"$work/first.out" 2>&1 &
first=$!
started_pids+=("$first")
wait_for_text "$work/first.out" "Erasing Flash memory." "$first" || {
    cat "$work/first.out" >&2
    fail "the first copy did not begin its update"
}

"$cli" update >"$work/second.out" 2>"$work/second.err"
status=$?
((status == 2)) || {
    cat "$work/second.out" "$work/second.err" >&2
    fail "the second copy exited with $status, not 2"
}
words="This is copy 2 of the updater, since another copy of the updater is running, and copy 2"
words+=" looks for the 2nd connected device only."
grep -qF "$words" "$work/second.err" || {
    cat "$work/second.err" >&2
    fail "the second copy did not say that it is copy 2"
}
grep -qF "KAVO VKT-3 System v1.21 Updater (2)" "$work/second.out" ||
    fail "the second copy did not run in slot 2"

wait "$first" || {
    tail -5 "$work/first.out" >&2
    fail "the first copy's update"
}
grep -q "Version update completed." "$work/first.out" || fail "the first copy did not complete"
echo "second copy: exit 2 and \"$words\"; the first copy completed"
