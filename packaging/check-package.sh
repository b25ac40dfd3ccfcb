#!/usr/bin/env bash
# Builds the Debian package from a configured build tree, unpacks it into a
# scratch root and checks that the files sit where the unit expects them and
# that systemd accepts the unit.   check-package.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d /tmp/carmaster-pkg-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

out="$scratch/out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/carmaster_*.deb)
dpkg -x "$deb" "$scratch/root"

fail() { echo "package check: $*" >&2; exit 1; }
unit="$scratch/root/usr/lib/systemd/system/carmaster.service"
[ -f "$unit" ] || fail "no systemd unit in the package"
exec_path=$(sed -n 's/^ExecStart=//p' "$unit")
[ -x "$scratch/root$exec_path" ] || fail "ExecStart $exec_path is not in the package"
[ -f "$scratch/root/usr/share/doc/carmaster/carmaster.conf.example" ] || fail "no example settings"
[ -x "$scratch/root/usr/bin/carctl" ] || fail "no carctl in the package"
grep -q '^WorkingDirectory=/home/orangepi/car/master$' "$unit" || fail "working directory is not the install root"
grep -q '^Restart=on-failure$' "$unit" || fail "no restart after a failed start-up"
grep -q '^RestartPreventExitStatus=2 4$' "$unit" || fail "a refused second daemon would be restarted"
grep -q '^Type=notify$' "$unit" || fail "the unit does not wait for the daemon's READY"
grep -q '^WatchdogSec=' "$unit" || fail "no watchdog in the unit"
grep -q '^User=root$' "$unit" || fail "the daemon does not run as root"
grep -q '^EnvironmentFile=-/etc/default/carmaster$' "$unit" || fail "no optional /etc/default/carmaster"
dpkg-deb -f "$deb" Depends | grep -q libmosquitto || fail "package does not depend on libmosquitto"

if command -v systemd-analyze >/dev/null 2>&1; then
  # Verify a copy whose ExecStart points into the scratch root, so the check
  # does not depend on the package being installed on this machine.
  sed "s|^ExecStart=|ExecStart=$scratch/root|" "$unit" >"$scratch/carmaster.service"
  systemd-analyze verify "$scratch/carmaster.service" || fail "systemd-analyze verify failed"
fi
echo "package check: $(basename "$deb") ok"
