# The helper's deployment facts, stated once. They feed the systemd units, the
# header the programs include (vonelo/helper/facts.hpp) and the install rules, so
# what systemd runs, where it listens and what the programs assume cannot drift.
#
# Included from packaging/CMakeLists.txt after project(), so PROJECT_VERSION and
# CMAKE_INSTALL_PREFIX are known.

# Service label, signing identifier and the base name of both units.
set(VONELO_HELPER_LABEL "us.moltenreed.Vonelo.Helper")
# The socket clients connect to (systemd's .socket unit holds it open).
set(VONELO_HELPER_SOCKET_PATH "/run/${VONELO_HELPER_LABEL}.sock")
# Started at boot, not only on the first connection.
set(VONELO_HELPER_RUN_AT_LOAD ON)
# The app this helper belongs to and the only client it serves.
set(VONELO_HELPER_ASSOCIATED_APP "us.moltenreed.Vonelo")
# The version the helper reports and the app expects is the project's version.
set(VONELO_HELPER_VERSION "${PROJECT_VERSION}")
set(VONELO_HELPER_BUNDLE_VERSION "5")
# Where the executable is installed, relative to the prefix, and its full path.
set(VONELO_HELPER_INSTALL_DIR "lib/VoneloVPN")
set(VONELO_HELPER_EXECUTABLE "${CMAKE_INSTALL_PREFIX}/${VONELO_HELPER_INSTALL_DIR}/${VONELO_HELPER_LABEL}")
# Core copy, configuration, log, pid file and DNS backup.
set(VONELO_HELPER_STATE_DIR "/var/lib/VoneloVPN")
# The uids the installer allows to drive the helper besides root.
set(VONELO_HELPER_OPERATORS_FILE "/etc/VoneloVPN/operators")
# Where the units are installed, relative to the prefix.
set(VONELO_SYSTEMD_UNIT_INSTALL_DIR "lib/systemd/system")

set(VONELO_HELPER_SERVICE_UNIT "${VONELO_HELPER_LABEL}.service")
set(VONELO_HELPER_SOCKET_UNIT "${VONELO_HELPER_LABEL}.socket")
