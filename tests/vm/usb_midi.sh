#!/bin/bash
# Inside the test machine (tests/vm/vm-run): vkt3-cli over the ALSA sequencer against the
# emulated device behind a USB MIDI gadget, so that the kernel's USB MIDI class driver carries
# every message, as it does for the real device.
#   usb_midi.sh [--page PAGE_DIR] CLI EMULATOR SCENARIO...
# runs the scenarios one after the other in the same machine, each from a clean state (its
# programs stopped and its gadgets taken apart when it ends, however it ends):
#   commands    ports, version, verify, update, update --verify
#   unplug      the gadget unbound mid-update, then plugged in again
#   two         two gadgets and update --all
#   qt          vkt3-updater under Xvfb, a version check and an update by clicks
#   web         the web page (PAGE_DIR) over Chromium's Web MIDI, by clicks
#   sequencer   update over the emulator's own sequencer ports, which are one client, as a USB
#               device's are
# Each update is checked against the emulator's flash: image 143 at 0x140000, the rest as the
# device started. The output names each scenario as it starts and ends; the exit status is 1
# when any failed, 77 when every one was skipped.
set -u
page_dir=""
if [[ "${1:-}" == --page ]]; then
    page_dir="$2"
    shift 2
fi
cli="$1"
emulator="$2"
shift 2
scenarios=("$@")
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

image="$work/image.bin"
"$cli" image 143 --output "$image" >/dev/null || fail "image 143"
# The unplug scenario's device keeps the USB model's timing: its update must still be under
# way when the cable is pulled, whatever the machine's pace. The other updates prove the path
# through the kernel, which sets the pace there; their device answers at once.
usb_timing=(--emulate-timing usb)
timing=(--emulate-timing off)


scenario_commands() {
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
    expect version 0 "MAIN       Erased  1.21     update available"
    run update update
    expect update 0 "Version update completed."
    run verify verify
    expect verify 0 ""
    run version-after version
    expect version-after 0 "MAIN       1.21    1.21"
    stop_pid "$last_pid" || fail "the emulator did not end cleanly"
    check_flash "$work/a.bin" "$work/erased.bin" "$image" || fail "flash after update"

    fresh_device vkt3g1 original
    start_emulator "$work/b.log" --raw-midi vkt3g1 --flash-out "$work/b.bin" "${timing[@]}" ||
        fail "emulator"
    run update-verify update --verify
    expect update-verify 0 "Version update completed."
    stop_pid "$last_pid" || fail "the emulator did not end cleanly"
    check_flash "$work/b.bin" "$work/original.bin" "$image" ||
        fail "flash after update --verify"
}

scenario_unplug() {
    "$gadget" add 1 || fail "no USB device"
    fresh_device vkt3g1 original
    start_emulator "$work/a.log" --raw-midi vkt3g1 --flash-out "$work/a.bin" "${usb_timing[@]}" ||
        fail "emulator"
    device=$last_pid
    "$cli" update --midi-api alsa >"$work/cut.out" 2>&1 &
    update=$!
    started_pids+=("$update")
    wait_for_text "$work/cut.out" "/ 1048576  20%" "$update" ||
        { cat "$work/cut.out"; fail "the update did not get to 20 %"; }
    "$gadget" unplug 1 || fail "the gadget was not unbound"
    echo "unplugged during: $(grep -a 'Data transmit' "$work/cut.out" | tail -1)"
    wait "$update"
    rc=$?
    forget_pid "$update"
    echo "the update with the cable pulled: exit $rc"
    expect cut 3 "Time out error("
    grep -a -A2 "Time out error(" "$work/cut.out"
    "$gadget" plug 1 || fail "the gadget was not bound again"
    run again update
    expect again 0 "Version update completed."
    stop_pid "$device" || fail "the emulator did not end cleanly"
    check_flash "$work/a.bin" "$work/original.bin" "$image" ||
        fail "flash after the update that followed"
}

