#!/usr/bin/env bash
# The real window when the panel's automatic set-up answers with a sign-in token that no header can
# carry (a line break and a header of its own): the page refuses it, and the start goes on to resume
# the account with the device key the set-up kept, so Home lists the regions; a page that took the
# token would show Home with every later call failing (and the token in the failure's text).
# Screenshots are kept in <build>/tests/window-token/.   Usage: window_token.sh <build dir>
# Exit 77 (skipped) when there is no Xvfb or the panel's port is taken by someone else.
set -euo pipefail

if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$0" "$@"
fi

build=$(realpath "${1:?build dir}")
repo=$(realpath "$(dirname "$0")/../../..")
shots="$build/tests/window-token"
command -v Xvfb >/dev/null || { echo "no Xvfb: skipped"; exit 77; }

# shellcheck source=../../../tests/window_road.sh
source "$repo/tests/window_road.sh"
begin_window_road
rm -rf "$shots"
start_panel
start_display
use_record_service "@tessaline-window-token-$$"

# The account the panel makes for this installation, answered with a token no header can carry.
device_id=0f1e2d3c-4b5a-4697-8877-665544332211
mkdir -p "$work/home/data/Tessaline"
printf %s "$device_id" >"$work/home/data/Tessaline/install_id"
control() { node -e 'fetch(process.argv[1], { method: "POST", headers: { "content-type": "application/json" }, body: process.argv[2] }).then(async (r) => { if (!r.ok) process.exit(1); process.stdout.write(await r.text()); })' "$origin/__control/$1" "$2"; }
account=$(control accounts '{"kind":"automatic","device_id":"'"$device_id"'","platform":"windows"}') || fail "no account made"
control scripts "$(node -e 'const a = JSON.parse(process.argv[1]);
  console.log(JSON.stringify({ method: "POST", path: "/client-portal/auth/auto/bootstrap", status: 201,
    body: { access_token: "tok\r\nX-Injected: 1", token_type: "bearer", expires_in: 3600,
            device_key: a.device_key, recovery_code: a.recovery_code, user: a.user } }))' "$account")" >/dev/null ||
  fail "the reply was not scripted"

start_window
set_up_asked() { [[ -n "$(logged '/client-portal/auth/auto/bootstrap' method)" ]]; }
wait_for "the set-up request" 60 set_up_asked
# The set-up kept the account's device key, so the start resumes the account at once.
wait_for "the regions" 60 regions_listed
wait_for "the home screen" 30 track_off "$GREY"
shot home
[[ -n "$(logged '/client-portal/auth/auto/resume' method)" ]] || fail "the account was not resumed"
if logged '/client-portal/**' headers.authorization | grep -q 'X-Injected'; then fail "the refused token was sent"; fi
echo "window token: ok (screenshots in $shots)"
