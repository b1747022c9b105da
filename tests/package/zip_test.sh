#!/usr/bin/env bash
# Makes the Windows zip with CPack and checks that it holds exactly the executable and a
# plain-text README naming this build's version. wine/ starts the executable from it.
set -euo pipefail
: "${VKT3_PACKAGE_DIR:?}" "${VKT3_VERSION:?}" "${VKT3_CPACK:?}" "${VKT3_CPACK_CONFIG:?}"
fail() { echo "FAILED: $*"; exit 1; }

rm -rf "$VKT3_PACKAGE_DIR"
mkdir -p "$VKT3_PACKAGE_DIR"
"$VKT3_CPACK" --config "$VKT3_CPACK_CONFIG" -G ZIP -B "$VKT3_PACKAGE_DIR" >"$VKT3_PACKAGE_DIR/cpack.log" 2>&1 ||
  { cat "$VKT3_PACKAGE_DIR/cpack.log"; fail "cpack"; }
zip="$VKT3_PACKAGE_DIR/vkt3-updater-${VKT3_VERSION}-win64.zip"
[ -f "$zip" ] || { ls "$VKT3_PACKAGE_DIR"; fail "no $zip"; }

entries=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
[ "$entries" = "README.txt vkt3-updater.exe " ] || fail "the zip holds: $entries"
contents="$VKT3_PACKAGE_DIR/contents"
rm -rf "$contents"
unzip -q "$zip" -d "$contents"
file "$contents/vkt3-updater.exe" | grep -q 'PE32+ executable (GUI) x86-64' ||
  fail "vkt3-updater.exe: $(file "$contents/vkt3-updater.exe")"
file "$contents/README.txt" | grep -q 'ASCII text, with CRLF line terminators' ||
  fail "README.txt: $(file "$contents/README.txt")"
head -n1 "$contents/README.txt" | grep -qF "Firmware Updater $VKT3_VERSION for Windows" ||
  fail "the README does not name version $VKT3_VERSION"
echo "made $zip"
