#!/usr/bin/env bash
# Builds VoneloVPN, makes sure a helper answers and opens the window with a profile stored. Without a
# display it shows the app working all the same: the window on a virtual display (Xvfb) with its own
# session bus, connected from its page like a user would, a screenshot saved, disconnected again.
#
#   bash scripts/run.sh                        the stand-in core, the sample profile
#   VONELO_MIHOMO=/path/to/mihomo bash scripts/run.sh
#                                              a real mihomo, signed by the build as the core
#   PROFILE=/path/to/profile.yaml bash scripts/run.sh
#                                              your own profile instead of samples/profile.yaml
#   VONELO_BUILD_DIR=DIR                       the build tree (default build/)
#   VONELO_RUN_DIR=DIR                         the run's logs, socket, data and screenshot (default
#                                              <build tree>/run)
#   VONELO_RUN_PREBUILT=1                      run the build tree as it stands: no dependencies
#                                              installed, nothing configured or built
#
# Ctrl-C at any moment stops everything the run started and gives back what it changed.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: run as root: the helper it starts is a root daemon" >&2
  exit 1
fi

build="$(realpath -m "${VONELO_BUILD_DIR:-build}")"
if [ -z "${VONELO_RUN_PREBUILT:-}" ]; then
  bash scripts/install-deps.sh
  # ccache serves this tree as it serves the suite's: a second run, or the suite after it, compiles
  # only what changed.
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DVONELO_MIHOMO=${VONELO_MIHOMO:-}" \
    "${launcher[@]}" >/dev/null
  cmake --build "$build" -j2 --target VoneloVPN us.moltenreed.Vonelo.Helper vonelo-staged-core vonelo-demo-driver
fi

app="$build/stage/lib/VoneloVPN/VoneloVPN"
helper="$build/helper/daemon/us.moltenreed.Vonelo.Helper"
# Plays the user when there is no display; a development tool, never installed.
driver="$build/tests/gui/vonelo-demo-driver"
run="$(realpath -m "${VONELO_RUN_DIR:-$build/run}")"
profile="${PROFILE:-$PWD/samples/profile.yaml}"
mkdir -p "$run/data"
# The demo keeps its stored profile apart from the user's own.
export XDG_DATA_HOME="$run/data"

helper_pid=""   # the helper this run started
other_helper="" # set when the run uses a helper it did not start
window_pid=""   # the virtual display's session: xvfb-run and everything under it
app_pid=""      # the window on the user's own display
ctl_args=()

