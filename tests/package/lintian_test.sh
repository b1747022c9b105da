#!/usr/bin/env bash
# lintian finds no error in the Debian package (its warnings are printed, and allowed).
set -euo pipefail
: "${VKT3_PACKAGE_DIR:?}" "${VKT3_VERSION:?}"
deb="$VKT3_PACKAGE_DIR/vkt3-updater_${VKT3_VERSION}_$(dpkg --print-architecture).deb"
lintian --fail-on error --tag-display-limit 0 "$deb"
