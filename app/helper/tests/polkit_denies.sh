#!/bin/bash
# Runs a command as nobody against a private system bus and polkitd whose only rule
# denies everything, inside the caller's new mount namespace (unshare -m): pkexec then
# meets a real polkit that says no. Usage: polkit_denies.sh WORKDIR COMMAND...
# Each action polkit is asked about is logged as "asked for ACTION" to WORKDIR/polkitd.log. With
# VONELO_POLKIT_ACTIONS set to a folder, polkitd knows the actions in it instead of the system's.
set -u
work=$1; shift
mount --make-rprivate / || exit 90
mkdir -p "$work/rules" /run/dbus
echo 'polkit.addRule(function(action, subject) { polkit.log("asked for " + action.id); return polkit.Result.NO; });' \
  > "$work/rules/00-deny.rules"
if [ -n "${VONELO_POLKIT_ACTIONS:-}" ]; then
  mount --bind "$VONELO_POLKIT_ACTIONS" /usr/share/polkit-1/actions || exit 94
fi
cat > "$work/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
# pkexec is setuid and so ignores DBUS_SYSTEM_BUS_ADDRESS: the bus has to be at the
# standard path, which only this namespace sees.
mount -t tmpfs tmpfs /run/dbus || exit 91
mount --bind "$work/rules" /etc/polkit-1/rules.d || exit 92
dbus-daemon --config-file="$work/bus.conf" --fork --print-pid > "$work/bus.pid" || exit 93
/usr/lib/polkit-1/polkitd > "$work/polkitd.log" 2>&1 &
polkitd=$!
for _ in $(seq 1 500); do
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.02
done
setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
status=$?
kill "$polkitd" "$(cat "$work/bus.pid")"
wait "$polkitd" 2>/dev/null
exit $status
