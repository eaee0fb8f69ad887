#!/bin/sh
# Verifies the documented unit with the demo in place of the application:
# systemd must load it without a word, and it must not run as root.
set -eu
unit=$1 app=$2 site=$3
command -v systemd-analyze >/dev/null 2>&1 || { echo "SKIP: systemd-analyze is not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed -e "s|/usr/local/bin/parvel-app|$app|" -e "s|/srv/parvel-app|$site|" "$unit" >"$dir/parvel-app.service"
fail=0
out=$(systemd-analyze verify --man=no "$dir/parvel-app.service" 2>&1) || fail=1
if [ -n "$out" ] || [ $fail -ne 0 ]; then
  echo "FAIL: systemd-analyze verify:"; echo "$out"; exit 1
fi
grep -q '^DynamicUser=yes$' "$unit" || { echo "FAIL: the unit does not run as a user of its own"; exit 1; }
if grep -Eq '^User=(root|0)$' "$unit"; then echo "FAIL: the unit runs as root"; exit 1; fi
grep -q '^CapabilityBoundingSet=$' "$unit" || { echo "FAIL: the unit keeps capabilities"; exit 1; }
echo "ok: the unit verifies and runs unprivileged"
