#!/usr/bin/env bash
# A version check and a full update in the Win32 window against the emulated device (the test
# build vkt3-updater-emulated.exe), with the boxes answered from outside; afterwards the
# device's flash holds image 143 where the main firmware lives. Then closing the window in the
# middle of an update ends the program.
source "$(dirname "$0")/wine_env.sh"
start_display
program="$VKT3_BIN_DIR/vkt3-updater-emulated.exe"
title='"KAVO VKT-3 System v1.21 Updater"'
warning='box "KAVO VKT-3 Firmware Updater" "Please close Fadrex and all applications."'

export VKT3_FLASH_DUMP
VKT3_FLASH_DUMP=$(windows_path "$work/flash.bin")
launch updater "$program"
drive <<SCRIPT || fail "version check and update"
$warning
text $title 1008 "Device found. \r\nReady for update."
visible $title 1000 0
visible $title 1001 0
click $title 1007
box-print "Version Information"
click $title 1
text $title 1003 "Version update completed."
text $title 1006 "2/2"
enabled $title 1 0
enabled $title 1007 0
enabled $title 1004 1
close $title
gone $title
SCRIPT
finished updater || fail "the updater"
tr -d '\r' <"$work/drive.out" >"$work/report.txt"
grep -qx $'MAIN:\t\t1.10 -> 1.21' "$work/report.txt" || fail "version report: $(cat "$work/report.txt")"
# The main firmware's region: 0x140000, 1 MiB.
cmp -i 1310720:0 -n 1048576 "$work/flash.bin" "$VKT3_IMAGE_DIR/143.bin" ||
  fail "the device's flash does not hold image 143"

unset VKT3_FLASH_DUMP
launch closing "$program"
drive <<SCRIPT || fail "closing during an update"
$warning
click $title 1
text-starts $title 1003 "Data transmit"
close $title
gone $title
SCRIPT
finished closing 10 || fail "the updater closed during an update"
