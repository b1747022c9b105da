#!/bin/bash
# Inside the test machine (tests/vm/vm-run): vkt3-cli over the ALSA sequencer against the
# emulated device behind a USB MIDI gadget, so that the kernel's USB MIDI class driver carries
# every message, as it does for the real device.
#   usb_midi.sh CLI EMULATOR commands    ports, version, verify, update, update --verify
#   usb_midi.sh CLI EMULATOR unplug      the gadget unbound mid-update, then plugged in again
#   usb_midi.sh CLI EMULATOR two         two gadgets and update --all
#   usb_midi.sh CLI EMULATOR sequencer   the emulator's own sequencer ports: one client
# Each update is checked against the emulator's flash: image 143 at 0x140000, the rest as the
# device started.
set -u
cli="$1"
emulator="$2"
scenario="$3"
here="$(cd "$(dirname "$0")" && pwd)"
# The helpers of the JACK tests: work folder, emulators started and stopped, flash checks.
source "$here/../jack/jack_server.sh"
gadget="$here/usb-gadget"
export VKT3_MIDI_API=alsa

# run NAME ARGS...: vkt3-cli with ARGS, its output in $work/NAME.out, its exit status in $rc.
run() {
    local name="$1"
    shift
    local start
    start=$(now)
    "$cli" "$@" --midi-api alsa >"$work/$name.out" 2>&1
    rc=$?
    echo "vkt3-cli $*: exit $rc after $(elapsed "$start" "$(now)") s"
}

expect() {
    local name="$1" status="$2" text="$3"
    [[ "$rc" == "$status" ]] || { cat "$work/$name.out"; fail "$name: exit $rc, not $status"; }
    grep -qF -- "$text" "$work/$name.out" || { cat "$work/$name.out"; fail "$name: no '$text'"; }
}

# fresh_device CARD NAME ARGS...: a fresh device's whole flash in $work/NAME.bin.
fresh_device() {
    local card="$1" name="$2"
    shift 2
    start_emulator "$work/$name.log" --raw-midi "$card" --flash-out "$work/$name.bin" "$@" ||
        fail "fresh emulator"
    stop_pid "$last_pid" || fail "the fresh emulator did not end cleanly"
}

"$cli" image 143 --output "$work/image.bin" >/dev/null || fail "image 143"
timing=(--emulate-timing usb)

case "$scenario" in
commands)
    "$gadget" add 1 || fail "no USB device"
    fresh_device vkt3g1 erased --emulate-tag 3=erased
    start_emulator "$work/a.log" --raw-midi vkt3g1 --flash-out "$work/a.bin" \
        --emulate-tag 3=erased "${timing[@]}" || fail "emulator"
    run ports ports --all
    expect ports 0 "Device found."
    for line in "KAVO VKT-3 .*system: KAVO VKT-3:KAVO VKT-3 MIDI 1 " \
                "MIDIIN2 (KAVO VKT-3) .*system: KAVO VKT-3:KAVO VKT-3 MIDI 2 " \
                "MIDIOUT2 (KAVO VKT-3) .*system: KAVO VKT-3:KAVO VKT-3 MIDI 2 "; do
        grep -q "^ *[0-9]*  $line" "$work/ports.out" || { cat "$work/ports.out"; fail "no port $line"; }
    done
    run version version
    expect version 0 "$(printf 'MAIN:\t\tErased -> 1.21')"
    run update update
    expect update 0 "Version update completed."
    run verify verify
    expect verify 0 ""
    run version-after version
    expect version-after 0 "$(printf 'MAIN:\t\t1.21 -> 1.21')"
    stop_pid "$last_pid" || fail "the emulator did not end cleanly"
    check_flash "$work/a.bin" "$work/erased.bin" "$work/image.bin" || fail "flash after update"

    fresh_device vkt3g1 original
    start_emulator "$work/b.log" --raw-midi vkt3g1 --flash-out "$work/b.bin" "${timing[@]}" ||
        fail "emulator"
    run update-verify update --verify
    expect update-verify 0 "Version update completed."
    stop_pid "$last_pid" || fail "the emulator did not end cleanly"
    check_flash "$work/b.bin" "$work/original.bin" "$work/image.bin" ||
        fail "flash after update --verify"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "passed: $scenario"