scenario_two() {
    "$gadget" add 1 && "$gadget" add 2 || fail "no two USB devices"
    fresh_device vkt3g1 original
    start_emulator "$work/a.log" --raw-midi vkt3g1 --flash-out "$work/a.bin" "${timing[@]}" ||
        fail "emulator 1"
    first=$last_pid
    start_emulator "$work/b.log" --raw-midi vkt3g2 --flash-out "$work/b.bin" "${timing[@]}" ||
        fail "emulator 2"
    second=$last_pid
    # The window's own discovery, which "ports" shows, takes one device at a time.
    run ports ports --all
    expect ports 2 "Multiple devices found."
    for line in "KAVO VKT-3 .*system: KAVO VKT-3:KAVO VKT-3 MIDI 1 20:0" \
                "MIDIIN2 (KAVO VKT-3) .*system: KAVO VKT-3:KAVO VKT-3 MIDI 2 20:1" \
                "KAVO VKT-3 (2) .*system: KAVO VKT-3:KAVO VKT-3 MIDI 1 [0-9]*:0" \
                "MIDIIN2 (2) (KAVO VKT-3 (2)) .*system: KAVO VKT-3:KAVO VKT-3 MIDI 2 [0-9]*:1"; do
        grep -q "^ *[0-9]*  $line" "$work/ports.out" || { cat "$work/ports.out"; fail "no port $line"; }
    done
    run all update --all
    expect all 0 "[device 2] "
    for n in 1 2; do
        grep -qF "[device $n] [2/2] Version update completed." "$work/all.out" ||
            { cat "$work/all.out"; fail "device $n not completed"; }
    done
    stop_pid "$first" || fail "emulator 1 did not end cleanly"
    stop_pid "$second" || fail "emulator 2 did not end cleanly"
    check_flash "$work/a.bin" "$work/original.bin" "$image" || fail "flash of device 1"
    check_flash "$work/b.bin" "$work/original.bin" "$image" || fail "flash of device 2"
}

scenario_qt() {
    # The desktop program by clicks on a private X server: a version check, then an update.
    updater="$(dirname "$cli")/vkt3-updater"
    "$gadget" add 1 || fail "no USB device"
    fresh_device vkt3g1 original
    start_emulator "$work/a.log" --raw-midi vkt3g1 --flash-out "$work/a.bin" \
        --requests-out "$work/requests.txt" "${timing[@]}" || fail "emulator"
    device=$last_pid
    Xvfb :7 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    started_pids+=($!)
    export DISPLAY=:7
    for ((i = 0; i < 300; i++)); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
    QT_QPA_PLATFORM=xcb "$updater" >"$work/updater.log" 2>&1 &
    started_pids+=($!)
    # find_window TITLE: the id of the visible window of that title, within a minute.
    find_window() {
        local id
        for ((i = 0; i < 300; i++)); do
            id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1)
            [[ -n "$id" ]] && { echo "$id"; return 0; }
            sleep 0.2
        done
        return 1
    }
    # press WINDOW FRACTION_X FRACTION_Y: a click at that point of the window.
    press() {
        local width height
        eval "$(xdotool getwindowgeometry --shell "$1")"
        xdotool mousemove --window "$1" "$(awk -v w="$WIDTH" -v f="$2" 'BEGIN { printf "%d", w * f }')" \
            "$(awk -v h="$HEIGHT" -v f="$3" 'BEGIN { printf "%d", h * f }')" click 1
    }
    box=$(find_window '^KAVO VKT-3 Firmware Updater$') || fail "no warning box"
    xdotool windowfocus --sync "$box" key Return
    window=$(find_window '^KAVO VKT-3 System v1\.21 Updater$') || fail "no updater window"
    # The buttons' centres in the layout's dialog units (239 by 133): Version Check at
    # (75.5, 118.5), Execute at (143, 118).
    press "$window" 0.316 0.891
    report=$(find_window '^Version Information$') || fail "no version report"
    grep -q ReadMemory "$work/requests.txt" || fail "the version check read nothing"
    xdotool windowfocus --sync "$report" key Return
    for ((i = 0; i < 300; i++)); do
        [[ -z "$(xdotool search --onlyvisible --name '^Version Information$' 2>/dev/null)" ]] && break
        sleep 0.2
    done
    press "$window" 0.598 0.887
    start=$(now)
    wait_for_text "$work/requests.txt" EndUpdate "$device" || fail "the update did not end"
    echo "update by clicks: $(elapsed "$start" "$(now)") s to its last request"
    [[ $(grep -c WriteBlock "$work/requests.txt") -ge 512 ]] || fail "fewer than 512 blocks"
    stop_pid "$device" || fail "the emulator did not end cleanly"
    check_flash "$work/a.bin" "$work/original.bin" "$image" ||
        fail "flash after the update by clicks"
}

