#!/usr/bin/env bash
# Installs the Debian package into this system with dpkg -i, runs the installed programs, manual
# pages and completion, then removes and purges it and checks that nothing of it is left.
# It changes /usr: it needs root (exit 77, skipped, otherwise), refuses to touch a copy that was
# installed before, runs one at a time (a lock) and purges the package on every way out.
set -euo pipefail
: "${VKT3_PACKAGE_DIR:?}" "${VKT3_VERSION:?}"
deb="$VKT3_PACKAGE_DIR/vkt3-updater_${VKT3_VERSION}_$(dpkg --print-architecture).deb"
fail() { echo "FAILED: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: installing a package needs root"; exit 77; }
[ -f "$deb" ] || fail "no $deb"
lock_dir=/run/lock
[ -d "$lock_dir" ] || lock_dir=/var/lock
exec 9>"$lock_dir/vkt3-updater-package-test.lock"
flock 9

status() { dpkg-query -W -f='${db:Status-Status}' vkt3-updater 2>/dev/null || true; }
case "$(status)" in
  "" | not-installed) ;;
  *) fail "vkt3-updater is already on this system ($(status)); this test leaves it alone" ;;
esac

work=$(mktemp -d)
installed=""
finish() {
  local code=$?
  if [ -n "$installed" ]; then
    dpkg --purge vkt3-updater >"$work/purge-on-exit.log" 2>&1 || cat "$work/purge-on-exit.log"
  fi
  rm -rf "$work"
  exit $code
}
trap finish EXIT

# What the system holds of the package: each of its paths, there or not, and anything anywhere
# named after it (dpkg's own records included).
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\.||' -e 's|/$||' | grep . >"$work/paths"
snapshot() {
  local path
  while read -r path; do
    if [ -e "$path" ]; then echo "there $path"; else echo "absent $path"; fi
  done <"$work/paths"
  find /usr /etc /opt /var/lib /var/cache -xdev \( -iname '*vkt3*' -o -name 'com.kavo.*' \) \
    2>/dev/null | sort
}
snapshot >"$work/before"

# Images made for containers often keep dpkg from installing manual pages. The package's own
# pages are let in for this test, so that `man` is tried on what the package installs.
include=()
if grep -Eqs '^[[:space:]]*path-exclude[[:space:]=]+/usr/share/man' /etc/dpkg/dpkg.cfg \
     /etc/dpkg/dpkg.cfg.d/*; then
  echo "NOTE: dpkg here leaves out /usr/share/man; this test installs with" \
       "--path-include=/usr/share/man/man1/vkt3-*"
  include=("--path-include=/usr/share/man/man1/vkt3-*")
fi
installed=yes
dpkg "${include[@]}" -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
[ "$(status)" = installed ] || fail "status after dpkg -i: $(status)"

for program in vkt3-updater vkt3-cli vkt3-emulator; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not /usr/bin/$program"
  if ldd "/usr/bin/$program" | grep 'not found'; then fail "$program lacks libraries"; fi
done

cd "$work"
vkt3-cli --version >version.out || fail "vkt3-cli --version exits with $?"
grep -qF "$VKT3_VERSION" version.out || fail "vkt3-cli --version: $(cat version.out)"
vkt3-cli update --emulate >update.out 2>&1 || { cat update.out; fail "vkt3-cli update --emulate"; }
grep -q 'Version update completed\.' update.out || { cat update.out; fail "no completed update"; }
vkt3-emulator --help >/dev/null || fail "vkt3-emulator --help"

# Each page, and a line of what it is about. man finds the page by its name, then formats that
# file with -l: run as root, `man NAME` would also keep a formatted copy in man-db's own cache
# (/var/cache/man), which the package does not own and a purge does not remove.
declare -A page_text=([vkt3-updater]="ALSA sequencer" [vkt3-cli]="^COMMANDS"
                      [vkt3-emulator]="--instance")
for program in vkt3-updater vkt3-cli vkt3-emulator; do
  page=$(man -w "$program" 2>&1) || fail "man finds no page of $program: $page"
  [ "$page" = "/usr/share/man/man1/$program.1.gz" ] ||
    fail "man finds $page, not the installed page of $program"
  MANWIDTH=80 man -l "$page" >man.out 2>man.err || { cat man.err; fail "man $program"; }
  grep -q "^NAME" man.out || fail "man $program shows no NAME section"
  grep -Eq "^ *$program +- " man.out || { head -20 man.out; fail "man $program: no name line"; }
  grep -qF "$program $VKT3_VERSION" man.out || { tail -5 man.out; fail "man $program: not version $VKT3_VERSION"; }
  grep -q -- "${page_text[$program]}" man.out || fail "man $program lacks ${page_text[$program]}"
done

# Completion of the commands and of a command's options.
complete_words() {
  bash -c 'source /usr/share/bash-completion/completions/vkt3-cli
           COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _vkt3_cli; echo "${COMPREPLY[*]}"' _ "$@"
}
[ "$(complete_words vkt3-cli u)" = update ] || fail "completing 'vkt3-cli u': $(complete_words vkt3-cli u)"
[[ " $(complete_words vkt3-cli update --emulate-t) " == *" --emulate-tag "* ]] ||
  fail "completing 'vkt3-cli update --emulate-t': $(complete_words vkt3-cli update --emulate-t)"
[ "$(complete_words vkt3-cli version --midi-api j)" = jack ] || fail "completing --midi-api"

# Removal, then purge: nothing of the package is left.
cd /
dpkg -r vkt3-updater >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
case "$(status)" in
  "" | not-installed | config-files) ;;
  *) fail "status after dpkg -r: $(status)" ;;
esac
[ ! -e /usr/bin/vkt3-cli ] || fail "dpkg -r left /usr/bin/vkt3-cli"
dpkg --purge vkt3-updater >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge"; }
installed=""
case "$(status)" in
  "" | not-installed) ;;
  *) fail "status after dpkg --purge: $(status)" ;;
esac
snapshot >"$work/after"
diff "$work/before" "$work/after" || fail "the system differs from before the install"
echo "installed, ran and removed $deb"
