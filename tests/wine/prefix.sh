#!/usr/bin/env bash
# The Wine prefix that the Wine tests share: `setup` makes a fresh one, `cleanup` removes it.
set -euo pipefail
: "${VKT3_WINE_DIR:?}"
export WINEPREFIX="$VKT3_WINE_DIR/prefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winealsa.drv=d"

case "${1:-}" in
  setup)
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$VKT3_WINE_DIR"
    mkdir -p "$VKT3_WINE_DIR"
    wineboot -i >"$VKT3_WINE_DIR/wineboot.log" 2>&1
    # Without a window manager, Wine's managed windows each wait about 2 s when hidden.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f \
      >"$VKT3_WINE_DIR/reg.log" 2>&1
    wineserver -w
    ;;
  cleanup)
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$VKT3_WINE_DIR"
    ;;
  *)
    echo "usage: prefix.sh setup|cleanup" >&2
    exit 2
    ;;
esac
