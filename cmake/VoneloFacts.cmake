# The deployment facts every program and the packaging share, stated once.
#
# protocol/ turns them into vonelo/protocol/build_constants.hpp, the one header the
# programs take them from; packaging/ generates the systemd units and its installer
# facts from the same variables. Nothing else spells these values out, so the
# socket the units listen on, the path the app connects to and the directories the
# helper uses cannot drift apart.
#
# Included from the top-level CMakeLists.txt after project(), so PROJECT_VERSION is known.

# The maker's signing team: every code requirement names it, so it is fixed at build time.
set(VONELO_TEAM_ID "K2TQ9ZB4WR" CACHE STRING "Signing team identifier (subject OU of the maker's code-signing certificates)")

# The app's signing identifier, and the two that derive from it.
set(VONELO_APP_IDENTIFIER "us.moltenreed.Vonelo")
# Also the helper's service label and the base name of its units.
set(VONELO_HELPER_LABEL "${VONELO_APP_IDENTIFIER}.Helper")
set(VONELO_CORE_IDENTIFIER "${VONELO_APP_IDENTIFIER}.mihomo")
# The socket clients connect to (systemd's .socket unit holds it open).
set(VONELO_HELPER_SOCKET_PATH "/run/${VONELO_HELPER_LABEL}.sock")
# The version the helper reports and the app expects is the project's version.
set(VONELO_HELPER_VERSION "${PROJECT_VERSION}")
# Core copy, configuration, log, pid file and DNS backup.
set(VONELO_HELPER_STATE_DIR "/var/lib/VoneloVPN")
# The uids the installer allows to drive the helper besides root.
set(VONELO_HELPER_OPERATORS_FILE "/etc/VoneloVPN/operators")

# The program that installs the helper as root, run through pkexec under its own
# polkit action (administrator authentication, not the generic "run a program as root").
set(VONELO_INSTALLER_NAME "vonelo-install-helper")
set(VONELO_INSTALLER_POLKIT_ACTION "${VONELO_APP_IDENTIFIER}.install-helper")
# Letting an installed helper run (the installer's "enable") is an action of its own, with its own message.
set(VONELO_ENABLER_POLKIT_ACTION "${VONELO_APP_IDENTIFIER}.enable-helper")
# Where that installer writes the units: the administrator's directory, so a package's
# own units under the vendor directory stay untouched and win back after removal.
set(VONELO_INSTALLER_UNIT_DIR "/etc/systemd/system")
