#!/usr/bin/env bash
# Inside the test machine (tests/vm/vm-run): the shipped vkt3-updater.exe under Wine with its
# ALSA driver, so that its MIDI calls are Wine's real WinMM over the kernel's ALSA sequencer.
# The emulated device offers sequencer ports under the names Windows gives the device's ports
# (vkt3-emulator --windows-port-names). In one run of the program, by clicks: the device is
# found, a version check shows its report, then an update completes; the device's flash then
# holds image 143 where the main firmware lives and is otherwise as it started.
#   wine_midi.sh EMULATOR WINE_DIR
# EMULATOR is the release build's vkt3-emulator; WINE_DIR holds the prefix that
# tests/vm/wine-prefix made. The environment gives VKT3_BIN_DIR (the Windows programs) and
# VKT3_IMAGE_DIR (the firmware images), as for the Wine tests.
set -euo pipefail
emulator="${1:?usage: wine_midi.sh EMULATOR WINE_DIR}"
export VKT3_WINE_DIR="${2:?usage: wine_midi.sh EMULATOR WINE_DIR}"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../wine/wine_env.sh"
# Wine's ALSA driver, which the other Wine tests turn off, is the point here.
export WINEDLLOVERRIDES="mscoree,mshtml="

emulator_pid=""
trap 'status=$?; [ -z "$emulator_pid" ] || kill "$emulator_pid" 2>/dev/null; (exit $status); stop_all' EXIT

# start_device NAME ARGS...: an emulator with the Windows port names, its flash written to
# $work/NAME.bin when it ends; waited for until it says "ready".
start_device() {
  local name="$1"
  shift
  "$emulator" --windows-port-names --flash-out "$work/$name.bin" "$@" \
    >"$work/$name-emulator.log" 2>&1 &
  emulator_pid=$!
  for _ in $(seq 600); do
    grep -qx ready "$work/$name-emulator.log" && return 0
    kill -0 "$emulator_pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

stop_device() {
  kill -TERM "$emulator_pid"
  local status=0
  wait "$emulator_pid" || status=$?
  emulator_pid=""
  return $status
}

elapsed() {
  echo "$((SECONDS - $1)) s"
}

modprobe snd-seq || fail "no ALSA sequencer"
start_device original || fail "the fresh device did not start"
stop_device || fail "the fresh device did not end cleanly"
# The path, not the pace, is what this proves: the device answers at once.
start_device flash --requests-out "$work/requests.txt" --emulate-timing off || fail "the device did not start"
echo "the device's sequencer client and ports:"
aconnect -l | sed -n "/^client [0-9]*: 'KAVO VKT-3/,/^client/p" | grep -v "^client [0-9]*: '[^K]"

start_display
title='"KAVO VKT-3 System v1.21 Updater"'
input_list=$(resource_id kInputListId)
output_list=$(resource_id kOutputListId)
device_status=$(resource_id kDeviceStatusId)
version_check=$(resource_id kVersionCheckId)
execute=$(resource_id kExecuteId)
status_line=$(resource_id kStatusLineId)
step_counter=$(resource_id kStepCounterId)
# Wine's first start in the machine, and an update at the speed of the software-emulated
# machine, take minutes where the driver's waits are made for a desktop.
export VKT3_DRIVER_TIMEOUT_MS=300000

begin=$SECONDS
launch updater "$VKT3_BIN_DIR/vkt3-updater.exe"
drive <<SCRIPT || fail "finding the device: $(cat "$work/drive.log")"
box "KAVO VKT-3 Firmware Updater" "Please close Fadrex and all applications."
text $title $device_status "Device found. \r\nReady for update."
list-print $title $input_list
list-print $title $output_list
SCRIPT
echo "the window and the device found after $(elapsed $begin)"
tr -d '\r' <"$work/drive.out" >"$work/ports.txt"
echo "the program's port lists (input, then output; * chosen):"
cat "$work/ports.txt"
grep -qx '\* MIDIIN2 (KAVO VKT-3)' "$work/ports.txt" || fail "the input port was not chosen"
grep -qx '\* MIDIOUT2 (KAVO VKT-3)' "$work/ports.txt" || fail "the output port was not chosen"

begin=$SECONDS
drive <<SCRIPT || fail "version check: $(cat "$work/drive.log")"
click $title $version_check
box-print "Version Information"
enabled $title $version_check 1
SCRIPT
echo "version check by clicks: $(elapsed $begin)"
tr -d '\r' <"$work/drive.out" >"$work/report.txt"
cat "$work/report.txt"
grep -qx $'MAIN:\t\t1.10 -> 1.21' "$work/report.txt" || fail "the version report"
grep -q ReadMemory "$work/requests.txt" || fail "the version check read nothing"

begin=$SECONDS
VKT3_DRIVER_TIMEOUT_MS=600000 drive <<SCRIPT || fail "update: $(cat "$work/drive.log")"
click $title $execute
text $title $status_line "Version update completed."
text $title $step_counter "2/2"
close $title
gone $title
SCRIPT
echo "update by clicks: $(elapsed $begin)"
# Under Wine 8 with its ALSA driver a program that used WinMM nearly always ends by a
# segmentation fault once its own code is done: in the driver's MIDI notification thread, as
# the process exits (a program that only counts the MIDI devices ends so too). That status
# stands for a clean end here; a fault in the program's own code would go through Windows'
# exception handling instead.
status=0
finished updater || status=$?
[[ $status == 0 || $status == 139 ]] || fail "the updater ended with status $status"
stop_device || fail "the device did not end cleanly"
[[ $(grep -c WriteBlock "$work/requests.txt") -ge 512 ]] || fail "fewer than 512 blocks"
# The main firmware's region: 0x140000, 1 MiB; the rest as the device started.
main=$((0x140000)) size=$((0x100000))
cmp -i "$main:0" -n "$size" "$work/flash.bin" "$VKT3_IMAGE_DIR/143.bin" ||
  fail "the device's flash does not hold image 143"
cmp -n "$main" "$work/flash.bin" "$work/original.bin" || fail "the flash before the image changed"
cmp -i $((main + size)) "$work/flash.bin" "$work/original.bin" ||
  fail "the flash after the image changed"
echo "passed: wine"
