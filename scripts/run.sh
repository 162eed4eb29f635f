#!/usr/bin/env bash
# Builds VoneloVPN, makes sure a helper answers and opens the window with a profile stored;
# without a display it connects from the terminal instead and disconnects on Ctrl-C.
#
#   bash scripts/run.sh                        the stand-in core, the sample profile
#   VONELO_MIHOMO=/path/to/mihomo bash scripts/run.sh
#                                              a real mihomo, signed by the build as the core
#   PROFILE=/path/to/profile.yaml bash scripts/run.sh
#                                              your own profile instead of samples/profile.yaml
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: run as root: the helper it starts is a root daemon" >&2
  exit 1
fi

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DVONELO_MIHOMO=${VONELO_MIHOMO:-}" >/dev/null
cmake --build build -j2 --target VoneloVPN us.moltenreed.Vonelo.Helper vonelo-staged-core

app="$PWD/build/stage/lib/VoneloVPN/VoneloVPN"
helper="$PWD/build/helper/daemon/us.moltenreed.Vonelo.Helper"
run="$PWD/build/run"
profile="${PROFILE:-$PWD/samples/profile.yaml}"
mkdir -p "$run/data"
# The demo keeps its stored profile apart from the user's own.
export XDG_DATA_HOME="$run/data"

helper_pid=""
ctl_args=()
start_helper() {
  echo "Starting the built helper as root in the background (log: $run/helper.log)."
  "$helper" "$@" --foreground >"$run/helper.log" 2>&1 &
  helper_pid=$!
  for _ in $(seq 1 100); do
    "$app" ctl "${ctl_args[@]}" version >/dev/null 2>&1 && return 0
    kill -0 "$helper_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "run.sh: the helper did not come up; see $run/helper.log" >&2
  exit 1
}

if [ -z "${VONELO_MIHOMO:-}" ]; then
  # The stand-in core routes no traffic and answers no DNS: the machine's DNS must
  # not be pointed at it, so this helper edits a scratch copy of resolv.conf.
  echo "No real mihomo supplied: using the stand-in core (set VONELO_MIHOMO=/path/to/mihomo for a real one)."
  echo "The stand-in routes no traffic, so the helper edits a scratch resolv.conf ($run/resolv.conf), not the system's."
  if [ -r /etc/resolv.conf ]; then cp /etc/resolv.conf "$run/resolv.conf"; else echo "nameserver 127.0.0.53" >"$run/resolv.conf"; fi
  ctl_args=(--socket "$run/helper.sock")
  start_helper --socket "$run/helper.sock" --state-dir "$run/state" --dns-backend "resolvconf:$run/resolv.conf"
elif systemctl is-active --quiet us.moltenreed.Vonelo.Helper.socket 2>/dev/null; then
  echo "Using the installed helper (us.moltenreed.Vonelo.Helper.socket)."
elif "$app" ctl version >/dev/null 2>&1; then
  echo "A helper already answers on /run/us.moltenreed.Vonelo.Helper.sock; using it."
else
  start_helper
fi

disconnect() {
  trap - EXIT INT TERM
  echo
  echo "Disconnecting."
  "$app" ctl "${ctl_args[@]}" stop || true
  if [ -n "$helper_pid" ]; then
    kill -TERM "$helper_pid" 2>/dev/null || true
    wait "$helper_pid" 2>/dev/null || true
  fi
}
trap disconnect EXIT
trap 'exit 130' INT TERM

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  # A desktop: the window is the app. The profile is stored where the window reads it, and
  # the user connects with the page's switch.
  install -D -m 0600 "$profile" "$XDG_DATA_HOME/VoneloVPN/voneclash/config.yaml"
  echo "Opening the window (profile: $profile). Close it to disconnect and stop."
  "$app" "${ctl_args[@]}" || true
  exit 0
fi

echo "No display: connecting from the terminal instead of the window."
echo "Connecting with $profile"
"$app" ctl "${ctl_args[@]}" start --profile "$profile"
[ -z "${VONELO_MIHOMO:-}" ] && echo "DNS (scratch): $(grep -m1 '^nameserver' "$run/resolv.conf")"
echo "Connected; the core's controller listens on 127.0.0.1:19690. Press Ctrl-C to disconnect."
last="connected"
while sleep 3; do
  now="$("$app" ctl "${ctl_args[@]}" status 2>&1 || true)"
  if [ "$now" != "$last" ]; then
    echo "status: $now"
    last="$now"
  fi
done
