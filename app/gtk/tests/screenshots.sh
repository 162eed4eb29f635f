#!/usr/bin/env bash
# Saves the window as it first shows the page, light and dark, for a person to look at:
#   screenshots.sh APP OUT_DIR     ->  OUT_DIR/window-light.png, OUT_DIR/window-dark.png
# APP is the staged app (build/stage/lib/VoneloVPN/VoneloVPN). Each shot runs the app on its
# own virtual display and session bus, in a scratch home, with no helper behind its socket.
# Dark is GTK_THEME=Adwaita:dark, which WebKitGTK also reports to the page as
# prefers-color-scheme: dark. The driver only waits until the page has painted.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  app=$(realpath "$1")
  out=$(realpath -m "$2")
  mkdir -p "$out"
  for theme in light dark; do
    gtk_theme=Adwaita
    [ "$theme" = dark ] && gtk_theme=Adwaita:dark
    GTK_THEME=$gtk_theme xvfb-run -a -s "-screen 0 660x700x24" \
      dbus-run-session -- "$0" --inside "$app" "$out/window-$theme.png"
    echo "saved $out/window-$theme.png"
  done
  exit 0
fi

app=$2
shot=$3
scratch=$(mktemp -d)
app_pid=""
driver_pid=""
cleanup() {
  [ -n "$driver_pid" ] && kill "$driver_pid" 2>/dev/null || true
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
inspector=$(free_port)
driver=$(free_port)

export HOME=$scratch/home XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config XDG_CACHE_HOME=$scratch/cache
mkdir -p "$HOME"
VONELO_WEBDRIVER=1 VONELO_TEST_EVENTS=$scratch/events WEBKIT_INSPECTOR_SERVER=127.0.0.1:$inspector \
  "$app" --socket "$scratch/no-helper.sock" >"$scratch/app.log" 2>&1 &
app_pid=$!

# Hang guard: the page loads in well under a minute on any machine we use.
for _ in $(seq 600); do
  grep -q '^page loaded ' "$scratch/events" 2>/dev/null && break
  kill -0 "$app_pid" 2>/dev/null || { cat "$scratch/app.log" >&2; exit 1; }
  sleep 0.1
done
grep -q '^page loaded ' "$scratch/events" || { echo "the page never loaded" >&2; exit 1; }

WebKitWebDriver --port="$driver" --target=127.0.0.1:"$inspector" >"$scratch/driver.log" 2>&1 &
driver_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$driver/status" >/dev/null && break; sleep 0.1; done

session=$(curl -sf -m 30 -X POST "http://127.0.0.1:$driver/session" -d '{"capabilities":{}}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["value"]["sessionId"])')
# Two animation frames after the call: the page has been laid out and painted.
curl -sf -m 30 -X POST "http://127.0.0.1:$driver/session/$session/execute/async" \
  -d '{"script":"const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(document.title)));","args":[]}' >/dev/null
import -window root "$shot"
curl -s -m 10 -X DELETE "http://127.0.0.1:$driver/session/$session" >/dev/null || true
