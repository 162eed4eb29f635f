#!/usr/bin/env bash
# Installs the vonelo-vpn package made from this build tree for real, into a throwaway root, and
# removes and purges it again:
#   install_test.sh BUILD_DIR CPACK HELPER_BUILT SAMPLE_PROFILE VERSION
#
# The root is an overlay over this machine's own root (its upper layer on a tmpfs) in private
# mount and pid namespaces: dpkg, the maintainer scripts, the installed helper and app all run in
# a chroot there, with their own /run and /tmp. Nothing reaches the host: the mounts vanish with
# the namespace, every process in it dies with its first one, and the end checks that the host's
# dpkg knows nothing of the package. Needs root; exits 77 (skipped) without it.
set -euo pipefail

service=us.moltenreed.Vonelo.Helper.service
socket=us.moltenreed.Vonelo.Helper.socket
helper_path=/usr/lib/VoneloVPN/us.moltenreed.Vonelo.Helper
installer_path=/usr/lib/VoneloVPN/vonelo-install-helper
admin_uid=4242  # the administrator who "ran sudo dpkg -i"
other_uid=4243  # a local user nobody recorded

failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# ---------------------------------------------------------------------------------------------
# Inside the namespaces (the script runs itself again there).
# ---------------------------------------------------------------------------------------------
inside() {
	local work=$1 deb=$2 helper_built=$3 profile=$4 version=$5
	local root=$work/root
	mount -t tmpfs -o mode=0755 vonelo-deb-test "$work/layers"
	mkdir -p "$work/layers/upper" "$work/layers/work" "$root"
	mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layers/upper,workdir=$work/layers/work" "$root"
	mount -t proc proc "$root/proc"
	mount --rbind /dev "$root/dev"
	mount --make-rslave "$root/dev"
	mount -t tmpfs -o mode=0755 run "$root/run"
	mount -t tmpfs -o mode=1777 tmp "$root/tmp"
	# No systemd in this root: the maintainer scripts must work without it, as in a container.
	[ ! -e "$root/run/systemd/system" ] || {
		fail "the throwaway root has systemd running"
		return
	}
	# The manual-page index is rebuilt by a trigger only where this file exists; it costs
	# seconds and proves nothing about our package.
	rm -f "$root/var/lib/man-db/auto-update"
	cp "$deb" "$root/tmp/vonelo-vpn.deb"
	cp "$profile" "$root/tmp/profile.yaml"
	in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

	# --- install, as an administrator would with sudo ------------------------------------------
	if ! in_root SUDO_UID=$admin_uid DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/vonelo-vpn.deb \
		>"$work/dpkg-i.log" 2>&1; then
		cat "$work/dpkg-i.log" >&2
		fail "dpkg -i"
		return
	fi
	pass "dpkg -i"
	in_root dpkg-query -L vonelo-vpn >"$work/files"

	# --- files, owners and modes ---------------------------------------------------------------
	# path | type | owner:group | mode ("-" for a symlink, whose mode means nothing)
	local expected=(
		"/usr/lib/VoneloVPN|directory|root:root|755"
		"/usr/lib/VoneloVPN/VoneloVPN|regular file|root:root|755"
		"/usr/lib/VoneloVPN/VoneloVPN-window|regular file|root:root|755"
		"$helper_path|regular file|root:root|755"
		"$installer_path|regular file|root:root|755"
		"/usr/bin/VoneloVPN|symbolic link|root:root|-"
		"/usr/share/VoneloVPN/web/app.html|regular file|root:root|644"
		"/usr/share/VoneloVPN/images/Vonelo.svg|regular file|root:root|644"
		"/usr/lib/systemd/system/$service|regular file|root:root|644"
		"/usr/lib/systemd/system/$socket|regular file|root:root|644"
		"/usr/share/polkit-1/actions/us.moltenreed.Vonelo.install-helper.policy|regular file|root:root|644"
		"/usr/share/applications/us.moltenreed.Vonelo.desktop|regular file|root:root|644"
		"/usr/share/icons/hicolor/scalable/apps/us.moltenreed.Vonelo.svg|regular file|root:root|644"
		"/usr/share/metainfo/us.moltenreed.Vonelo.metainfo.xml|regular file|root:root|644"
		"/usr/share/man/man1/VoneloVPN.1.gz|regular file|root:root|644"
		"/usr/share/bash-completion/completions/VoneloVPN|regular file|root:root|644"
		"/usr/share/zsh/vendor-completions/_VoneloVPN|regular file|root:root|644"
		"/usr/share/doc/vonelo-vpn/copyright|regular file|root:root|644"
		"/usr/share/doc/vonelo-vpn/changelog.gz|regular file|root:root|644"
		"/etc/VoneloVPN|directory|root:root|755"
		"/etc/VoneloVPN/operators|regular file|root:root|644"
	)
	local row path type owner mode got
	for row in "${expected[@]}"; do
		IFS='|' read -r path type owner mode <<<"$row"
		got=$(stat -c '%F|%U:%G|%a' "$root$path" 2>/dev/null) || {
			fail "$path is missing"
			continue
		}
		[ "$mode" = - ] && got=${got%|*}"|-"
		[ "$got" = "$type|$owner|$mode" ] && pass "$path $got" || fail "$path is $got, expected $type|$owner|$mode"
	done
	[ "$(readlink "$root/usr/bin/VoneloVPN")" = ../lib/VoneloVPN/VoneloVPN ] ||
		fail "/usr/bin/VoneloVPN points at $(readlink "$root/usr/bin/VoneloVPN")"
	# Every file of the package is root's and writable by nobody else.
	local loose
	loose=$(cd "$root" && while read -r path; do
		[ -L ".$path" ] && continue
		find ".$path" -maxdepth 0 \( -not -user root -o -not -group root -o -perm /022 \) -print
	done <"$work/files")
	[ -z "$loose" ] && pass "every file root-owned, none writable by others" || fail "loose ownership or mode: $loose"
	# The shells' completions are what the installed command prints, and bash takes its script.
	local shell script
	for shell in bash zsh; do
		script=/usr/share/bash-completion/completions/VoneloVPN
		[ $shell = zsh ] && script=/usr/share/zsh/vendor-completions/_VoneloVPN
		in_root VoneloVPN ctl completion $shell | cmp -s - "$root$script" &&
			pass "$script is what ctl completion $shell prints" || fail "$script differs from ctl completion $shell"
	done
	out=$(in_root bash -c '. /usr/share/bash-completion/completions/VoneloVPN && complete -p VoneloVPN' 2>&1)
	[ "$out" = "complete -F _VoneloVPN VoneloVPN" ] && pass "bash completes VoneloVPN: $out" ||
		fail "bash with the completion script: $out"
	# The helper as signed: copied byte for byte.
	cmp -s "$helper_built" "$root$helper_path" && pass "helper byte for byte" || fail "the installed helper differs from the signed build"
	# No core was supplied to this tree's package, and the stand-in is never packaged.
	if grep -qx /usr/lib/VoneloVPN/mihomo "$work/files" && [ -z "${VONELO_EXPECT_CORE:-}" ]; then
		fail "the package carries a core although none was supplied"
	fi
	grep -E '/(vonelo-standin-core|vonelo-test-client|vonelo-codesign)$' "$work/files" &&
		fail "a test program is packaged"
	grep -qx "$admin_uid" "$root/etc/VoneloVPN/operators" && pass "the installing administrator is an operator" ||
		fail "operators file: $(cat "$root/etc/VoneloVPN/operators")"

	# --- the units: valid, enabled without systemd running --------------------------------------
	local out
	if out=$(systemd-analyze verify --root="$root" "$service" "$socket" 2>&1) && [ -z "$out" ]; then
		pass "systemd-analyze verify"
	else
		fail "systemd-analyze verify: $out"
	fi
	for unit in "$service" "$socket"; do
		out=$(systemctl --root="$root" is-enabled "$unit" 2>&1 || true)
		[ "$out" = enabled ] && pass "$unit enabled" || fail "$unit is-enabled: $out"
	done
	# As the status screen asks it, from inside: not waiting for approval.
	out=$(in_root systemctl is-enabled "$socket" 2>&1 || true)
	[ "$out" = enabled ] && pass "the status probe sees $socket enabled" || fail "in the root, is-enabled: $out"

	# --- the installed installer checks the installed helper's signature -----------------------
	# Into a scratch root (outside pkexec it may be told one): the genuine helper is accepted...
	if out=$(in_root "$installer_path" install --root=/tmp/scratch --operator=4244 2>&1) &&
		cmp -s "$root$helper_path" "$root/tmp/scratch$helper_path"; then
		pass "installed installer accepts the installed helper"
	else
		fail "installed installer refused the installed helper: $out"
	fi
	# ...and one byte changed in a copy beside a copy of the installer is refused, nothing written.
	mkdir -p "$root/tmp/tampered"
	cp -p "$root$installer_path" "$root$helper_path" "$root/tmp/tampered/"
	printf '\x5a' | dd of="$root/tmp/tampered/us.moltenreed.Vonelo.Helper" bs=1 seek=8192 conv=notrunc status=none
	if out=$(in_root /tmp/tampered/vonelo-install-helper install --root=/tmp/scratch2 --operator=4244 2>&1); then
		fail "a tampered helper was installed"
	elif [[ "$out" != *签名无效* ]] || [ -e "$root/tmp/scratch2" ]; then
		fail "a tampered helper: unexpected refusal: $out; $(find "$root/tmp/scratch2" 2>/dev/null)"
	else
		pass "installed installer refuses a tampered helper: $out"
	fi

	# --- the installed helper answers the installed app ----------------------------------------
	# Started the way its unit would, on the socket path the app knows; DNS goes to a file in /tmp.
	# chroot and env exec it, so the pid is the helper's own.
	printf 'nameserver 192.0.2.53\n' >"$root/tmp/resolv.conf"
	chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin \
		"$helper_path" --foreground --dns-backend resolvconf:/tmp/resolv.conf >"$work/helper.log" 2>&1 &
	local helper_pid=$!
	for _ in $(seq 1 100); do
		[ -S "$root/run/us.moltenreed.Vonelo.Helper.sock" ] && break
		sleep 0.1
	done
	out=$(in_root VoneloVPN ctl version 2>&1) && [ "$out" = "$version" ] && pass "ctl version as root: $out" ||
		fail "ctl version as root: $out"
	# The administrator recorded at installation is let in from their own session at once; the
	# status screen then goes straight to ready (units enabled, unit file present, this answer).
	out=$(in_root setpriv --reuid=$admin_uid --regid=$admin_uid --clear-groups \
		env HOME=/tmp/home-admin VoneloVPN ctl version 2>&1) && [ "$out" = "$version" ] &&
		pass "ctl version as the installing administrator: $out" || fail "ctl version as the administrator: $out"
	if out=$(in_root setpriv --reuid=$other_uid --regid=$other_uid --clear-groups \
		env HOME=/tmp/home-other VoneloVPN ctl version 2>&1); then
		fail "a user nobody recorded got an answer: $out"
	else
		pass "a user nobody recorded is refused: $out"
	fi
	# No core in this package: connecting says so, exactly as the window does.
	if [ -z "${VONELO_EXPECT_CORE:-}" ]; then
		out=$(in_root HOME=/tmp/home-root VoneloVPN ctl start --profile /tmp/profile.yaml 2>&1) &&
			fail "ctl start without a core succeeded: $out"
		# Its last line; the app may say where it keeps the profile before.
		out=${out##*$'\n'}
		[ "$out" = "应用内缺少内核文件,请重新下载安装" ] && pass "missing core: $out" || fail "ctl start without a core: $out"
	fi

	# --- the first-run installer beside a package writes no second set of units ----------------
	if out=$(in_root "$installer_path" install --operator=4245 2>&1); then
		[ ! -e "$root/etc/systemd/system/$service" ] && [ ! -e "$root/etc/systemd/system/$socket" ] &&
			pass "installer beside the package: no units under /etc" ||
			fail "installer beside the package wrote units under /etc/systemd/system"
		grep -qx 4245 "$root/etc/VoneloVPN/operators" && grep -qx $admin_uid "$root/etc/VoneloVPN/operators" ||
			fail "installer beside the package: operators $(cat "$root/etc/VoneloVPN/operators")"
	else
		fail "installer beside the package: $out"
	fi

	kill -TERM "$helper_pid"
	wait "$helper_pid" || fail "the helper exited with $? on SIGTERM: $(tail -5 "$work/helper.log")"

	# --- an upgrade by the same administrator keeps the list as it was left ----------------------
	# The administrator took themselves off the list; the next sudo dpkg -i (an upgrade, or the
	# same version again) must not bring them back.
	printf '# %s left on purpose\n4245\n' "$admin_uid" >"$root/etc/VoneloVPN/operators"
	if in_root SUDO_UID=$admin_uid DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/vonelo-vpn.deb \
		>"$work/dpkg-upgrade.log" 2>&1; then
		out=$(cat "$root/etc/VoneloVPN/operators")
		[ "$out" = "$(printf '# %s left on purpose\n4245' "$admin_uid")" ] &&
			pass "an upgrade keeps the operators file as the administrator left it" ||
			fail "operators after an upgrade: $out"
	else
		cat "$work/dpkg-upgrade.log" >&2
		fail "dpkg -i over the installed package"
	fi

	# --- remove: nothing of ours but configuration ---------------------------------------------
	if ! in_root dpkg -r vonelo-vpn >"$work/dpkg-r.log" 2>&1; then
		cat "$work/dpkg-r.log" >&2
		fail "dpkg -r"
		return
	fi
	local left=""
	while read -r path; do
		[ -e "$root$path" ] || [ -L "$root$path" ] || continue
		[ -d "$root$path" ] && [ ! -L "$root$path" ] && case "$path" in
			/usr/lib/VoneloVPN* | /usr/share/VoneloVPN* | /usr/share/doc/vonelo-vpn*) ;;
			*) continue ;; # a directory others share (/usr/share/applications, ...)
			esac
		left+=" $path"
	done <"$work/files"
	[ -z "$left" ] && pass "dpkg -r removed every file of the package" || fail "left after dpkg -r:$left"
	out=$(find "$root/etc/systemd" "$root/var/lib/systemd" -name 'us.moltenreed.Vonelo*' 2>/dev/null)
	[ -z "$out" ] && pass "no unit links or records after dpkg -r" || fail "left after dpkg -r: $out"
	[ -f "$root/etc/VoneloVPN/operators" ] && pass "configuration kept after dpkg -r" || fail "operators gone after dpkg -r"
	out=$(in_root dpkg-query -W -f='${Status}' vonelo-vpn 2>&1 || true)
	[ "$out" = "deinstall ok config-files" ] && pass "dpkg: $out" || fail "status after dpkg -r: $out"

	# --- purge: nothing at all -------------------------------------------------------------------
	if ! in_root dpkg -P vonelo-vpn >"$work/dpkg-p.log" 2>&1; then
		cat "$work/dpkg-p.log" >&2
		fail "dpkg -P"
		return
	fi
	out=$(in_root dpkg-query -W vonelo-vpn 2>&1 || true)
	[[ "$out" == *"no packages found"* ]] && pass "dpkg forgot the package" || fail "dpkg after -P: $out"
	# Whatever the package, its scripts or its programs wrote is in the overlay's upper layer. A
	# whiteout there (a character device) stands for something of the host's own that was removed,
	# such as the state of a helper installed on this machine by hand: not something left behind.
	out=$(cd "$work/layers/upper" && find . -not -type c \( -iname '*vonelo*' -o -iname '*moltenreed*' \) -print)
	[ -z "$out" ] && pass "dpkg -P left nothing of ours" || fail "left after dpkg -P: $out"
}

