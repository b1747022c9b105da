#!/usr/bin/env bash
# A version check and a full update in the Win32 window against the emulated device (the test
# build vkt3-updater-emulated.exe), with the boxes answered from outside; afterwards the
# device's flash holds image 143 where the main firmware lives. An update that fails because
# the device is not in update mode. Then closing the window in the middle of an update ends the
# program. Every run asks for a 1 ms timer period and gives it back when it ends, before the
# window waits for the user again; the test build keeps an account of those requests.
source "$(dirname "$0")/wine_env.sh"
start_display
program="$VKT3_BIN_DIR/vkt3-updater-emulated.exe"
title='"KAVO VKT-3 System v1.21 Updater"'
warning='box "KAVO VKT-3 Firmware Updater" "Please close Fadrex and all applications."'
execute=$(resource_id kExecuteId)
input_list=$(resource_id kInputListId)
output_list=$(resource_id kOutputListId)
status_line=$(resource_id kStatusLineId)
rescan=$(resource_id kRescanId)
step_counter=$(resource_id kStepCounterId)
version_check=$(resource_id kVersionCheckId)
device_status=$(resource_id kDeviceStatusId)

export VKT3_FLASH_DUMP VKT3_TIMER_ACCOUNT
VKT3_TIMER_ACCOUNT=$(windows_path "$work/timer.txt")

# timer_account BEGINS ENDS [HELD]: the program's account of its timer periods comes to show
# BEGINS periods asked for and ENDS given back, 1 ms the last one asked for, none refused, and
# HELD the periods still held (as PERIOD:COUNT; none when not given).
timer_account() {
  local want shown=""
  want=$(printf 'begins %s\nends %s\nrefused 0\nlast 1\nheld%s' "$1" "$2" "${3:+ $3}")
  for _ in $(seq 100); do
    shown=$(tr -d '\r' <"$work/timer.txt" 2>/dev/null || true)
    [ "$shown" = "$want" ] && return 0
    sleep 0.1
  done
  echo "timer account: ${shown//$'\n'/, }; expected ${want//$'\n'/, }"
  return 1
}

VKT3_FLASH_DUMP=$(windows_path "$work/flash.bin")
launch updater "$program"
drive <<SCRIPT || fail "version check"
$warning
text $title $device_status "Device found. \r\nReady for update."
visible $title $input_list 0
visible $title $output_list 0
click $title $version_check
box-print "Version Information"
enabled $title $version_check 1
SCRIPT
tr -d '\r' <"$work/drive.out" >"$work/report.txt"
grep -qx $'MAIN:\t\t1.10 -> 1.21' "$work/report.txt" || fail "version report: $(cat "$work/report.txt")"
timer_account 1 1 || fail "the version check's timer period"
drive <<SCRIPT || fail "update"
click $title $execute
text $title $status_line "Version update completed."
text $title $step_counter "2/2"
enabled $title $execute 0
enabled $title $version_check 0
enabled $title $rescan 1
SCRIPT
timer_account 2 2 || fail "the update's timer period"
drive <<SCRIPT || fail "closing after the update"
close $title
gone $title
SCRIPT
finished updater || fail "the updater"
timer_account 2 2 || fail "the timer periods at the end"
# The main firmware's region: 0x140000, 1 MiB.
cmp -i 1310720:0 -n 1048576 "$work/flash.bin" "$VKT3_IMAGE_DIR/143.bin" ||
  fail "the device's flash does not hold image 143"
unset VKT3_FLASH_DUMP

rm -f "$work/timer.txt"
VKT3_EMULATE_NOT_IN_UPDATE_MODE=1 launch failing "$program"
drive <<SCRIPT || fail "an update that fails"
$warning
click $title $execute
box "Error" "Please set the Version update mode."
enabled $title $execute 1
SCRIPT
timer_account 1 1 || fail "the failed update's timer period"
drive <<SCRIPT || fail "closing after the failed update"
close $title
gone $title
SCRIPT
finished failing || fail "the updater after a failed update"
timer_account 1 1 || fail "the timer periods after a failed update"

# At the speed of a USB MIDI link the transfer lasts long enough to look at it.
rm -f "$work/timer.txt"
VKT3_EMULATE_TIMING=usb launch closing "$program"
drive <<SCRIPT || fail "an update under way"
$warning
click $title $execute
text-starts $title $status_line "Data transmit"
SCRIPT
timer_account 1 0 1:1 || fail "the timer period during the transfer"
drive <<SCRIPT || fail "closing during an update"
text-starts $title $status_line "Data transmit"
close $title
gone $title
SCRIPT
finished closing 10 || fail "the updater closed during an update"
timer_account 1 1 || fail "the timer period after closing during an update"
