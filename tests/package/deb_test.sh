#!/usr/bin/env bash
# Makes the Debian package with CPack and checks its name, its control fields (the version of
# the build, dependencies computed from the programs) and that it holds exactly the files below.
set -euo pipefail
: "${VKT3_PACKAGE_DIR:?}" "${VKT3_VERSION:?}" "${VKT3_CPACK:?}" "${VKT3_CPACK_CONFIG:?}"

fail() { echo "FAILED: $*"; exit 1; }

rm -rf "$VKT3_PACKAGE_DIR"
mkdir -p "$VKT3_PACKAGE_DIR"
"$VKT3_CPACK" --config "$VKT3_CPACK_CONFIG" -G DEB -B "$VKT3_PACKAGE_DIR" >"$VKT3_PACKAGE_DIR/cpack.log" 2>&1 ||
  { cat "$VKT3_PACKAGE_DIR/cpack.log"; fail "cpack"; }
deb="$VKT3_PACKAGE_DIR/vkt3-updater_${VKT3_VERSION}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { ls "$VKT3_PACKAGE_DIR"; fail "no $deb"; }

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = vkt3-updater ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VKT3_VERSION" ] || fail "Version: $(field Version), not $VKT3_VERSION"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description | sed -n 2p)" ] || fail "the description has no long text"
# The libraries the programs link, as dpkg-shlibdeps finds them.
depends=$(field Depends)
for library in libc6 libstdc++6 libasound2 libqt6widgets6 librtmidi6; do
  [[ ", $depends," == *", $library "* ]] || fail "Depends lacks $library: $depends"
done

expected=$(cat <<LIST
/usr/bin/vkt3-cli
/usr/bin/vkt3-emulator
/usr/bin/vkt3-updater
/usr/share/applications/vkt3-updater.desktop
/usr/share/bash-completion/completions/vkt3-cli
/usr/share/doc/vkt3-updater/changelog.gz
/usr/share/doc/vkt3-updater/copyright
/usr/share/icons/hicolor/16x16/apps/vkt3-updater.png
/usr/share/icons/hicolor/32x32/apps/vkt3-updater.png
/usr/share/icons/hicolor/48x48/apps/vkt3-updater.png
/usr/share/man/man1/vkt3-cli.1.gz
/usr/share/man/man1/vkt3-emulator.1.gz
/usr/share/man/man1/vkt3-updater.1.gz
/usr/share/metainfo/com.kavo.vkt3_updater.metainfo.xml
LIST
)
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv | awk '$1 !~ /^d/ {print substr($6, 2)}' | sort)
[ "$files" = "$expected" ] || { diff <(echo "$expected") <(echo "$files") || true; fail "the files differ"; }

# Sizes of the icons, and no program with debugging information left in it.
contents="$VKT3_PACKAGE_DIR/contents"
rm -rf "$contents"
dpkg-deb -x "$deb" "$contents"
for size in 16 32 48; do
  file "$contents/usr/share/icons/hicolor/${size}x$size/apps/vkt3-updater.png" |
    grep -q "PNG image data, $size x $size," || fail "the ${size}x$size icon"
done
for program in vkt3-cli vkt3-emulator vkt3-updater; do
  file "$contents/usr/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
done
echo "made $deb"
