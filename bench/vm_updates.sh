#!/bin/bash
# One timed update for bench/run's virtual machine section, run inside the test machine
# (tests/vm/vm-run) or, for the in-process bus, outside it too. Prints bench/run's rows
# ("figure<TAB>scenario<TAB>text<TAB>value<TAB>unit"), or a "warning" row when the update did
# not complete with the image in the device's flash.
#   vm_updates.sh BIN_DIR bound        update_bench's usb-bound scenario, one run
#   vm_updates.sh BIN_DIR gadget       vkt3-cli update over the ALSA sequencer, the emulated
#                                      device behind a USB MIDI gadget (kernel's class driver)
#   vm_updates.sh BIN_DIR sequencer    vkt3-cli update over the emulator's own sequencer ports
#   vm_updates.sh BIN_DIR bus-usb      vkt3-cli update --emulate at the USB model's timing
#   vm_updates.sh BIN_DIR bus-instant  vkt3-cli update --emulate against an instant device
# SCENARIO (the rows' scenario column) comes from the environment; "vm" by default.
set -u
bin="$1"
what="$2"
scenario="${SCENARIO:-vm}"
here="$(cd "$(dirname "$0")" && pwd)"
cli="$bin/vkt3-cli"
emulator="$bin/vkt3-emulator"
# The test scripts' helpers: work folder, emulators started and stopped, flash checks.
source "$here/../tests/jack/jack_server.sh"
gadget="$here/../tests/vm/usb-gadget"
export VKT3_MIDI_API=alsa
timing=(--emulate-timing usb)

warn() {
    printf 'warning\t%s\t%s\n' "$scenario" "$*"
    exit 1
}

# timed_update TEXT ARGS...: vkt3-cli update ARGS, one row with its time from start to exit.
timed_update() {
    local text="$1"
    shift
    local start end
    start=$(now)
    "$cli" update --quiet "$@" >"$work/update.out" 2>&1
    local rc=$?
    end=$(now)
    [[ $rc == 0 ]] && grep -qF "Version update completed." "$work/update.out" ||
        warn "$text: exit $rc, $(tail -n 1 "$work/update.out")"
    printf 'figure\t%s\t%s\t%s\ts\n' "$scenario" "$text" "$(elapsed "$start" "$end")"
}

"$cli" image 143 --output "$work/image.bin" >/dev/null || warn "no image 143"

case "$what" in
bound)
    "$bin/update_bench" --usb-runs 1 usb-bound 2>"$work/bench.err" |
        awk -F'\t' -v s="$scenario" '
          $1 == "figure" && ($3 ~ /^whole update, measured/ || $3 ~ /^lower bound/ ||
                             $3 ~ /^measured less bound/) {
            printf "figure\t%s\tin-process bus, USB model: %s\t%s\t%s\n", s, $3, $4, $5 }
          $1 == "warning" { printf "warning\t%s\t%s\n", s, $3 }'
    ;;
gadget)
    "$gadget" add 1 >/dev/null || warn "no USB device"
    start_emulator "$work/fresh.log" --raw-midi vkt3g1 --flash-out "$work/original.bin" ||
        warn "fresh emulator"
    stop_pid "$last_pid" || warn "the fresh emulator did not end cleanly"
    start_emulator "$work/a.log" --raw-midi vkt3g1 --flash-out "$work/a.bin" "${timing[@]}" ||
        warn "emulator"
    timed_update "update over the USB gadget, ALSA sequencer" --midi-api alsa
    stop_pid "$last_pid" || warn "the emulator did not end cleanly"
    check_flash "$work/a.bin" "$work/original.bin" "$work/image.bin" ||
        warn "the flash after the update over the USB gadget"
    ;;
sequencer)
    modprobe snd-seq || warn "no ALSA sequencer"
    start_emulator "$work/fresh.log" --flash-out "$work/original.bin" || warn "fresh emulator"
    stop_pid "$last_pid" || warn "the fresh emulator did not end cleanly"
    start_emulator "$work/a.log" --flash-out "$work/a.bin" "${timing[@]}" || warn "emulator"
    timed_update "update over the emulator's own sequencer ports" --midi-api alsa
    stop_pid "$last_pid" || warn "the emulator did not end cleanly"
    check_flash "$work/a.bin" "$work/original.bin" "$work/image.bin" ||
        warn "the flash after the update over the sequencer"
    ;;
bus-usb)
    timed_update "vkt3-cli update --emulate, USB model's timing" --emulate "${timing[@]}"
    ;;
bus-instant)
    timed_update "vkt3-cli update --emulate, instant device" --emulate
    ;;
*)
    warn "unknown measurement $what"
    ;;
esac
