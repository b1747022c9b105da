#!/bin/bash
# Twenty emulators in slots 1 to 20 and twenty copies of vkt3-cli update side by side on one
# private JACK server. Each copy claims its own instance slot and so finds only the device of
# that slot: every copy must succeed, and every device must end with image 143 in place and
# the rest of its flash as it started.
#   twenty_copies.sh CLI EMULATOR
set -u
cli="$1"
emulator="$2"
copies=20
source "$(dirname "$0")/jack_server.sh"

# A longer period than the single update's: 80 clients share two cores here.
start_jack "vkt3-test-$$-twenty" 512 || fail "no JACK server"
"$cli" image 143 --output "$work/image.bin" >/dev/null || fail "image 143"
start_emulator "$work/fresh.log" --flash-out "$work/original.bin" || fail "fresh emulator"
stop_pid "$last_pid" || fail "the fresh emulator did not end cleanly"

# Slot 1's search texts, "MIDIIN2" and "KAVO VKT-3", are in the port names of every device,
# so the copy in slot 1 finds its device only while it is the only one: it starts first and
# looks before the other devices appear (its ports stay open when they do). It must also hold
# slot 1 until every other copy has claimed a slot, or one of them would take slot 1 and meet
# all twenty devices: its device erases slowly. All devices have a full-speed USB link.
start=$(now)
start_emulator "$work/emulator1.log" --instance 1 --flash-out "$work/flash1.bin" \
    --emulate-timing usb,erase=100 || fail "emulator in slot 1"
devices=("$last_pid")
"$cli" update >"$work/update1.out" 2>&1 &
updaters=("$!")
started_pids+=("$!")
wait_for_text "$work/update1.out" "Device found." "${updaters[0]}" || {
    cat "$work/update1.out" >&2
    fail "the copy in slot 1 did not find its device"
}

for ((slot = 2; slot <= copies; slot++)); do
    launch_emulator "$work/emulator$slot.log" --instance "$slot" --flash-out "$work/flash$slot.bin" \
        --emulate-timing usb
    devices+=("$last_pid")
done
for ((slot = 2; slot <= copies; slot++)); do
    await_ready "$work/emulator$slot.log" "${devices[slot - 1]}" || fail "emulator in slot $slot"
done
for ((copy = 2; copy <= copies; copy++)); do
    "$cli" update >"$work/update$copy.out" 2>&1 &
    updaters+=("$!")
    started_pids+=("$!")
done
for ((copy = 2; copy <= copies; copy++)); do
    wait_for_text "$work/update$copy.out" "KAVO VKT-3 System v1.21 Updater" "${updaters[copy - 1]}"
done
kill -0 "${updaters[0]}" 2>/dev/null ||
    fail "the copy in slot 1 ended before the others had claimed their slots (machine too slow?)"

failed=0
for ((copy = 1; copy <= copies; copy++)); do
    if ! wait "${updaters[copy - 1]}"; then
        echo "copy $copy failed:" >&2
        tail -5 "$work/update$copy.out" >&2
        failed=1
    fi
done
echo "$copies updates side by side over JACK: $(elapsed "$start" "$(now)") s" \
    "(from the first copy's start to the last one's end; 19 emulators started meanwhile)"
((failed == 0)) || fail "not every copy completed its update"

# Every slot was taken by exactly one copy (slot 1's title has no number).
for ((slot = 2; slot <= copies; slot++)); do
    count=$(grep -lF "KAVO VKT-3 System v1.21 Updater ($slot)" "$work"/update*.out | wc -l)
    ((count == 1)) || fail "$count copies ran in slot $slot"
done

for ((slot = 1; slot <= copies; slot++)); do
    stop_pid "${devices[slot - 1]}" || fail "the emulator in slot $slot did not end cleanly"
    check_flash "$work/flash$slot.bin" "$work/original.bin" "$work/image.bin" ||
        fail "the flash of the device in slot $slot"
done
echo "all $copies devices hold image 143 at 0x140000 and the rest as before"
