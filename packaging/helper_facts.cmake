# How the helper is packaged: what only the units and the install rules need. The
# facts the programs share with them (label, socket, version, state directory,
# operators file) live in cmake/VoneloFacts.cmake.
#
# Included from packaging/CMakeLists.txt after project(), so CMAKE_INSTALL_PREFIX is known.

# Started at boot, not only on the first connection.
set(VONELO_HELPER_RUN_AT_LOAD ON)
set(VONELO_HELPER_BUNDLE_VERSION "5")
# Where the executable is installed, relative to the prefix, and its full path.
set(VONELO_HELPER_INSTALL_DIR "lib/VoneloVPN")
set(VONELO_HELPER_EXECUTABLE "${CMAKE_INSTALL_PREFIX}/${VONELO_HELPER_INSTALL_DIR}/${VONELO_HELPER_LABEL}")
# Where the units are installed, relative to the prefix.
set(VONELO_SYSTEMD_UNIT_INSTALL_DIR "lib/systemd/system")

set(VONELO_HELPER_SERVICE_UNIT "${VONELO_HELPER_LABEL}.service")
set(VONELO_HELPER_SOCKET_UNIT "${VONELO_HELPER_LABEL}.socket")

# The bundled installer, beside the app and the helper it ships.
set(VONELO_INSTALLER_PATH "${CMAKE_INSTALL_PREFIX}/${VONELO_HELPER_INSTALL_DIR}/${VONELO_INSTALLER_NAME}")
set(VONELO_POLKIT_ACTIONS_DIR "share/polkit-1/actions")
