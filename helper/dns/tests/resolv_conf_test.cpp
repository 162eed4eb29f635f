/*
 * Exercises the /etc/resolv.conf backend from the bottom up: first the two pure text functions
 * that read and rewrite nameserver lines, then the preferences object built on them, then a
 * DNSManager that takes the file over and restores it. Two records on disk carry the state between
 * those two calls: a JSON backup holding the server addresses, and a copy of the user's file,
 * which alone can bring back its exact layout. The restore tests change the file or one of these
 * records in between and check which source wins. Later tests fork children that hold the lock or
 * enter a mount namespace of their own; a child reports its failure as text through a pipe, and
 * empty text means success. The chown, unshare and mount calls need root's privileges.
 */
#include "vonelo/helper/dns_manager.hpp"
#include "vonelo/helper/network_preferences.hpp"
#include "vonelo/helper/resolv_conf_preferences.hpp"

#include "vonelo/platform/unique_fd.hpp"

#include "processes.hpp"
#include "temp_dir.hpp"
#include "test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iomanip>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vonelo::helper {
namespace {

using namespace test;
using nlohmann::json;
using vonelo::testing::readFile;
using vonelo::testing::TempDir;
using vonelo::testing::writeFile;

using Strings = std::vector<std::string>;

// Stands for the core's resolver address. After a takeover it is the only server in the file,
// which is how a restore can tell the file is still taken over.
constexpr const char* kCore = "198.18.0.2";

// The keyword counts only in lower case, at the very start of a line and followed by a blank and a
// word. The first word after it is the server, so a scope such as %eth0 stays part of the address
// while a trailing comment or CR does not. A last line without a newline still counts.
TEST(ResolvConfText, ReadsNameserverLinesLikeTheResolver) {
    struct Case {
        const char* text;
        Strings servers;
    };
    const Case cases[] = {
        {"", {}},
        {"nameserver 1.1.1.1\nnameserver 8.8.8.8\n", {"1.1.1.1", "8.8.8.8"}},
        {"search a\nnameserver 1.1.1.1\noptions x\nnameserver 8.8.8.8", {"1.1.1.1", "8.8.8.8"}},
        {"nameserver\t2001:db8::1   # trailing words are ignored\n", {"2001:db8::1"}},
        {"nameserver fe80::1%eth0\n", {"fe80::1%eth0"}},
        {"nameserver 1.1.1.1\r\n", {"1.1.1.1"}},
        {"#nameserver 1.1.1.1\n; nameserver 2.2.2.2\n", {}},
        {" nameserver 1.1.1.1\n", {}},
        {"nameserver\nnameserver \nnameservers 1.1.1.1\nNAMESERVER 1.1.1.1\n", {}},
    };
    for (const auto& c : cases) {
        // Names the failing text in the output, since the loop runs the whole table through one
        // assertion.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(resolvConfServers(c.text), c.servers);
    }
}

TEST(ResolvConfText, WritesServersWhereTheFirstNameserverWas) {
    struct Case {
        const char* text;
        Strings servers;
        // No value means the servers were refused. That differs from an empty string, which is a
        // valid result when the only line was a nameserver and the list is empty.
        std::optional<std::string> result;
    };
    const Case cases[] = {
        {"search a\nnameserver 1.1.1.1\noptions x\nnameserver 8.8.8.8\n# end\n",
         {kCore},
         "search a\nnameserver 198.18.0.2\noptions x\n# end\n"},
        {"nameserver 1.1.1.1\n", {"9.9.9.9", "1.1.1.1"}, "nameserver 9.9.9.9\nnameserver 1.1.1.1\n"},
        {"search a\n", {kCore}, "search a\nnameserver 198.18.0.2\n"},
        {"search a", {kCore}, "search a\nnameserver 198.18.0.2"},
        {"", {kCore}, "nameserver 198.18.0.2\n"},
        {"search a\nnameserver 1.1.1.1\n", {}, "search a\n"},
        {"nameserver 1.1.1.1", {}, ""},
        {"# only a comment\n\n", {}, "# only a comment\n\n"},
        {"#nameserver 1.1.1.1\nnameserver 2.2.2.2\n",
         {kCore},
         "#nameserver 1.1.1.1\nnameserver 198.18.0.2\n"},
        // Nothing that would break out of its line is written.
        {"nameserver 1.1.1.1\n", {"1.1.1.1\noptions debug"}, std::nullopt},
        {"nameserver 1.1.1.1\n", {"1.1.1.1 2.2.2.2"}, std::nullopt},
        {"nameserver 1.1.1.1\n", {""}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(withResolvConfServers(c.text, c.servers), c.result);
    }
}

// Walks the sequence of calls on the backend without a DNSManager: open, lock, read the set,
// change the protocol's configuration, commit, apply, unlock.
TEST(ResolvConfPreferences, IsOneServiceWhoseServersAreTheNameserverLines) {
    TempDir dir;
    auto file = dir / "resolv.conf";
    writeFile(file, "search a\nnameserver 1.1.1.1\nnameserver 8.8.8.8\n");
    EXPECT_EQ(resolvConfLockFile(file), dir / "resolv.conf.vonelo.lock");
    // The first call only builds a factory; the trailing parentheses run it and open the
    // preferences. The lock file is named separately, so callers must pair it with the right file.
    auto preferences = resolvConfPreferences(file, resolvConfLockFile(file))();
    ASSERT_TRUE(preferences);
    ASSERT_TRUE(preferences->lock());
    EXPECT_TRUE(std::filesystem::exists(dir / "resolv.conf.vonelo.lock"));
    auto* set = preferences->currentSet();
    ASSERT_TRUE(set);
    auto services = set->services();
    ASSERT_TRUE(services);
    ASSERT_EQ(services->size(), 1u);
    auto& service = *services->front();
    EXPECT_EQ(service.serviceID(), "resolv.conf");
    EXPECT_EQ(service.name(), "resolv.conf");
    EXPECT_TRUE(service.enabled());
    EXPECT_EQ(service.interfaceName(), "resolv");
    // There is nothing to add, because the one service already has its DNS protocol, as the next
    // call shows.
    EXPECT_FALSE(service.addDNSProtocol());
    auto* protocol = service.dnsProtocol();
    ASSERT_TRUE(protocol);
    EXPECT_EQ(protocol->configuration(), dnsServers({"1.1.1.1", "8.8.8.8"}));

    // Only a list of one-word strings can be stored; a refused one changes nothing.
    EXPECT_FALSE(protocol->setConfiguration(dnsServers({"1.1.1.1\nsearch evil"})));
    // A bare string where a list belongs is refused, and so is the array below, where an object
    // belongs.
    EXPECT_FALSE(protocol->setConfiguration(json{{"ServerAddresses", "1.1.1.1"}}));
    EXPECT_FALSE(protocol->setConfiguration(json::array()));
    // After three refusals the configuration still reads as the two servers from the file, so a
    // failed set leaves no half-applied state for a later commit to write.
    EXPECT_EQ(protocol->configuration(), dnsServers({"1.1.1.1", "8.8.8.8"}));
    // An empty object is accepted and means no servers, which is why the committed file ends up as
    // "search a\n" with both nameserver lines gone.
    EXPECT_TRUE(protocol->setConfiguration(json::object()));
    EXPECT_EQ(protocol->configuration(), json::object());
    EXPECT_TRUE(preferences->commitChanges());
    EXPECT_TRUE(preferences->applyChanges());
    EXPECT_TRUE(preferences->unlock());
    EXPECT_EQ(readFile(file), "search a\n");

    // The system file has fixed lock and copy paths, other files keep theirs beside them. The path
    // is compared after normalising, as "/etc/./resolv.conf" shows: two spellings leading to two
    // different locks would not exclude each other.
    EXPECT_EQ(resolvConfLockFile("/etc/resolv.conf"), kSystemResolvConfLock);
    EXPECT_EQ(resolvConfLockFile("/etc/./resolv.conf"), kSystemResolvConfLock);
    EXPECT_EQ(resolvConfOriginalFile("/etc/./resolv.conf"), kSystemResolvConfOriginal);
    EXPECT_EQ(resolvConfOriginalFile(file), dir / "resolv.conf.vonelo.original");
}

TEST(ResolvConfPreferences, TakeOverAndRestoreKeepEveryOtherLineByteForByte) {
    struct Case {
        const char* original;
        const char* takenOver;
    };
    const Case cases[] = {
        {"# Written by hand\n"
         "search corp.example lab.example\n"
         "nameserver 10.0.0.1\n"
         "nameserver 10.0.0.2\n"
         "nameserver fe80::1%eth0\n"
         "options edns0 trust-ad\n"
         "; old servers\n"
         "#nameserver 10.0.0.9\n"
         "\n"
         "sortlist 130.155.160.0/255.255.240.0\n",
         "# Written by hand\n"
         "search corp.example lab.example\n"
         "nameserver 198.18.0.2\n"
         "options edns0 trust-ad\n"
         "; old servers\n"
         "#nameserver 10.0.0.9\n"
         "\n"
         "sortlist 130.155.160.0/255.255.240.0\n"},
        {"search corp.example\noptions ndots:2",
         "search corp.example\noptions ndots:2\nnameserver 198.18.0.2"},
        {"", "nameserver 198.18.0.2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.original);
        TempDir dir;
        auto file = dir / "resolv.conf";
        writeFile(file, c.original);
        // An unusual mode and owner, so that a rewrite which created a new file with default ones
        // would be noticed at the end of the loop. Giving the file to another user needs root.
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
        int flushes = 0;
        LogCapture log;
        DNSManager manager(dir / "dns-backup.json", resolvConfPreferences(file, resolvConfLockFile(file)),
                           [&] { ++flushes; });

        ASSERT_TRUE(manager.takeOver(kCore));
        EXPECT_EQ(log.take(), Strings{"VoneloHelper DNS overridden for 1 services"});
        EXPECT_EQ(readFile(file), c.takenOver);
        EXPECT_EQ(json::parse(readFile(dir / "dns-backup.json")),
                  (json{{"resolv.conf", resolvConfServers(c.original)}}));
        manager.restore();
        EXPECT_EQ(log.take(), Strings{"VoneloHelper DNS restored"});
        EXPECT_EQ(readFile(file), c.original);
        // One flush for the takeover and one for the restore: cached answers from the previous
        // servers must not survive either switch.
        EXPECT_EQ(flushes, 2);

        // Read after both rewrites, so it covers the takeover's write as well as the restore's.
        // The 07777 mask cuts the file type bits out of st_mode.
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
        // No temporary files are left beside it; only the lock file stays.
        Strings names;
        // The listing also proves that the backup and the copy of the original are gone. Directory
        // order is unspecified, hence the sort before comparing.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (Strings{"resolv.conf", "resolv.conf.vonelo.lock"}));
    }
}

// Places the backup beside the file and ignores flushes. The manager works on paths inside `dir`,
// so the TempDir has to outlive it.
DNSManager managerOn(const TempDir& dir, const std::filesystem::path& file) {
    return DNSManager(dir / "dns-backup.json", resolvConfPreferences(file, resolvConfLockFile(file)), [] {});
}

// These layouts cannot be rebuilt from a list of servers. In the first case, writing three servers
// back at the first nameserver line would bunch them above "search corp.example"; only the copy of
// the file knows they were spread out.
TEST(ResolvConfPreferences, RestoreGivesBackTheFileAsTheUserWroteIt) {
    struct Case {
        const char* name;
        const char* original;
        const char* takenOver;
    };
    const Case cases[] = {
        {"nameserver lines split by other lines",
         "nameserver 10.0.0.1\nsearch corp.example\nnameserver 10.0.0.2\noptions edns0\nnameserver "
         "10.0.0.3\n",
         "nameserver 198.18.0.2\nsearch corp.example\noptions edns0\n"},
        {"a tab after the keyword", "nameserver\t10.0.0.1\nnameserver \t 10.0.0.2\n",
         "nameserver 198.18.0.2\n"},
        {"a comment after the address", "search a\nnameserver 10.0.0.1   # office\n",
         "search a\nnameserver 198.18.0.2\n"},
        {"CR LF line ends", "search a\r\nnameserver 10.0.0.1\r\nnameserver 10.0.0.2\r\noptions rotate\r\n",
         "search a\r\nnameserver 198.18.0.2\noptions rotate\r\n"},
        {"no nameserver at all", "# nothing here\nsearch a\n",
         "# nothing here\nsearch a\nnameserver 198.18.0.2\n"},
        {"options and search lines", "options ndots:2 timeout:1\nsearch a b\nnameserver 10.0.0.1\n",
         "options ndots:2 timeout:1\nsearch a b\nnameserver 198.18.0.2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto file = dir / "resolv.conf";
        // The same helper the backend's default relies on, so the test looks where the takeover
        // really puts the copy.
        auto copy = resolvConfOriginalFile(file);
        writeFile(file, c.original);
        LogCapture log;
        auto manager = managerOn(dir, file);

        ASSERT_TRUE(manager.takeOver(kCore));
        // The core's line is written with a plain LF even between CR LF lines, as the fourth case
        // expects; the other lines keep their own endings.
        EXPECT_EQ(readFile(file), c.takenOver);
        // The backup keeps its one format whatever the file looked like.
        const json backup{{"resolv.conf", resolvConfServers(c.original)}};
        // Compared as raw bytes, so spacing or a trailing newline in the backup would fail here,
        // not just different content.
        EXPECT_EQ(readFile(dir / "dns-backup.json"), backup.dump());
        struct stat st{};
        // The copy exists only between takeover and restore. It must belong to the helper's user
        // and be writable by no one else, since a restore ignores a copy that others could have
        // written.
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());

        manager.restore();
        // The log was not emptied after the takeover, so this checks both messages and their order
        // at once.
        EXPECT_EQ(log.take(),
                  (Strings{"VoneloHelper DNS overridden for 1 services", "VoneloHelper DNS restored"}));
        EXPECT_EQ(readFile(file), c.original);
        EXPECT_FALSE(std::filesystem::exists(copy));
        EXPECT_FALSE(std::filesystem::exists(dir / "dns-backup.json"));
    }
}

// The restore picks one of three outcomes. If the file's servers are no longer just the core's, it
// leaves the file alone. If the other lines still match and the copy agrees with the backup, it
// puts the copy back. Otherwise it writes the backup's servers into the file as it now stands.
TEST(ResolvConfPreferences, FileChangedSinceTheTakeOverGetsTheServersMergedIn) {
    const std::string original = "search a\nnameserver\t10.0.0.1 # office\nnameserver 10.0.0.2\r\n";
    const std::string takenOver = "search a\nnameserver 198.18.0.2\n";
    struct Case {
        const char* name;
        // Changes the file (and what lies beside it) between takeover and restore.
        std::function<void(const std::filesystem::path& file, const std::filesystem::path& copy)> meanwhile;
        // The whole file expected after the restore.
        std::string restored;
    };
    const Case cases[] = {
        {"another program added a line",
         [](const auto& file, const auto&) {
             // Both other lines differ from the copy, so putting the copy back would undo that
             // program's edits. The merge keeps them and places the two old servers where the
             // core's line stood.
             writeFile(file, "search a b\nnameserver 198.18.0.2\noptions rotate\n");
         },
         "search a b\nnameserver 10.0.0.1\nnameserver 10.0.0.2\noptions rotate\n"},
        // Roaming: dhclient wrote the new network's file while connected. Its servers are
        // newer than the backup's, so the restore leaves that file exactly as it is.
        {"another program wrote its own server its own way",
         [](const auto& file, const auto&) { writeFile(file, "search a\nnameserver 192.168.7.1 # dhcp\n"); },
         "search a\nnameserver 192.168.7.1 # dhcp\n"},
        {"another program changed only the server, written as a takeover writes it",
         [](const auto& file, const auto&) { writeFile(file, "search a\nnameserver 192.168.7.1\n"); },
         "search a\nnameserver 192.168.7.1\n"},
        {"another program added a server beside the core's",
         [](const auto& file, const auto&) {
             // The core's address is still present but no longer alone, which already counts as
             // someone else's server list, so not even the core's line is removed.
             writeFile(file, "search a\nnameserver 198.18.0.2\nnameserver 192.168.7.1\n");
         },
         "search a\nnameserver 198.18.0.2\nnameserver 192.168.7.1\n"},
        {"another program removed every server",
         [](const auto& file, const auto&) { writeFile(file, "search a\n"); }, "search a\n"},
        {"the copy is missing", [](const auto&, const auto& copy) { std::filesystem::remove(copy); },
         "search a\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n"},
        {"the copy is of another file",
         [](const auto&, const auto& copy) {
             // Differs from the file in its other line and from the backup in its servers, so it
             // cannot be the user's version of this file.
             writeFile(copy, "domain other.example\nnameserver 10.0.0.1\n");
         },
         "search a\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n"},
        // Its other lines match, but it would bring back servers the backup does not hold.
        {"the copy holds other servers than the backup",
         [](const auto&, const auto& copy) { writeFile(copy, "search a\nnameserver 6.6.6.6 # not mine\n"); },
         "search a\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n"},
        {"the copy could have been written by anyone",
         [](const auto&, const auto& copy) { ASSERT_EQ(::chmod(copy.c_str(), 0666), 0); },
         "search a\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto file = dir / "resolv.conf";
        auto copy = resolvConfOriginalFile(file);
        writeFile(file, original);
        auto manager = managerOn(dir, file);
        ASSERT_TRUE(manager.takeOver(kCore));
        // Checked first, because the cases below only mean something when they start from exactly
        // the taken-over text.
        ASSERT_EQ(readFile(file), takenOver);

        c.meanwhile(file, copy);
        // Started after the takeover, so only the restore's message is captured. It is the same
        // message whether the file was put back, merged or left alone.
        LogCapture log;
        manager.restore();
        EXPECT_EQ(log.take(), Strings{"VoneloHelper DNS restored"});
        EXPECT_EQ(readFile(file), c.restored);
        // The copy goes away even when it was not used; a leftover one could be mistaken for the
        // user's file after a later takeover.
        EXPECT_FALSE(std::filesystem::exists(copy));
    }
}

TEST(ResolvConfPreferences, SecondTakeOverKeepsTheCopyOfTheUsersFile) {
    TempDir dir;
    auto file = dir / "resolv.conf";
    const std::string original = "nameserver\t10.0.0.1 # office\nsearch a\nnameserver 10.0.0.2\n";
    writeFile(file, original);
    auto manager = managerOn(dir, file);
    ASSERT_TRUE(manager.takeOver(kCore));
    // A core on another address: the file now holding the first core's address must
    // not become the copy.
    ASSERT_TRUE(manager.takeOver("198.18.0.3"));
    // The first core's address is replaced, not kept beside the new one.
    EXPECT_EQ(readFile(file), "nameserver 198.18.0.3\nsearch a\n");
    EXPECT_EQ(readFile(resolvConfOriginalFile(file)), original);
    manager.restore();
    EXPECT_EQ(readFile(file), original);
}

TEST(ResolvConfPreferences, CopyThatCannotBeKeptFailsTheTakeOverBeforeTheFileChanges) {
    TempDir dir;
    auto file = dir / "resolv.conf";
    writeFile(file, "nameserver 10.0.0.1\n");
    LogCapture log;
    // The optional third argument moves the copy elsewhere. Its folder does not exist, so the copy
    // cannot be created, while the file, the lock and the backup can all be written.
    DNSManager manager(dir / "dns-backup.json",
                       resolvConfPreferences(file, resolvConfLockFile(file), dir / "missing" / "copy"),
                       [] {});
    EXPECT_FALSE(manager.takeOver(kCore));
    auto lines = log.take();
    // Fatal, because the checks below index lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with("VoneloHelper DNS override failed: cannot commit the changes: cannot keep a "
                             "copy of the file: "))
        << lines[0];
    EXPECT_NE(lines[0].find((dir / "missing" / "copy").string()), std::string::npos) << lines[0];
    // The copy has to be on disk before the file is touched; otherwise a takeover could replace a
    // layout that nothing could bring back.
    EXPECT_EQ(readFile(file), "nameserver 10.0.0.1\n");

    // What the runner does after a failed takeover: the backup is already there.
    manager.restore();
    EXPECT_EQ(log.take(), Strings{"VoneloHelper DNS restored"});
    EXPECT_EQ(readFile(file), "nameserver 10.0.0.1\n");
}

// The file holds a server as one word on a line of its own: an address it cannot hold so is refused, and
// the takeover fails instead of reporting the user's own servers as taken over.
TEST(ResolvConfPreferences, AnAddressTheFileCannotHoldFailsTheTakeOver) {
    TempDir dir;
    auto file = dir / "resolv.conf";
    const std::string original = "nameserver 10.0.0.1\n";
    writeFile(file, original);
    LogCapture log;
    auto manager = managerOn(dir, file);
    // The first address would smuggle a second nameserver line into the file, the second would put
    // two words on one line. Both fail when the servers are set, which comes before the commit, so
    // the file is untouched.
    for (const std::string address : {"198.18.0.2\nnameserver 203.0.113.9", "198.18.0.2 203.0.113.9"}) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(manager.takeOver(address));
        auto lines = log.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("VoneloHelper DNS override failed: cannot set the servers of "))
            << lines[0];
        EXPECT_EQ(readFile(file), original);
    }
    manager.restore();
    EXPECT_EQ(readFile(file), original);
}

