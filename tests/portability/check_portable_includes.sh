#!/bin/sh
# Fails when portable logic includes a platform header.
#
#   check_portable_includes.sh ROOT PATH...
#
# Each PATH, relative to ROOT, is a folder (every .cpp/.hpp/.h/.cc below it, tests/
# folders left out: tests drive real files and processes) or a single file. A path
# that does not exist is an error, so a moved folder cannot drop out of the check.
#
# Portable code may include the standard library, third-party libraries that are
# portable themselves, its own headers and the vonelo/platform/ interfaces: those are
# small headers with one implementation per system, so a port brings its own
# implementation and leaves the caller unchanged. What it may not include is the
# system's API itself: POSIX and Linux headers, and GTK, WebKit, D-Bus or systemd
# headers.
#
# Prints one line per offending include, "path:line: header", and exits 1 when there
# is any; 2 on a usage error.

set -u

if [ "$#" -lt 2 ]; then
    echo "usage: $0 ROOT PATH..." >&2
    exit 2
fi
root=$1
shift

# Headers named by their first path component, or whole for those at the top level.
banned_dirs='sys|linux|asm|asm-generic|bits|arpa|netinet|netinet6|net|netpacket|mach|gtk|gdk|gtkmm|gdkmm|glib|glibmm|gio|giomm|webkit|webkit2|jsc|libsoup|systemd|dbus|security|polkit|polkit-agent'
banned_files='unistd|fcntl|pwd|grp|pthread|signal|spawn|poll|dirent|dlfcn|termios|syslog|netdb|ifaddrs|sched|semaphore|utmp|utmpx|shadow|wait|sysexits|err|libgen|glob|fnmatch|wordexp|mqueue|aio|resolv|malloc|endian|byteswap|execinfo|link|elf|features|alloca|strings|getopt|mntent|paths|pty|crypt|ucontext|glib|gtkmm|glibmm|giomm|gdkmm'
pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"](($banned_dirs)/[^>\"]*|($banned_files)\.h)[>\"]"

status=0
list=$(mktemp) || exit 2
trap 'rm -f "$list"' EXIT

for path in "$@"; do
    if [ -d "$root/$path" ]; then
        find "$root/$path" -type d -name tests -prune -o -type f \
            \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print >> "$list"
    elif [ -f "$root/$path" ]; then
        echo "$root/$path" >> "$list"
    else
        echo "$path: no such file or folder under $root" >&2
        status=2
    fi
done
[ "$status" -eq 0 ] || exit 2
sort -u -o "$list" "$list"

found=0
while IFS= read -r file; do
    hits=$(grep -nE "$pattern" "$file") || continue
    found=1
    printf '%s\n' "$hits" | while IFS= read -r hit; do
        line=${hit%%:*}
        header=$(printf '%s\n' "${hit#*:}" | sed -E 's/^[^<"]*[<"]([^>"]*)[>"].*/\1/')
        echo "${file#"$root"/}:$line: $header"
    done
done < "$list"

if [ "$found" -ne 0 ]; then
    echo "Portable code must reach the system through a platform/ interface, not include its headers." >&2
    exit 1
fi
echo "$(wc -l < "$list" | tr -d ' ') portable files include no platform header"
