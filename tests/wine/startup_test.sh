#!/usr/bin/env bash
# Start-up of vkt3-updater.exe: the warning box comes before the window, each copy takes the
# lowest free instance slot (slot 1 again once its copy has ended) and shows it in its title; minimising and restoring through the
# system menu, the About box from the system menu (in slot 2 too, with the slot-1 text), and the
# refusal when all twenty slots are held.
source "$(dirname "$0")/wine_env.sh"
start_display
updater="$VKT3_BIN_DIR/vkt3-updater.exe"
warning='box "KAVO VKT-3 Firmware Updater" "Please close Fadrex and all applications."'
title1='"KAVO VKT-3 System v1.21 Updater"'
title2='"KAVO VKT-3 System v1.21 Updater (2)"'
about='"About KAVO VKT-3 Firmware Updater"'
version_box=$(resource_id kVersionBoxId)
about_ok=$(resource_id kAboutOkId)
about_command=$(resource_id kAboutBoxCommandId)

launch first "$updater"
drive <<SCRIPT || fail "first copy"
box-open "KAVO VKT-3 Firmware Updater" "Please close Fadrex and all applications."
absent $title1
$warning
window $title1
syscommand $title1 0xF020
iconic $title1 1
syscommand $title1 0xF120
iconic $title1 0
SCRIPT
# The About entry at the end of the real system menu, chosen with the keyboard.
window=$(xdotool search --sync --name '^KAVO VKT-3 System v1\.21 Updater$' | head -n1)
xdotool windowfocus --sync "$window" key alt+space Up Return
drive <<SCRIPT || fail "About box from the system menu"
text $about $version_box "KAVO VKT-3 System v1.21 Updater"
click $about $about_ok
gone $about
SCRIPT

launch second "$updater"
drive <<SCRIPT || fail "second copy and its About box"
$warning
window $title2
syscommand $title2 $about_command
text $about $version_box "KAVO VKT-3 System v1.21 Updater"
click $about $about_ok
gone $about
close $title1
gone $title1
SCRIPT
finished first || fail "first copy"

# Slot 1 is free again while slot 2 is still held.
launch third "$updater"
drive <<SCRIPT || fail "third copy"
$warning
window $title1
close $title1
gone $title1
close $title2
gone $title2
SCRIPT
finished third || fail "third copy"
finished second || fail "second copy"

# With every slot's name held by another process, a copy refuses to start.
launch holder "$VKT3_BIN_DIR/window_driver.exe" hold-slots 20 vkt3-wine-test-release
for _ in $(seq 300); do
  grep -q '^holding 20 slots' "$work/holder.log" 2>/dev/null && break
  sleep 0.1
done
grep -q '^holding 20 slots' "$work/holder.log" || fail "the slots could not be held"
launch refused "$updater"
drive <<SCRIPT || fail "refusal"
box-open "vkt3-updater" "It is forbidden to launch more than 20 instance of this application."
absent $title1
absent "KAVO VKT-3 Firmware Updater"
box "vkt3-updater" "It is forbidden to launch more than 20 instance of this application."
SCRIPT
finished refused || fail "the refused copy"
drive <<SCRIPT || fail "releasing the slots"
absent $title1
signal "vkt3-wine-test-release"
SCRIPT
finished holder || fail "the slot holder"