// Each arrangement is tried twice: a takeover must fail with the exact reason and write no backup,
// then a restore with a backup in place must fail and keep it for a later attempt.
TEST(ResolvConfPreferences, FileThatCannotBeEditedSafelyFailsTheEdit) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&, const std::filesystem::path&)> arrange;
        // The reason logged after the fixed text; FILE stands for the file's path.
        std::string reason;
        // Puts the file in a folder that is never created. The lock file lives beside it and is
        // opened first, so this case fails at the lock and not, like the missing file, at the
        // read.
        bool inMissingFolder = false;
    };
    const Case cases[] = {
        {"a link to a file another DNS manager owns",
         [](const TempDir& dir, const std::filesystem::path& file) {
             writeFile(dir / "stub-resolv.conf", "nameserver 127.0.0.53\n");
             std::filesystem::create_symlink(dir / "stub-resolv.conf", file);
         },
         "cannot list the network services: “FILE” is a symbolic link, so another DNS manager owns it"},
        {"a missing file", [](const TempDir&, const std::filesystem::path&) {},
         "cannot list the network services: cannot read “FILE”: No such file or directory"},
        {"a folder",
         [](const TempDir&, const std::filesystem::path& file) { std::filesystem::create_directory(file); },
         "cannot list the network services: “FILE” is not a regular file"},
        {"a file in a missing folder", [](const TempDir&, const std::filesystem::path&) {},
         "cannot lock the network preferences: cannot open the lock file “FILE.vonelo.lock”: No such file or "
         "directory",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto file = c.inMissingFolder ? dir / "missing" / "resolv.conf" : dir / "resolv.conf";
        c.arrange(dir, file);
        LogCapture log;
        DNSManager manager(dir / "dns-backup.json", resolvConfPreferences(file, resolvConfLockFile(file)),
                           [] {});

        EXPECT_FALSE(manager.takeOver(kCore));
        auto reason = c.reason;
        // Replaces the first FILE only, so a reason must contain it exactly once. Without it, find
        // returns npos and replace throws.
        reason.replace(reason.find("FILE"), 4, file.string());
        EXPECT_EQ(log.take(), Strings{"VoneloHelper DNS override failed: " + reason});
        EXPECT_FALSE(std::filesystem::exists(dir / "dns-backup.json"));
        // Neither the link nor its target may change: writing through the link would edit another
        // manager's file, and replacing the link would cut that manager off.
        if (std::filesystem::is_symlink(file)) {
            EXPECT_EQ(readFile(dir / "stub-resolv.conf"), "nameserver 127.0.0.53\n");
            EXPECT_EQ(std::filesystem::read_symlink(file), dir / "stub-resolv.conf");
        }

        // A takeover that failed this early leaves no backup, so one is written by hand to give
        // the restore something to do.
        writeFile(dir / "dns-backup.json", R"({"resolv.conf":["10.0.0.1"]})");
        manager.restore();
        EXPECT_EQ(log.take(), Strings{"VoneloHelper DNS restore failed, backup kept"});
        EXPECT_EQ(readFile(dir / "dns-backup.json"), R"({"resolv.conf":["10.0.0.1"]})");
    }
}

