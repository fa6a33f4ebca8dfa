#!/usr/bin/env bash
# Starts the application. On a desktop ($DISPLAY, or Wayland through
# XWayland) it opens there. Without one (a server, a container) it starts a
# private Xvfb desktop, runs the application on it, and shares that desktop
# on loopback through tools/desktop-host so that any VNC viewer on this
# machine can look at it. Ctrl-C stops everything it started.
set -euo pipefail
build_dir=${1:-build/release}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
app=$(realpath "$build_dir/src/Pellimor/app/pellimor")
desktop_host=$(realpath "$build_dir/tools/desktop-host")

# The launcher entry and icon go into the user's own XDG folders (no root).
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
mkdir -p "$data_home/applications" "$data_home/icons/hicolor/scalable/apps"
sed "s|@PELLIMOR_EXECUTABLE@|$app|" "$source_dir/src/Pellimor/app/org.pellimor.Pellimor.desktop.in" \
  > "$data_home/applications/org.pellimor.Pellimor.desktop"
cp "$source_dir/src/Pellimor/app/org.pellimor.Pellimor.svg" "$data_home/icons/hicolor/scalable/apps/"
if command -v update-desktop-database >/dev/null; then update-desktop-database -q "$data_home/applications" || true; fi

if [ -n "${DISPLAY:-}" ]; then
  exec "$app"
fi
if [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: a Wayland session without XWayland (\$DISPLAY unset); Pellimor needs an X11 display." >&2
  exit 1
fi

# No desktop: a private one.
work=$(mktemp -d "${TMPDIR:-/tmp}/pellimor-run.XXXXXX")
pids=()
cleanup() {
  trap - INT TERM EXIT
  for (( i=${#pids[@]}-1; i>=0; i-- )); do kill "${pids[$i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup INT TERM EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
until [ -s "$work/display" ]; do
  kill -0 "${pids[0]}" 2>/dev/null || { echo "run: Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
display=":$(cat "$work/display")"

# No session bus on this desktop: the device identity is a temporary one
# (the window says so), rather than a keyring prompt nobody can see.
export DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS:-disabled:}
DISPLAY=$display "$app" &
pids+=($!)
"$desktop_host" --display "$display" --bind 127.0.0.1 --native 0 --vencrypt 0 --cert-out "$work/desktop.pem" \
  >"$work/host.log" 2>&1 &
pids+=($!)
until grep -q '^vencrypt port=' "$work/host.log"; do
  kill -0 "${pids[2]}" 2>/dev/null || { echo "run: desktop-host did not start:" >&2; cat "$work/host.log" >&2; exit 1; }
  sleep 0.05
done
port=$(sed -n 's/^vencrypt port=//p' "$work/host.log" | head -n1)
cat <<MSG
Pellimor runs on a private desktop ($display): this machine has no display of its own.
Look at it with a VNC viewer on this machine (VeNCrypt X509None, loopback only):
  vncviewer -SecurityTypes X509None -X509CA $work/desktop.pem localhost::$port
Anyone logged in on this machine can see and drive that desktop while it runs:
every viewer is let in without asking. Ctrl-C stops Pellimor, the sharing and the desktop.
MSG
wait "${pids[1]}" || true
