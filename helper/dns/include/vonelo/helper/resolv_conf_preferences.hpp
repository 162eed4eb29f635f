#pragma once

// A resolv.conf file as network preferences. The file is one always-enabled service
// (id and name "resolv.conf", interface "resolv") whose DNS protocol lists the file's
// `nameserver` addresses in order under "ServerAddresses".
//
// Editing keeps every other line (search, options, comments, anything unknown) where
// it is; the new servers are written as "nameserver ADDRESS" lines where the first
// nameserver line was (or at the end when there was none), and the other nameserver
// lines go. The file is replaced atomically, keeping its mode and owner; a
// bind-mounted file is rewritten in place.
//
// Rewriting loses how the user wrote the nameserver lines (where they were, tabs,
// comments after the address, CR LF endings). So a takeover first keeps the file's
// bytes in a private copy (mode 0600, replaced atomically), and a restore puts those
// bytes back when the file still holds exactly what rewriting the copy with the
// file's current servers gives, and the copy's servers are the ones being restored.
// When anyone else edited the file in between, or the copy is missing or stale, the
// restore rewrites the current file as above instead. The copy lives beside the lock
// (in /run for the system file, so a reboot drops it and the restore after a power
// loss rewrites instead) and is removed by the restore. A handle that is not told its
// purpose keeps no copy.
//
// The lock is an flock(2) on a separate lock file, so it survives the file being
// replaced; it is released by the kernel when its holder dies. For the system file
// the lock file lives in /run (never a stray file in /etc, gone at reboot); for any
// other file it is the file's path with ".vonelo.lock" appended.
//
// A file that is a symbolic link is not edited: such a link points at a file that
// systemd-resolved, NetworkManager or resolvconf rewrites whenever it likes, so
// replacing the link would cut the machine off from its DNS manager and writing
// through it would be overwritten behind our back (and then "restored" over the
// manager's fresh content). Listing the services fails instead, which makes a
// takeover fail cleanly and a restore keep its backup.

#include "vonelo/helper/dns_manager.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vonelo::helper {

inline const std::filesystem::path kSystemResolvConf = "/etc/resolv.conf";
inline const std::filesystem::path kSystemResolvConfLock =
    "/run/us.moltenreed.Vonelo.Helper.resolv.conf.lock";

inline const std::filesystem::path kSystemResolvConfOriginal =
    "/run/us.moltenreed.Vonelo.Helper.resolv.conf.original";

// Where the lock for `file` lives (see above).
std::filesystem::path resolvConfLockFile(const std::filesystem::path& file);
// Where the copy of `file` from before a takeover lives: beside the lock, with
// ".vonelo.original" appended for any file but the system one.
std::filesystem::path resolvConfOriginalFile(const std::filesystem::path& file);

PreferencesFactory resolvConfPreferences(std::filesystem::path file, std::filesystem::path lockFile,
                                         std::filesystem::path originalFile);
// The copy at resolvConfOriginalFile(file).
PreferencesFactory resolvConfPreferences(std::filesystem::path file, std::filesystem::path lockFile);

// The addresses of the text's nameserver lines, in order. Like the C library's
// resolver, a nameserver line starts with the word at the very beginning of the
// line, followed by blanks and the address; anything after the address is ignored.
std::vector<std::string> resolvConfServers(std::string_view text);

// The text with its servers replaced as described above. Nothing when an address
// could not be written as one word on one line (empty, or holding blanks or control
// characters).
std::optional<std::string> withResolvConfServers(std::string_view text,
                                                 const std::vector<std::string>& servers);

} // namespace vonelo::helper
