#!/usr/bin/env bash
# The desktop entry and the AppStream metainfo that the Debian package installs are valid, and
# the metainfo names the desktop entry and this build's version.
set -euo pipefail
: "${VKT3_PACKAGE_DIR:?}" "${VKT3_VERSION:?}"
deb="$VKT3_PACKAGE_DIR/vkt3-updater_${VKT3_VERSION}_$(dpkg --print-architecture).deb"
fail() { echo "FAILED: $*"; exit 1; }

contents=$(mktemp -d)
trap 'rm -rf "$contents"' EXIT
dpkg-deb -x "$deb" "$contents"
desktop="$contents/usr/share/applications/vkt3-updater.desktop"
metainfo="$contents/usr/share/metainfo/com.kavo.vkt3_updater.metainfo.xml"

desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"

grep -qx 'Exec=vkt3-updater' "$desktop" || fail "the desktop entry does not start vkt3-updater"
grep -qx 'Icon=vkt3-updater' "$desktop" || fail "the desktop entry names another icon"
grep -q '<launchable type="desktop-id">vkt3-updater.desktop</launchable>' "$metainfo" ||
  fail "the metainfo does not name the desktop entry"
grep -Eq "<release version=\"${VKT3_VERSION//./\\.}\" date=\"[0-9]{4}-[0-9]{2}-[0-9]{2}\"/>" \
  "$metainfo" || fail "the metainfo's release is not $VKT3_VERSION"
echo "desktop entry and metainfo valid"