scenario_web() {
    # The web page in headless Chromium over the browser's own Web MIDI: PAGE_DIR is the
    # built page (build/web/page), served by scripts/serve.
    [[ -n "$page_dir" ]] || fail "no folder of the web page given (--page)"
    [[ -f "$page_dir/index.html" ]] || {
        echo "no web page in $page_dir: build it first (cmake --preset web && cmake --build --preset web)"
        exit 77
    }
    # Chromium takes a sequencer client of a sound card as a device only once udev knows
    # the card, as on a desktop.
    /lib/systemd/systemd-udevd --daemon || fail "no udev"
    udev_started=1
    # Chromium numbers the sequencer's ports in client order, counting one it could not open
    # (the gadget's own port 2, which the emulator holds), so every port after that one is
    # off by one: sends to the device's port 2 reach its port 1. On a desktop there is no
    # gadget side; here its card comes after the device's, so nothing before the device is
    # left unopened.
    export VKT3_GADGET_CARD_BASE=4
    "$gadget" add 1 || fail "no USB device"
    udevadm trigger --action=add --subsystem-match=sound && udevadm settle --timeout=120 ||
        fail "udev did not settle"
    fresh_device vkt3g1 original
    start_emulator "$work/a.log" --raw-midi vkt3g1 --flash-out "$work/a.bin" "${timing[@]}" ||
        fail "emulator"
    start=$(now)
    # Chromium takes its time to start on emulated processors, more on a busy host.
    VKT3_PAGE_DIR="$page_dir" NODE_PATH="$here/../web/node_modules" \
        VKT3_BROWSER_TIMEOUT_MS=600000 node "$here/../web/page_test.js" update_by_clicks_system_midi ||
        fail "the page over Web MIDI"
    echo "the page's version check, update and version check: $(elapsed "$start" "$(now)") s"
    stop_pid "$last_pid" || fail "the emulator did not end cleanly"
    check_flash "$work/a.bin" "$work/original.bin" "$image" ||
        fail "flash after the page's update"
}

scenario_sequencer() {
    modprobe snd-seq || fail "no ALSA sequencer"
    start_emulator "$work/fresh.log" --flash-out "$work/original.bin" || fail "fresh emulator"
    stop_pid "$last_pid" || fail "the fresh emulator did not end cleanly"
    start_emulator "$work/a.log" --flash-out "$work/a.bin" "${timing[@]}" || fail "emulator"
    aconnect -l >"$work/clients.out"
    clients=$(grep -c "^client [0-9]*: 'KAVO VKT-3'" "$work/clients.out")
    [[ "$clients" == 1 ]] || { cat "$work/clients.out"; fail "$clients clients of the device"; }
    run ports ports --all
    expect ports 0 "Device found."
    for line in "KAVO VKT-3 .*system: KAVO VKT-3:KAVO VKT-3 MIDI 1 " \
                "MIDIIN2 (KAVO VKT-3) .*system: KAVO VKT-3:KAVO VKT-3 MIDI 2 "; do
        grep -q "^ *[0-9]*  $line" "$work/ports.out" || { cat "$work/ports.out"; fail "no port $line"; }
    done
    run update update
    expect update 0 "Version update completed."
    stop_pid "$last_pid" || fail "the emulator did not end cleanly"
    check_flash "$work/a.bin" "$work/original.bin" "$image" || fail "flash after update"
}

# What a scenario leaves behind is gone when it ends, however it ends: its programs, its
# gadgets (whose card numbers the next one's port checks count on) and udev where it started it.
end_scenario() {
    local status=$? g
    stop_started
    [[ -z "${udev_started:-}" ]] || udevadm control --exit
    for g in /sys/kernel/config/usb_gadget/vkt3-*; do
        [[ -d "$g" ]] || continue
        "$gadget" remove "${g##*-}" || { echo "the gadget ${g##*/} could not be taken apart"; status=75; }
    done
    exit "$status"
}

failed=()
skipped=()
for scenario in "${scenarios[@]}"; do
    declare -F "scenario_$scenario" >/dev/null || { failed+=("$scenario"); echo "unknown scenario $scenario"; continue; }
    echo "=== $scenario"
    start=$(now)
    # In a subshell of its own, with a work folder of its own: a failure ends the scenario
    # alone, and the next starts from a clean machine.
    (
        work="$work/$scenario"
        mkdir "$work"
        trap end_scenario EXIT
        "scenario_$scenario"
    )
    status=$?
    took=$(elapsed "$start" "$(now)")
    case "$status" in
    0) echo "passed: $scenario ($took s)" ;;
    77) skipped+=("$scenario"); echo "skipped: $scenario" ;;
    75)
        failed+=("$scenario")
        echo "FAILED: $scenario ($took s), and the machine could not be cleaned up after it"
        break
        ;;
    *) failed+=("$scenario"); echo "FAILED: $scenario ($took s)" ;;
    esac
done
if ((${#failed[@]})); then
    echo "failed scenarios: ${failed[*]}"
    exit 1
fi
((${#skipped[@]} < ${#scenarios[@]})) || exit 77