// Whether a process waits for an flock on the file `st` describes: /proc/locks lists each
// waiter as "N: -> FLOCK ADVISORY WRITE PID MAJ:MIN:INODE 0 EOF" (device numbers in hex).
bool someoneWaitsForTheLockOn(const struct stat& st) {
    // Builds the device and inode the way the kernel prints them: device 8:1 with inode 4711 gives
    // "08:01:4711". setw covers just the next item and is repeated, while hex stays on until dec
    // switches it back for the inode.
    std::ostringstream id;
    id << std::hex << std::setw(2) << std::setfill('0') << major(st.st_dev) << ':' << std::setw(2)
       << minor(st.st_dev) << ':' << std::dec << st.st_ino;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        // For "1: -> FLOCK ADVISORY WRITE 812 08:01:4711 0 EOF", field 1 is the arrow, field 2 the
        // kind and field 6 the file. The holder's own line has no arrow, so its field 1 is "FLOCK"
        // and it does not match.
        std::vector<std::string> fields{std::istream_iterator<std::string>(words), {}};
        if (fields.size() > 6 && fields[1] == "->" && fields[2] == "FLOCK" && fields[6] == id.str())
            return true;
    }
    return false;
}

// What a forked child has to say: it writes its failure text, or nothing, and ends.
std::string readToEnd(platform::UniqueFd fd) {
    // Reads until the write end is closed in every process. The caller must drop its own copy of
    // that end first, or this would never return.
    return platform::readAll(fd.get()).value_or("(the child's report could not be read)");
}

