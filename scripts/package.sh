#!/usr/bin/env bash
# Builds the Debian package vonelo-vpn in a release tree (build-package) and prints its path.
#
#   bash scripts/package.sh [-DVONELO_MIHOMO=/path/to/mihomo] [other CMake options...]
#
# The packager supplies the proxy core with -DVONELO_MIHOMO (it is signed into the package); a
# package made without one contains no core, which the build says. The maker's signing identity
# goes in the same way (-DVONELO_SIGNING_ANCHOR=… -DVONELO_SIGNING_KEY=… -DVONELO_SIGNING_CERT=…);
# without it the tree's development identity signs, and only that tree's programs trust it.
# Then the package is checked with lintian.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

options=()
if command -v ccache >/dev/null 2>&1; then
  options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
# Debian's hardening flags (fortified functions, stack protector, read-only relocations, bind now),
# passed explicitly so they hold on every run, not only the first configure. CMake reads no
# CPPFLAGS, so the preprocessor's go with the compilers'. No debug information, and the
# executables are stripped when linked: they are signed right after, and nothing may change them
# then.
without_g() { local flag kept=(); for flag in $1; do [ "$flag" = -g ] || kept+=("$flag"); done; echo "${kept[*]}"; }
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags="$(without_g "$(dpkg-buildflags --get CFLAGS)") $cppflags"
cxxflags="$(without_g "$(dpkg-buildflags --get CXXFLAGS)") $cppflags"
ldflags="$(dpkg-buildflags --get LDFLAGS) -s"
options+=(-DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags")

cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr "${options[@]}" "$@"
cmake --build build-package -j"$(nproc)" --target vonelo-package-files
(cd build-package && cpack --config CPackConfig.cmake)

deb=$(ls -t build-package/package/vonelo-vpn_*.deb | head -n 1)
echo "package.sh: checking $deb"
check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT
dpkg-deb -x "$deb" "$check"
desktop-file-validate "$check"/usr/share/applications/*.desktop
# AppStream 1.0 (Debian 13) warns that the component names no homepage: the project has none to give yet,
# and an invented address would send users somewhere that is not ours. AppStream 0.16 (Debian 12) neither
# checks it nor knows the tag.
# lintian runs the same validation without that override; the one above has already passed with it and
# fails on anything else, so there lintian's summary of it is left out.
appstream_options=(--no-net --explain)
lintian_options=(--fail-on error --info)
if appstreamcli --version | grep -q 'version: [1-9]'; then
  appstream_options+=(--override=url-homepage-missing=info)
  lintian_options+=(--suppress-tags appstream-metadata-validation-failed)
fi
appstreamcli validate "${appstream_options[@]}" "$check"/usr/share/metainfo/*.metainfo.xml
lintian "${lintian_options[@]}" "$deb"
echo "$PWD/$deb"
