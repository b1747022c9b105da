# Shared by the Wine tests (sourced): the prefix that the fixture made, a private X server for
# this test, the programs, and helpers to start, drive and end them. On exit the test's X server
# and every Wine process of the prefix are stopped.
#
# The test's environment gives VKT3_WINE_DIR (the fixture's folder), VKT3_BIN_DIR (the Windows
# programs) and VKT3_IMAGE_DIR (the firmware images the build embedded).
set -euo pipefail
: "${VKT3_WINE_DIR:?}" "${VKT3_BIN_DIR:?}"

export WINEPREFIX="$VKT3_WINE_DIR/prefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winealsa.drv=d"

work=$(mktemp -d "$VKT3_WINE_DIR/run.XXXXXX")
xvfb_pid=""

stop_all() {
  local status=$?
  wineserver -k >/dev/null 2>&1 || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  if [ $status -ne 0 ]; then
    for log in "$work"/*.log; do
      [ -s "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; }
    done
  fi
  rm -rf "$work"
  # A caller that made its own prefix for this run alone sets remove_wine_dir.
  [ -z "${remove_wine_dir:-}" ] || rm -rf "$VKT3_WINE_DIR"
  exit $status
}
trap stop_all EXIT

# A private X server on the first free display.
start_display() {
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.05
  done
  [ -s "$work/display" ] || { echo "Xvfb did not start"; return 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
}

# launch NAME PROGRAM [ARGS...]: starts a Windows program; its pid goes into pid_NAME. Wine's
# output goes to a file: its helper processes would keep a pipe open.
launch() {
  local name=$1
  shift
  wine "$@" >"$work/$name.log" 2>&1 &
  printf -v "pid_$name" '%s' $!
}

# drive: runs the window driver's script from standard input; its output goes to drive.out.
drive() {
  cat >"$work/script.txt"
  wine "$VKT3_BIN_DIR/window_driver.exe" "$(windows_path "$work/script.txt")" \
    >"$work/drive.out" 2>"$work/drive.log"
}

# finished NAME [SECONDS]: the program ended within the time (default 30 s) and with status 0.
finished() {
  local pid_var="pid_$1" limit=$((${2:-30} * 10))
  local pid=${!pid_var}
  for _ in $(seq "$limit"); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "$1 did not end"
    return 1
  fi
  wait "$pid"
}

# The path of a file as the Windows programs see it (Wine's drive Z: is the root).
windows_path() {
  printf 'Z:%s' "${1//\//\\}"
}

fail() {
  echo "FAILED: $*"
  exit 1
}

# resource_id NAME: the number that resources/resource_ids.h gives NAME (kExecuteId, say).
resource_ids_header="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/resources/resource_ids.h"
resource_id() {
  local id
  id=$(sed -nE "s/^inline constexpr int $1 = (0x[0-9A-Fa-f]+|[0-9]+);.*/\1/p" "$resource_ids_header")
  [ -n "$id" ] || { echo "resources/resource_ids.h has no $1" >&2; return 1; }
  printf '%s' "$id"
}
