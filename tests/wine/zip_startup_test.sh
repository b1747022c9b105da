#!/usr/bin/env bash
# The start-up test on vkt3-updater.exe as the Windows zip holds it: the executable is taken
# from the zip (argument 1) into a folder of its own, beside the window driver.
set -euo pipefail
: "${VKT3_WINE_DIR:?}" "${VKT3_BIN_DIR:?}"
zip=$1
dir=$(mktemp -d "$VKT3_WINE_DIR/zip.XXXXXX")
trap 'rm -rf "$dir"' EXIT
unzip -q "$zip" vkt3-updater.exe -d "$dir"
cp "$VKT3_BIN_DIR/window_driver.exe" "$dir/"
VKT3_BIN_DIR=$dir "$(dirname "$0")/startup_test.sh"
