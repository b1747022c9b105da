#!/usr/bin/env bash
# The resources of vkt3-updater.exe, as the system's own resource functions find them: the six
# firmware images with their sizes, tags and trailers (no 146), the string table, both dialog
# layouts, icon 128 and the manifest.
source "$(dirname "$0")/wine_env.sh"

wine "$VKT3_BIN_DIR/window_driver.exe" resources "$(windows_path "$VKT3_BIN_DIR/vkt3-updater.exe")" \
  >"$work/resources.out" 2>"$work/resources.log"
tr -d '\r' <"$work/resources.out" >"$work/found.txt"

cat >"$work/expected.txt" <<'EXPECTED'
bin 140 missing
bin 141 missing
bin 142 size 131072 tag 1.00 signature Kavo Instruments
bin 143 size 1048576 tag 1.21 signature Kavo Instruments
bin 144 size 1048576 tag 1.00 signature Kavo Instruments
bin 145 size 131072 tag 1.00 signature Kavo Instruments
bin 146 missing
bin 147 size 151552 tag 1.00 signature Kavo Instruments
bin 148 size 634880 tag 1.00 signature Kavo Instruments
bin 149 missing
bin 150 missing
string 101 "About KAVO VKT-3 Firmware Updater(&A)..."
string 102 "Time out error(1)"
string 103 "Time out error(2)"
string 104 "Time out error(3)"
string 105 "Illegal device connected."
string 106 "Please set the Version update mode."
string 107 "Transfer error occurred."
string 108 "Version update completed."
string 109 "In Progress."
string 110 "Can't open MIDI In device."
string 111 "Error"
string 112 "KAVO VKT-3 Firmware Updater"
string 113 "Can't open MIDI Out device."
string 114 "Erasing Flash memory."
string 115 "Data transmit  %d / %d "
string 117 "Time out error(4)"
string 118 "Time out error(5)"
string 119 "Time out error(6)"
string 120 "Please close Fadrex and all applications."
dialog 100 style 0x80C800C0 exstyle 0x00000000 size 235x60 font 9 "MS UI Gothic" caption "About KAVO VKT-3 Firmware Updater"
  control -1 STATIC 0x50000003 11,17 20x20 "#128"
  control -1 STATIC 0x50020000 40,45 188x8 "Copyright (C) KAVO. All rights reserved."
  control 1 BUTTON 0x50030001 178,6 50x16 "OK"
  control 1003 EDIT 0x50010800 39,19 134x14 ""
dialog 103 style 0x90C800C0 exstyle 0x00040000 size 239x133 font 9 "MS UI Gothic" caption ""
  control 1 BUTTON 0x50010001 118,110 50x16 "Execute"
  control 2 BUTTON 0x50010000 182,110 50x16 "Exit"
  control 1000 COMBOBOX 0x40210003 7,23 225x115 ""
  control 1001 COMBOBOX 0x40210003 7,21 225x115 ""
  control 1002 MSCTLS_PROGRESS32 0x50800000 7,84 225x14 ""
  control 1003 EDIT 0x50010880 7,68 220x12 ""
  control 1004 BUTTON 0x50010001 146,37 87x16 "Rescan Device"
  control 1005 STATIC 0x5000000E 7,105 13x14 ""
  control 1006 EDIT 0x50010880 7,56 29x12 ""
  control 1007 BUTTON 0x50010000 47,111 57x15 "Version Check"
  control 1008 EDIT 0x50011804 7,15 225x21 ""
icon 128 present
manifest level="asInvoker" present
manifest >true</dpiAware> present
manifest name="Microsoft.Windows.Common-Controls" version="6.0.0.0" present
EXPECTED
diff -u "$work/expected.txt" "$work/found.txt" || fail "the resources differ"
