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

# A longer period than the single update's: 160 clients share the machine here.
jack_lock=exclusive
start_jack "vkt3-test-$$-twenty" 512 || fail "no JACK server"
"$cli" image 143 --output "$work/image.bin" >/dev/null || fail "image 143"
start_emulator "$work/fresh.log" --flash-out "$work/original.bin" || fail "fresh emulator"
stop_pid "$last_pid" || fail "the fresh emulator did not end cleanly"

# Slot 1's search texts, "MIDIIN2" and "KAVO VKT-3", are in the port names of every device,
# so the copy in slot 1 finds its device only while it is the only one: it starts first and
# looks before the other devices appear (its ports stay open when they do). It must also hold
# slot 1 until every other copy has claimed a slot, or one of them would take slot 1 and meet
# all twenty devices. Likewise no other copy may end before the last one has claimed its slot,
# or that one would take the freed slot. So every device has a full-speed USB link and
# programs slowly: about 75 s for an update, and 150 s for the device in slot 1; the script
# checks that every copy was still running when the last one had claimed its slot.
#
# Emulators and copies start one after the other, each once the one before is ready (an
# emulator) or has claimed its slot (a copy): twenty JACK clients opening at once on a loaded
# machine make the server refuse some of them (one that was refused a client before it
# claimed a slot is started again). The twenty updates then run side by side.
# start_copy N TEXT: copy N of the updater, waited for until its output shows TEXT; started
# again when JACK refused it a client before it claimed a slot.
start_copy() {
    local out="$work/update$1.out" began=$SECONDS
    while :; do
        "$cli" update >"$out" 2>&1 &
        updaters[$1 - 1]=$!
        started_pids+=("$!")
        wait_for_text "$out" "$2" "${updaters[$1 - 1]}" && return 0
        if kill -0 "${updaters[$1 - 1]}" 2>/dev/null || ! refused "$out" ||
            grep -qF "KAVO VKT-3 System v1.21 Updater" "$out" || ((SECONDS - began > patience_s)); then
            tail -5 "$out" >&2
            return 1
        fi
        wait "${updaters[$1 - 1]}"
        forget_pid "${updaters[$1 - 1]}"
        sleep 1
    done
}

start=$(now)
start_emulator "$work/emulator1.log" --instance 1 --flash-out "$work/flash1.bin" \
    --emulate-timing usb,program=250 || fail "emulator in slot 1"
devices=("$last_pid")
updaters=()
start_copy 1 "Device found." || fail "the copy in slot 1 did not find its device"

for ((slot = 2; slot <= copies; slot++)); do
    start_emulator "$work/emulator$slot.log" --instance "$slot" --flash-out "$work/flash$slot.bin" \
        --emulate-timing usb,program=100 || fail "emulator in slot $slot"
    devices+=("$last_pid")
done
for ((copy = 2; copy <= copies; copy++)); do
    start_copy "$copy" "KAVO VKT-3 System v1.21 Updater" || fail "copy $copy did not claim a slot"
done
for ((copy = 1; copy < copies; copy++)); do
    kill -0 "${updaters[copy - 1]}" 2>/dev/null || {
        tail -3 "$work/update$copy.out" >&2
        fail "copy $copy ended before the last copy had claimed its slot" \
            "($(elapsed "$start" "$(now)") s after the first copy's start)"
    }
done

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
