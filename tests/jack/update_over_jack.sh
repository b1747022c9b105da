#!/bin/bash
# vkt3-cli against vkt3-emulator over a private JACK server:
#   update_over_jack.sh CLI EMULATOR default   version, update, version again; flash checked
#   update_over_jack.sh CLI EMULATOR model6b   a device of model 0x6B is identified and updated
#   update_over_jack.sh CLI EMULATOR played    the device sends channel messages around every
#                                              reply and a clock byte inside it; the updater
#                                              receives every reply whole
set -u
cli="$1"
emulator="$2"
scenario="$3"
source "$(dirname "$0")/jack_server.sh"

# By default the MAIN region starts erased, so that the whole image must cross JACK for the
# flash check to pass.
device_options=(--emulate-tag 3=erased)
boot_row="BOOT       1.00    1.00"
main_before="MAIN       Erased  1.21     update available"
if [[ "$scenario" == model6b ]]; then
    device_options=(--emulate-model 0x6B --emulate-tag 0=0.9)
    boot_row="BOOT       0.9     1.00"
    main_before="MAIN       1.10    1.21     update available"
fi
update_options=()
if [[ "$scenario" == played ]]; then
    device_options+=(--emulate-channel-messages)
    update_options=(--midi-api jack --verbose)
fi

start_jack "vkt3-test-$$-$scenario" 128 || fail "no JACK server"
"$cli" image 143 --output "$work/image.bin" >/dev/null || fail "image 143"

# The device's content at start: a fresh emulator's flash.
start_emulator "$work/fresh.log" --flash-out "$work/original.bin" "${device_options[@]}" ||
    fail "fresh emulator"
stop_pid "$last_pid" || fail "the fresh emulator did not end cleanly"

start_emulator "$work/emulator.log" --flash-out "$work/flash.bin" "${device_options[@]}" ||
    fail "emulator"
device=$last_pid

"$cli" version >"$work/before.out" 2>&1 || { cat "$work/before.out"; fail "version before"; }
grep -qxF "$boot_row" "$work/before.out" || {
    cat "$work/before.out"
    fail "the boot tag is not in the report"
}
grep -qxF "$main_before" "$work/before.out" || {
    cat "$work/before.out"
    fail "the report before the update"
}

start=$(now)
"$cli" update "${update_options[@]}" >"$work/update.out" 2>&1 ||
    { tail -5 "$work/update.out"; fail "update"; }
echo "update over JACK ($scenario): $(elapsed "$start" "$(now)") s"
grep -q "Version update completed." "$work/update.out" || fail "no completion line"
if [[ "$scenario" == played ]]; then
    # The device answers every request with one Ack, so a reply lost to a channel message
    # shows as one Ack fewer than requests: 512 or more WriteBlocks (a loaded machine may make
    # a wait run out and a block go again, and that block is answered again), plus Begin, the
    # two erase passes and End.
    writes=$(grep -c '^-> F0 52 00 6C 02 ' "$work/update.out")
    acks=$(grep -c '^<- F0 52 00 6C 00 00 F7' "$work/update.out")
    ((writes >= 512)) || fail "$writes WriteBlocks sent, fewer than 512"
    ((acks == writes + 4)) || fail "$acks Acks received for $writes WriteBlocks and 4 commands"
    ! grep -q '^<-.* F8' "$work/update.out" || fail "a clock byte was left inside a reply"
    echo "every request answered: $writes WriteBlocks, $acks Acks"
fi

"$cli" version >"$work/after.out" 2>&1 || { cat "$work/after.out"; fail "version after"; }
grep -qxF "MAIN       1.21    1.21" "$work/after.out" || {
    cat "$work/after.out"
    fail "the report after the update"
}

stop_pid "$device" || fail "the emulator did not end cleanly"
check_flash "$work/flash.bin" "$work/original.bin" "$work/image.bin" ||
    fail "the device's flash is not the original with image 143 at 0x140000"
echo "flash checked: image 143 at 0x140000, the rest as before"