TEST(ResolvConfPreferences, TakeOverWaitsForAnotherHolderOfTheLock) {
    TempDir dir;
    auto file = dir / "resolv.conf";
    writeFile(file, "nameserver 1.1.1.1\n");
    // Two pipes: the first carries the child's report to the test, the second the test's go-ahead
    // to the child.
    int pipes[4];
    ASSERT_EQ(::pipe2(pipes, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(pipes + 2, O_CLOEXEC), 0);
    platform::UniqueFd reportRead(pipes[0]), reportWrite(pipes[1]), goRead(pipes[2]), goWrite(pipes[3]);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: the parent may have threads, and their locks are not ours.
        auto report = [&](const char* text) {
            (void)platform::writeAll(reportWrite.get(), text);
            ::_exit(0);
        };
        // The child inherited this write end too. While it stays open here, the read below could
        // not see end of file if the test gave up, and the child would wait forever holding the
        // lock.
        goWrite.reset();
        int lock = ::open(resolvConfLockFile(file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
            report("the child could not take the lock");
        (void)platform::writeAll(reportWrite.get(), "locked\n");
        char go = 0;
        if (::read(goRead.get(), &go, 1) != 1)
            report("the test gave up before the takeover waited");
        // Changed while the lock is held: a takeover that waited must see this.
        int out = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (out < 0 || !platform::writeAll(out, "nameserver 9.9.9.9\n"))
            report("the child could not rewrite the file");
        ::_exit(0); // the kernel releases the lock
    }
    // Leaves the child as the only writer, so that reading the report to its end stops when the
    // child exits.
    reportWrite.reset();
    goRead.reset();
    char locked[7] = {};
    ASSERT_EQ(::read(reportRead.get(), locked, sizeof locked), 7) << readToEnd(std::move(reportRead));

    // The child opened the lock file before reporting, so it exists by now; its device and inode
    // are what /proc/locks is searched for.
    struct stat lockFile{};
    ASSERT_EQ(::stat(resolvConfLockFile(file).c_str(), &lockFile), 0);
    DNSManager manager(dir / "dns-backup.json", resolvConfPreferences(file, resolvConfLockFile(file)), [] {});
    // Needs a thread of its own, since takeOver blocks until the child lets go and the child waits
    // for this thread's byte. The future's destructor waits as well, so the check for the queued
    // waiter is non-fatal and the byte is sent even if it fails.
    auto takeOver = std::async(std::launch::async, [&] { return manager.takeOver(kCore); });
    // The file changes only once the takeover is seen queued behind the holder.
    EXPECT_TRUE(vonelo::testing::eventually([&] { return someoneWaitsForTheLockOn(lockFile); }));
    ASSERT_TRUE(platform::writeAll(goWrite.get(), "g"));
    goWrite.reset();

    EXPECT_TRUE(takeOver.get());
    // Whatever followed "locked\n" is a failure text, so nothing may be left.
    EXPECT_EQ(readToEnd(std::move(reportRead)), "");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readFile(dir / "dns-backup.json"), R"({"resolv.conf":["9.9.9.9"]})");
    EXPECT_EQ(readFile(file), "nameserver 198.18.0.2\n");
}

// Runs `work` in a child whose view of `folder` is read-only; what it returns (empty for
// nothing wrong) is the child's report.
std::string inChildWithReadOnly(const std::filesystem::path& folder,
                                const std::function<std::string()>& work) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return "no pipe";
    platform::UniqueFd reportRead(report[0]), reportWrite(report[1]);
    pid_t child = ::fork();
    if (child < 0)
        return "no child";
    if (child == 0) {
        reportRead.reset();
        std::string failure;
        // Mounts belong to the child's own namespace and vanish with it. They are made private
        // first, because shared mounts would pass the change on to the machine. Read-only takes
        // two calls: a bind mount does not take that flag when it is created, only on a remount.
        if (::unshare(CLONE_NEWNS) != 0)
            failure = "cannot enter a mount namespace of its own";
        else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            failure = "cannot make the mounts private";
        else if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                 ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            failure = "cannot make the folder read-only";
        else
            failure = work();
        (void)platform::writeAll(reportWrite.get(), failure);
        ::_exit(0);
    }
    reportWrite.reset();
    // Read before waiting for the child: a report too long for the pipe would otherwise block the
    // child, and waitpid with it.
    auto failure = readToEnd(std::move(reportRead));
    int status = 0;
    // Adds text even to an empty report, so a child that crashed cannot pass for one that found
    // nothing wrong.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        failure += " (the child did not end normally)";
    return failure;
}

