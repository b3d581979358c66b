#!/usr/bin/env bash
# Installs what is needed, builds the desktop program (only it and what it links) and starts it.
# Without a display it runs the program on a virtual one, off the network and in a throw-away
# profile, saves a screenshot of its first window, prints where, and stops it again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh normal tavlo
program=$PWD/build/Application/Program/tavlo

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  # A login entry would point into this tree and outlive it: only on request.
  if [ "${TAVLO_AUTOSTART:-0}" = 1 ]; then exec "$program" "$@"; fi
  exec "$program" --no-autostart "$@"
fi

echo "No display (\$DISPLAY and \$WAYLAND_DISPLAY are unset): running Tavlo on a virtual display, with"
echo "port mapping off, no DHT routers and every server on loopback, to take a look at its first window."

display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
profile=$(mktemp -d /tmp/tavlo-run.XXXXXX)
screenshot=$PWD/build/tavlo-first-window.png
rm -f "$screenshot"
xvfb_pid=
tavlo_pid=
cleanup() {
  if [ -n "$tavlo_pid" ] && kill -0 "$tavlo_pid" 2>/dev/null; then kill -KILL "$tavlo_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$profile"
}
trap cleanup EXIT

Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >"$profile/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
if [ ! -e "/tmp/.X11-unix/X$display" ]; then echo "Xvfb did not start:"; cat "$profile/xvfb.log"; exit 1; fi

mkdir -p "$profile/data" "$profile/config" "$profile/home" "$profile/run"
chmod 700 "$profile/run"
env -u WAYLAND_DISPLAY DISPLAY=":$display" QT_QPA_PLATFORM=xcb \
  HOME="$profile/home" XDG_DATA_HOME="$profile/data" XDG_CONFIG_HOME="$profile/config" \
  XDG_CACHE_HOME="$profile/cache" XDG_RUNTIME_DIR="$profile/run" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$profile/no-bus" \
  TAVLO_PORT_MAPPING=0 TAVLO_DHT_ROUTERS= TAVLO_RELAY_HOST= TAVLO_TURN_HOST= \
  TAVLO_REGISTRATION_URL=https://127.0.0.1:9/ TAVLO_PICTURE_URL=https://127.0.0.1:9/ \
  TAVLO_STATS_URL=https://127.0.0.1:9/ TAVLO_STATISTICS=0 TAVLO_CRASH_HANDLER=0 \
  TAVLO_KEY_STORE=file TAVLO_SOUND_DEVICE=null TAVLO_REPORT_WINDOWS=1 TAVLO_SCREENSHOT="$screenshot" \
  "$program" --no-autostart >"$profile/tavlo.out" 2>"$profile/tavlo.log" &
tavlo_pid=$!

for _ in $(seq 300); do
  grep -q '^screenshot ' "$profile/tavlo.out" 2>/dev/null && break
  kill -0 "$tavlo_pid" 2>/dev/null || break
  sleep 0.1
done
sed -n 's/^window shown: /Window shown: /p' "$profile/tavlo.out"
kill -TERM "$tavlo_pid" 2>/dev/null || true
for _ in $(seq 400); do kill -0 "$tavlo_pid" 2>/dev/null || break; sleep 0.1; done
status=0
wait "$tavlo_pid" || status=$?
tavlo_pid=
if ! grep -q '^screenshot saved: ' "$profile/tavlo.out"; then
  echo "Tavlo showed no window; its log:"
  tail -n 40 "$profile/tavlo.log"
  exit 1
fi
echo "Tavlo stopped (exit status $status). Screenshot of its first window: $screenshot"