if [ "${1:-}" = --inside ]; then
	shift
	inside "$@"
	[ "$failures" -eq 0 ] || {
		echo "$failures check(s) failed" >&2
		exit 1
	}
	exit 0
fi

# ---------------------------------------------------------------------------------------------
# Outside: make the package, run the rest in the namespaces, check the host.
# ---------------------------------------------------------------------------------------------
[ $# -eq 5 ] || {
	echo "usage: $0 BUILD_DIR CPACK HELPER_BUILT SAMPLE_PROFILE VERSION" >&2
	exit 2
}
build=$1 cpack=$2 helper_built=$3 profile=$4 version=$5
if [ "$(id -u)" -ne 0 ] || ! unshare --mount --pid --fork true 2>/dev/null; then
	echo "skipped: needs root and mount and pid namespaces"
	exit 77
fi
host_status() { dpkg-query -W -f='${Status}' vonelo-vpn 2>/dev/null || true; }
host_before=$(host_status)
lib_before=$([ -e /usr/lib/VoneloVPN ] && echo present || echo absent)

work=$(mktemp -d /tmp/vonelo-deb-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/layers" "$work/out"

# The package is made from this tree, as scripts/package.sh makes it; gzip is faster than xz
# and changes nothing that is checked here.
if ! VONELO_DEB_COMPRESSION=gzip "$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
	cat "$work/cpack.log" >&2
	echo "FAIL: cpack" >&2
	exit 1
fi
debs=("$work"/out/vonelo-vpn_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || {
	echo "FAIL: cpack made ${debs[*]}" >&2
	exit 1
}
echo "ok: made ${debs[0]##*/} (${SECONDS} s)"

status=0
unshare --mount --pid --fork --propagation private -- bash "$0" --inside "$work" "${debs[0]}" "$helper_built" "$profile" "$version" || status=1

# The host: no dpkg entry, no files.
[ "$(host_status)" = "$host_before" ] || {
	echo "FAIL: the host's dpkg status of vonelo-vpn changed: '$host_before' -> '$(host_status)'" >&2
	status=1
}
if [ "$lib_before" = absent ] && [ -e /usr/lib/VoneloVPN ]; then
	echo "FAIL: /usr/lib/VoneloVPN appeared on the host" >&2
	status=1
fi
exit $status