// The fault soak's finding: the state folder is read-only at the disconnect, so the file is
// given back but the backup stays; the machine's resolver changes while disconnected; the
// next connection and disconnection must give back the new server, not the backup's.
TEST(ResolvConfPreferences, BackupThatOutlivedItsRestoreIsReplacedByTheNextTakeOver) {
    TempDir dir;
    // Kept apart so that the backup's folder can turn read-only while the file, with its lock and
    // copy beside it, stays writable.
    std::filesystem::create_directories(dir / "etc");
    std::filesystem::create_directories(dir / "state");
    auto file = dir / "etc" / "resolv.conf";
    auto backup = dir / "state" / "dns-backup.json";
    writeFile(file, "search corp.example\nnameserver 10.66.0.1\n");
    auto preferences = resolvConfPreferences(file, resolvConfLockFile(file));
    DNSManager manager(backup, preferences, [] {});
    ASSERT_TRUE(manager.takeOver(kCore));
    ASSERT_EQ(readFile(file), "search corp.example\nnameserver 198.18.0.2\n");

    // The restore runs in a forked process, so it changes the files on disk but not the `manager`
    // object here, which carries on as if no restore had taken place.
    auto failure = inChildWithReadOnly(dir / "state", [&]() -> std::string {
        // A failed assertion in the child would not reach the parent's test result, so the
        // captured log is checked by hand and returned as text.
        LogCapture log;
        DNSManager(backup, preferences, [] {}).restore();
        auto lines = log.take();
        if (lines.size() != 1 ||
            !lines[0].starts_with(
                "VoneloHelper DNS servers given back, but the backup could not be removed: "))
            return "logged " + (lines.empty() ? std::string("nothing") : lines[0]);
        return {};
    });
    EXPECT_EQ(failure, "");
    EXPECT_EQ(readFile(file), "search corp.example\nnameserver 10.66.0.1\n");
    ASSERT_TRUE(std::filesystem::exists(backup));

    // The network changes while disconnected, so the file and the stale backup now disagree.
    writeFile(file, "search corp.example\nnameserver 10.66.0.7\n");
    ASSERT_TRUE(manager.takeOver(kCore));
    // The file held a server other than the core's, so it is the user's current state and replaces
    // the old backup. Keeping the old one would make the restore below give back 10.66.0.1.
    EXPECT_EQ(readFile(backup), R"({"resolv.conf":["10.66.0.7"]})");
    LogCapture log;
    manager.restore();
    EXPECT_EQ(log.take(), Strings{"VoneloHelper DNS restored"});
    EXPECT_EQ(readFile(file), "search corp.example\nnameserver 10.66.0.7\n");
    EXPECT_FALSE(std::filesystem::exists(backup));
}

