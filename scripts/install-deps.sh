#!/usr/bin/env bash
# Installs every Debian package that building, running and testing VoneloVPN needs.
# Idempotent: when everything is present it changes nothing and contacts no mirror.
set -euo pipefail

# The releases this script knows: Debian 12 (bookworm) and Debian 13 (trixie). Their package names are the same
# for everything below (the unversioned names follow each release's default compiler, LLVM and WebKitGTK).
release=unknown
if [ -r /etc/os-release ]; then
  release=$(. /etc/os-release && echo "${ID:-unknown}-${VERSION_ID:-${VERSION_CODENAME:-unknown}}")
fi
case "$release" in
debian-12 | debian-13) ;;
*)
  echo "install-deps: this machine runs $release; VoneloVPN builds and runs on Debian 12 (bookworm) and 13 (trixie) only" >&2
  exit 1
  ;;
esac

packages=(
  # toolchain and build (ccache, where present, serves the suite's three build trees)
  build-essential cmake ninja-build pkg-config clang ccache
  # clang's libFuzzer and sanitizer runtimes (only recommended by clang, so named here)
  libclang-rt-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # crypto and signing (library and the CLI that makes the development identity)
  libssl-dev openssl
  # JSON reading and writing (nlohmann)
  nlohmann-json3-dev
  # YAML: the stand-in core reads its configuration, tests check generated configurations
  libyaml-cpp-dev
  # HTTP server: the stand-in core's controller
  libcpp-httplib-dev
  # HTTP client: the app downloads subscriptions itself (TLS verified against the system's CAs)
  libcurl4-openssl-dev
  # systemd's offline tools and socket activation: the helper's unit tests
  systemd
  polkitd pkexec  # the installer's authorization test: a private polkitd, asked through pkexec
  # the window: GTK 4 (C++ binding) and WebKitGTK for the page; the SVG loader draws the status screen's logo
  libgtkmm-4.0-dev libwebkitgtk-6.0-dev librsvg2-common
  # the window's tests and screenshots: a virtual display, a session bus, WebKit's WebDriver, a CJK font
  # (a fresh Debian has none and would draw the Chinese UI as boxes), and the screenshot tool
  xvfb xauth dbus-daemon webkit2gtk-driver fonts-wqy-microhei imagemagick
  # the flags and symbols in subscription providers' node names, which a fresh Debian draws as boxes
  fonts-noto-color-emoji
  # the page's tests ask the stand-in core's controller over HTTP as the page would
  curl
  # ctl's completion tests drive the generated scripts in bash and in zsh (its zpty module)
  zsh
  # DNS takeover: sd-bus for the systemd-resolved and NetworkManager backends; the real daemons and
  # links its tests run in their own network namespaces (systemd-resolved itself is unpacked below)
  libsystemd-dev network-manager dnsmasq-base iproute2
  # the Debian package: shlibdeps for its dependencies, and the checks scripts/package.sh runs on it
  dpkg-dev lintian appstream desktop-file-utils
  # the polkit policy is checked against polkit's document type
  libxml2-utils
)
# Node.js and npm run the test that checks generated core configurations against the core's published
# schema. A machine whose Node.js came from elsewhere (it bundles npm) keeps it.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
elif [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
else
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# systemd-resolved for the DNS tests, unpacked and never installed: its package's scripts point the host's
# /etc/resolv.conf at its stub. The tests run it from here inside their own namespaces. It links systemd's
# private library, so it must be the installed systemd's version.
resolved_root=/usr/local/lib/vonelo-test/systemd-resolved
systemd_version=$(dpkg-query -W -f='${Version}' systemd)
if [ "$(cat "$resolved_root/.version" 2>/dev/null)" != "$systemd_version" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: systemd-resolved $systemd_version is not unpacked in $resolved_root; run this script as root" >&2
    exit 1
  fi
  echo "install-deps: unpacking systemd-resolved $systemd_version into $resolved_root"
  download=$(mktemp -d)
  # apt fetches as its own unprivileged user where it can write the target directory.
  chmod 0755 "$download" && chown _apt "$download" 2>/dev/null || true
  (cd "$download" && { apt-get download "systemd-resolved=$systemd_version" ||
    { apt-get update && apt-get download "systemd-resolved=$systemd_version"; }; })
  rm -rf "$resolved_root"
  mkdir -p "$resolved_root"
  dpkg-deb -x "$download"/systemd-resolved_*.deb "$resolved_root"
  echo "$systemd_version" > "$resolved_root/.version"
  rm -rf "$download"
fi

# npm packages of the configuration schema check (pinned by its lock file)
bash "$(dirname "$0")/../tests/schema/install.sh"
# npm packages of the page (pinned by its lock file; the build copies their browser builds)
bash "$(dirname "$0")/../web/install.sh"
# the one clang-format the source check uses on both releases (pinned by its lock file)
bash "$(dirname "$0")/npm-ci-locked.sh" "$(dirname "$0")/../tools/format" "the pinned clang-format"

# Every program the suite runs is here now, or this names the one that is not.
bash "$(dirname "$0")/check-programs.sh"
# From here on a test that finds one of them missing fails instead of skipping (tests/netns).
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p /usr/local/lib/vonelo-test && echo "$release" > /usr/local/lib/vonelo-test/deps-installed
fi
