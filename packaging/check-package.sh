#!/usr/bin/env bash
# Builds the Debian package from a configured build tree (cpack builds what
# it packs first), unpacks it into a scratch root and checks what an
# operator relies on: the files where the unit expects them, the unit itself
# (systemd-analyze), a package for every program the daemon starts, the
# maintainer scripts' calls, stripped binaries without a link to the board's
# GPIO library, copyright and changelog, and lintian without errors.
#   check-package.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d /tmp/carmaster-pkg-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

out="$scratch/out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/carmaster_*.deb)
root="$scratch/root"
dpkg -x "$deb" "$root"
dpkg-deb -e "$deb" "$scratch/control"

fail() { echo "package check: $*" >&2; exit 1; }

# --- the unit, at the install prefix of the build
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
unit="$root$prefix/lib/systemd/system/carmaster.service"
[ -f "$unit" ] || fail "no systemd unit under $prefix/lib/systemd/system"
exec_path=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_path" = "$prefix/bin/carmaster" ] || fail "ExecStart $exec_path does not follow the prefix $prefix"
[ -x "$root$exec_path" ] || fail "ExecStart $exec_path is not in the package"
[ -x "$root$prefix/bin/carctl" ] || fail "no carctl in the package"
for f in share/man/man1/carctl.1.gz share/man/man8/carmaster.8.gz share/bash-completion/completions/carctl; do
  [ -f "$root$prefix/$f" ] || fail "no $prefix/$f in the package"
done
for line in 'WorkingDirectory=-/home/orangepi/car/master' 'Restart=on-failure' 'RestartPreventExitStatus=2 4' \
            'Type=notify' 'User=root' 'EnvironmentFile=-/etc/default/carmaster'; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
grep -q '^WatchdogSec=' "$unit" || fail "no watchdog in the unit"
if command -v systemd-analyze >/dev/null 2>&1; then
  # Verify a copy whose ExecStart points into the scratch root, so the check
  # does not depend on the package being installed on this machine.
  sed "s|^ExecStart=|ExecStart=$root|" "$unit" >"$scratch/carmaster.service"
  systemd-analyze verify "$scratch/carmaster.service" || fail "systemd-analyze verify failed"
fi

# --- a package for every program the daemon starts: the fake tools of the
# test suites stand for exactly those programs.
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
declare -A package_of=(
  [nmcli]="D network-manager" [iwgetid]="D wireless-tools" [ping]="D iputils-ping" [sudo]="D sudo"
  [pkill]="D procps" [reboot]="D systemd-sysv" [su]="essential"
  [ffplay]="R ffmpeg" [ffprobe]="R ffmpeg" [pactl]="R pulseaudio-utils" [xdotool]="R xdotool"
  [chromium-browser]="R chromium"
)
here=$(cd "$(dirname "$0")/.." && pwd)
for tool in "$here"/tests/fakebin/*; do
  name=$(basename "$tool")
  [ "$name" = fake_tool ] && continue
  entry=${package_of[$name]:-}
  [ -n "$entry" ] || fail "the daemon starts $name, but no package provides it"
  case $entry in
    "D "*) grep -Eq "(^|, )${entry#D }( |,|$)" <<<"$depends" || fail "Depends lacks ${entry#D } ($name)" ;;
    "R "*) grep -Eq "(^|, |\| )${entry#R }( |,|$)" <<<"$recommends" || fail "Recommends lacks ${entry#R } ($name)" ;;
  esac
done
grep -q libmosquitto <<<"$depends" || fail "Depends lacks the shared libraries"

# --- maintainer scripts: run with stand-ins for systemd's helpers that
# record their arguments, under a DPKG_ROOT where systemd runs.
tools="$scratch/tools"
mkdir -p "$tools" "$scratch/dpkgroot/run/systemd/system"
for t in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 0\n' "$t" "$scratch" >"$tools/$t"
  chmod 755 "$tools/$t"
done
script_calls() {  # script, arguments...: the calls it made
  local script=$1
  shift
  [ -x "$scratch/control/$script" ] || fail "no executable $script"
  : >"$scratch/calls"
  PATH="$tools:/usr/bin:/bin" DPKG_ROOT="$scratch/dpkgroot" sh -e "$scratch/control/$script" "$@" ||
    fail "$script $* failed"
  cat "$scratch/calls"
}
expect_call() {  # what, calls, expected line
  grep -qx "$3" <<<"$2" || fail "$1 does not run '$3' (ran: $(tr '\n' ';' <<<"$2"))"
}
expect_no_call() {
  if grep -q "$3" <<<"$2"; then fail "$1 runs $3 (ran: $(tr '\n' ';' <<<"$2"))"; fi
}
calls=$(script_calls postinst configure)
expect_call "a first installation" "$calls" "systemctl --system daemon-reload"
expect_call "a first installation" "$calls" "deb-systemd-helper enable carmaster.service"
expect_no_call "a first installation" "$calls" "deb-systemd-invoke"
calls=$(script_calls postinst configure 0.9.0)
expect_call "an upgrade" "$calls" "deb-systemd-invoke restart carmaster.service"
calls=$(script_calls prerm remove)
expect_call "a removal" "$calls" "deb-systemd-invoke stop carmaster.service"
calls=$(script_calls prerm upgrade 1.0.1)
expect_no_call "the old package's prerm on upgrade" "$calls" "deb-systemd-invoke"
calls=$(script_calls postrm remove)
expect_call "a removal" "$calls" "systemctl --system daemon-reload"
calls=$(script_calls postrm purge)
expect_call "a purge" "$calls" "deb-systemd-helper purge carmaster.service"

# --- stripped binaries; the board's GPIO library is loaded, never linked
for bin in "$root$prefix"/bin/*; do
  sections=$(readelf -S --wide "$bin")
  if grep -Eq '\.symtab|\.debug_' <<<"$sections"; then fail "$(basename "$bin") is not stripped"; fi
  if readelf -d "$bin" | grep NEEDED | grep -qi wiringpi; then fail "$(basename "$bin") links the GPIO library"; fi
done

# --- documents
doc="$root$prefix/share/doc/carmaster"
for f in copyright changelog.gz carmaster.conf.example; do
  [ -f "$doc/$f" ] || fail "no $f in $prefix/share/doc/carmaster"
done
gzip -dc "$doc/changelog.gz" | head -1 | grep -q "^carmaster ($(dpkg-deb -f "$deb" Version))" ||
  fail "the changelog does not start with this version"

if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error --tag-display-limit 0 "$deb" >"$scratch/lintian" 2>&1 ||
    { cat "$scratch/lintian" >&2; fail "lintian reports errors"; }
  sed 's/^/lintian: /' "$scratch/lintian"
fi
echo "package check: $(basename "$deb") ok"