// Runs in a child inside its own mount namespace; returns what went wrong, or nothing.
std::string takeOverTheSystemFile(const std::filesystem::path& scratch, const std::filesystem::path& backup,
                                  const std::string& original, const std::string& takenOver) {
    if (::unshare(CLONE_NEWNS) != 0)
        return "cannot enter a mount namespace of its own";
    // Without this, the mounts below could spread to the machine's namespace and cover its real
    // /run and resolv.conf.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "cannot make the mounts private";
    // The lock file lands in a private /run, not the machine's.
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        return "cannot mount a private /run";
    // The system path becomes a mount point, which cannot be replaced by renaming another file
    // over it, so the edit has to work by writing into the existing file.
    if (::mount(scratch.c_str(), kSystemResolvConf.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "cannot bind the scratch file over the system file";
    auto factory = makePreferences(""); // detection picks the system file here
    if (!factory)
        return "no backend: " + factory.error();
    DNSManager manager(backup, *factory, [] {});
    if (!manager.takeOver(kCore))
        return "the takeover failed";
    // Both paths name the same file through the mount. If the scratch file lagged behind, the edit
    // would have landed somewhere else.
    if (readFile(kSystemResolvConf) != takenOver || readFile(scratch) != takenOver)
        return "the file was not taken over: " + readFile(kSystemResolvConf);
    if (!std::filesystem::exists(kSystemResolvConfLock))
        return "no lock in /run";
    if (!std::filesystem::exists(kSystemResolvConfOriginal))
        return "no copy of the file in /run";
    manager.restore();
    // The original has a tab, a comment and split nameserver lines, so equality here shows that
    // the copy under /run was used, not just the backup's servers.
    if (readFile(kSystemResolvConf) != original)
        return "the file was not restored: " + readFile(kSystemResolvConf);
    if (std::filesystem::exists(backup))
        return "the backup was left behind";
    if (std::filesystem::exists(kSystemResolvConfOriginal))
        return "the copy of the file was left behind";
    return {};
}

TEST(ResolvConfPreferences, EditsTheSystemFileWhenItIsABindMount) {
    std::error_code ec;
    // symlink_status does not follow links, so a linked resolv.conf is skipped as well as a
    // missing one. An error also gives a status that is not a regular file, which skips the test
    // too.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(kSystemResolvConf, ec)))
        GTEST_SKIP() << "/etc/resolv.conf is not a regular file here";
    // The machine's state before the child runs, to show afterwards that the private mounts kept
    // the test away from it.
    const auto realBefore = readFile(kSystemResolvConf);
    const bool realLockBefore = std::filesystem::exists(kSystemResolvConfLock);

    TempDir dir;
    const std::string original =
        "search corp.example\nnameserver\t10.0.0.1 # office\noptions edns0\nnameserver 10.0.0.2\n";
    const std::string takenOver = "search corp.example\nnameserver 198.18.0.2\noptions edns0\n";
    writeFile(dir / "resolv.conf", original);

    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    platform::UniqueFd reportRead(report[0]), reportWrite(report[1]);
    // The namespace change applies to the calling process for good, so it is made in a child and
    // not in the test runner.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        reportRead.reset();
        auto failure =
            takeOverTheSystemFile(dir / "resolv.conf", dir / "dns-backup.json", original, takenOver);
        (void)platform::writeAll(reportWrite.get(), failure);
        ::_exit(0);
    }
    reportWrite.reset();
    EXPECT_EQ(readToEnd(std::move(reportRead)), "");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The mount was private but the scratch file is not, so the child's writes to it are visible
    // here.
    EXPECT_EQ(readFile(dir / "resolv.conf"), original);
    EXPECT_EQ(readFile(kSystemResolvConf), realBefore);
    EXPECT_EQ(std::filesystem::exists(kSystemResolvConfLock), realLockBefore);
    // Only the one file was covered in the child, so /etc itself was the machine's, and a
    // temporary file made there would still be lying beside the real one.
    for (const auto& entry : std::filesystem::directory_iterator("/etc"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".resolv.conf.")) << entry.path();
}

} // namespace
} // namespace vonelo::helper