# Whether PID still runs. One that has ended but is not yet reaped (the shell does not always reap
# while it runs a trap) counts as ended, or the clean-up would wait for it in vain.
running() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Waits up to a minute for PID to end; then reports MESSAGE and kills TARGET (the pid, or
# "-pid" for its process group). The clean-up does not `wait` for it afterwards: it runs in a trap,
# mostly one that interrupted a `wait`, and on Debian 13 (bash 5.2) a run interrupted while the window
# opened was seen to hang there, with nothing left to wait for. What ends unreaped is reaped once this
# script exits.
await_exit() {
  local pid=$1 target=$2 message=$3
  for _ in $(seq 1 600); do
    running "$pid" || return 0
    sleep 0.1
  done
  echo "run.sh: $message" >&2
  kill -KILL -- "$target" 2>/dev/null || true
}

# The window on the virtual display goes first, while the helper still answers: the driver quits the app
# (which disconnects first) before the display goes away.
stop_window() {
  [ -n "$window_pid" ] || return 0
  local driver_pid
  driver_pid="$(cat "$run/demo-driver.pid" 2>/dev/null || true)"
  if [ -n "$driver_pid" ]; then
    kill -TERM "$driver_pid" 2>/dev/null || true
  else
    # The driver has not started the app yet: the display and the bus end on SIGTERM. A session that
    # is not one yet (setsid has not run) is ended through its first process.
    kill -TERM -- "-$window_pid" 2>/dev/null || kill -TERM "$window_pid" 2>/dev/null || true
  fi
  await_exit "$window_pid" "-$window_pid" "the virtual display's session did not end within a minute; killing it"
  window_pid=""
  rm -f "$run/xauthority" "$run/demo-driver.pid"
}

stop_app() {
  [ -n "$app_pid" ] || return 0
  kill -TERM "$app_pid" 2>/dev/null || true
  await_exit "$app_pid" "$app_pid" "the app did not quit within a minute; killing it"
  app_pid=""
}

# SIGTERM is the helper's orderly stop: it stops the core and gives the DNS back before it exits.
stop_helper() {
  if [ -n "$other_helper" ]; then
    "$app" ctl "${ctl_args[@]}" stop >/dev/null 2>&1 || true
  fi
  [ -n "$helper_pid" ] || return 0
  echo "Stopping the helper (it stops the core and restores the DNS)."
  kill -TERM "$helper_pid" 2>/dev/null || true
  await_exit "$helper_pid" "-$helper_pid" \
    "the helper did not stop within a minute; killing it (its next start restores the DNS)"
  helper_pid=""
}

finish() {
  local status=$?
  # A second Ctrl-C must not cut the clean-up short.
  trap '' INT TERM
  trap - EXIT
  stop_app
  stop_window
  stop_helper
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

# Between starting a process in the background and noting its pid, an interrupt would leave that
# process unknown to the clean-up: there, an interrupt waits until the pid is noted.
interrupted=""
hold_interrupts() {
  trap 'interrupted=1' INT TERM
}
release_interrupts() {
  trap 'exit 130' INT TERM
  [ -z "$interrupted" ] || exit 130
}

start_helper() {
  echo "Starting the built helper as root in the background (log: $run/helper.log)."
  # In a session of its own, Ctrl-C reaches neither the helper nor its core: this script's clean-up
  # stops the helper, which stops the core itself instead of seeing it killed.
  hold_interrupts
  setsid "$helper" "$@" --foreground </dev/null >"$run/helper.log" 2>&1 &
  helper_pid=$!
  release_interrupts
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
  other_helper=1
elif "$app" ctl version >/dev/null 2>&1; then
  echo "A helper already answers on /run/us.moltenreed.Vonelo.Helper.sock; using it."
  other_helper=1
else
  start_helper
fi

# The profile is stored where the window reads it, and the page's switch connects with it.
install -D -m 0600 "$profile" "$XDG_DATA_HOME/VoneloVPN/voneclash/config.yaml"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Opening the window (profile: $profile). Close it to disconnect and stop."
  # Waited for in the background, so that an interrupt runs the clean-up at once, which asks the app to
  # quit (it disconnects first) before it stops the helper.
  hold_interrupts
  "$app" "${ctl_args[@]}" &
  app_pid=$!
  release_interrupts
  wait "$app_pid" || true
  app_pid=""
  exit 0
fi

shot="$run/connected.png"
echo "No display: opening the window on a virtual display (Xvfb) and connecting from its page (profile: $profile)."
rm -f "$shot" "$run/demo-driver.pid" "$run/xauthority"
# A session of its own, so that Ctrl-C reaches only this script, whose clean-up has the driver quit the
# app while the display is still there. The display has the window's size: the screenshot is the window.
# What the display, the bus and the services it starts say goes to display.log; only the driver speaks to
# the terminal (through fds 7 and 8: Debian 13's xvfb-run keeps fd 3 for itself and closes it for the command).
hold_interrupts
setsid xvfb-run -a -f "$run/xauthority" -s "-screen 0 660x700x24" dbus-run-session -- \
  /bin/sh -c 'exec "$@" >&8 2>&7 7>&- 8>&-' sh \
  "$driver" --screenshot "$shot" --log-dir "$run" --pid-file "$run/demo-driver.pid" -- "$app" "${ctl_args[@]}" \
  </dev/null 7>&2 8>&1 >"$run/display.log" 2>&1 &
window_pid=$!
release_interrupts
window_status=0
wait "$window_pid" || window_status=$?
window_pid=""
rm -f "$run/xauthority"
if [ "$window_status" -ne 0 ]; then
  echo "run.sh: the window did not show a connection; see $run/app.log, $run/helper.log and $run/display.log" >&2
  exit 1
fi
echo "The window connected from its page and disconnected again."
echo "Screenshot of the connected window: $shot"
