/*
 * Drives a `DNSManager` over a network held in memory and checks what a takeover and a restore
 * leave behind: the services' DNS entries, the backup file, the log lines, the flush count, and
 * the store's lock and counters. `Rig` holds all of that for one run, and a test edits the network
 * between calls through `change`, as another program would. The tables rest on one sequence: a
 * takeover writes the backup before it commits, and a restore reads the backup, then removes it
 * once the servers are back. The last test is separate and covers only the backend names
 * `makePreferences` accepts.
 */
#include "vonelo/helper/dns_manager.hpp"

#include "temp_dir.hpp"
#include "test_support.hpp"

#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace vonelo::helper {
namespace {

using namespace test;
using nlohmann::json;
using vonelo::testing::TempDir;

// In the restore cases a service that lists exactly this address gets its old servers back; one
// that lists it beside others is left as it is.
constexpr const char* kCore = "198.18.0.2";
const std::vector<std::string> kRestored{"VoneloHelper DNS restored"};
const std::vector<std::string> kRestoreFailed{"VoneloHelper DNS restore failed, backup kept"};

// The wording is plural for every count, so one service gives "overridden for 1 services".
std::vector<std::string> overridden(std::size_t count) {
    return {"VoneloHelper DNS overridden for " + std::to_string(count) + " services"};
}

// Null means there is no file, which keeps a missing backup apart from an empty one.
std::optional<std::string> fileText(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path))
        return std::nullopt;
    return vonelo::testing::readFile(path);
}

// A manager on a memory store, counting cache flushes.
struct Rig {
    // Members are initialised in this order: `backup` needs `dir`, and `manager` needs both
    // `backup` and the factory of `store`. Moving `manager` up would build it from members that do
    // not exist yet.
    TempDir dir{"vonelo-dns"};
    std::filesystem::path backup = dir / "dns-backup.json";
    std::shared_ptr<MemoryStore> store;
    int flushes = 0;
    DNSManager manager;
    LogCapture log;

    // The flush callback captures `this`, so a Rig has to stay where it was built. A given
    // `backupPath` goes to the manager only; the `backup` member keeps the default path.
    explicit Rig(MemoryNetwork network, std::optional<std::filesystem::path> backupPath = {})
        : store(MemoryStore::create(std::move(network))),
          manager(backupPath ? *backupPath : backup, store->factory(), [this] { ++flushes; }) {}

    // A store without a file always returns its network, so the optional is read unchecked.
    std::vector<MemoryService> services() const { return store->network()->services; }
    // Replaces the whole network without taking the store's lock or raising its commit and apply
    // counts. The failure switches are part of the network, so tests turn them on and off here as
    // well.
    void change(const std::function<void(MemoryNetwork&)>& edit) {
        auto network = *store->network();
        edit(network);
        // A failed ASSERT returns from this function only; the calling test goes on.
        ASSERT_TRUE(store->setNetwork(network));
    }
};

// One takeover, an optional change by someone else, then one restore, with the services expected
// after each step.
struct RoundTrip {
    const char* name;
    std::vector<MemoryService> before;
    std::optional<std::string> existingBackup; // file content before the takeover
    json backup;                               // what the takeover leaves in the backup
    std::size_t overridden;
    std::vector<MemoryService> afterTakeOver;
    std::function<void(MemoryNetwork&)> meanwhile; // changes between takeover and restore
    std::vector<MemoryService> afterRestore;
    MemoryFailures failures = {};
};

// Each case also restores a second time at the end: the first restore has used up the backup, so
// the second must find nothing to do.
TEST(DNSManager, TakeOverAndRestoreRoundTrips) {
    const auto core = dnsServers({kCore});
    // Holds keys besides the servers. The takeover may only add `ServerAddresses` to it and the
    // restore may only remove that key again, so the search domains have to survive both.
    const json search = {{"SearchDomains", {"corp.example"}}, {"SupplementalMatchOrder", 1}};
    json searchWithCore = search;
    // The braces make a JSON array of one string, the same shape a list of several servers has.
    searchWithCore["ServerAddresses"] = {kCore};
    const auto cloudflare = dnsServers({"1.1.1.1", "8.8.8.8"});

    const RoundTrip cases[] = {
        {"an empty set backs up an empty object", {}, {}, json::object(), 0, {}, {}, {}},
        {"disabled services and services without an interface are not selected",
         {disabled(service("A", cloudflare)), withoutInterface(service("B", cloudflare))},
         {},
         json::object(),
         0,
         {disabled(service("A", cloudflare)), withoutInterface(service("B", cloudflare))},
         {},
         {disabled(service("A", cloudflare)), withoutInterface(service("B", cloudflare))}},
        {"servers come back in their order",
         {service("A", cloudflare)},
         {},
         {{"A", {"1.1.1.1", "8.8.8.8"}}},
         1,
         {service("A", core)},
         {},
         {service("A", cloudflare)}},
        {"a service without manual servers loses only the server entry",
         {service("search", search), service("none", std::nullopt), service("empty", json(nullptr)),
          service("odd", json{{"ServerAddresses", "1.1.1.1"}})},
         {},
         {{"search", json::array()},
          {"none", json::array()},
          {"empty", json::array()},
          {"odd", json::array()}},
         4,
         {service("search", searchWithCore), service("none", core), service("empty", core),
          service("odd", core)},
         {},
         {service("search", search), service("none", json::object()), service("empty", json::object()),
          service("odd", json::object())}},
        {"a service added or enabled after the takeover is left alone",
         {service("A", cloudflare), disabled(service("B", dnsServers({"9.9.9.9"})))},
         {},
         {{"A", {"1.1.1.1", "8.8.8.8"}}},
         1,
         {service("A", core), disabled(service("B", dnsServers({"9.9.9.9"})))},
         [](MemoryNetwork& n) {
             // B was disabled during the takeover and C did not exist, so neither has a member in
             // the backup, and the restore must not touch them.
             n.services[1].enabled = true;
             n.services.push_back(service("C", dnsServers({"8.8.4.4"})));
         },
         {service("A", cloudflare), service("B", dnsServers({"9.9.9.9"})),
          service("C", dnsServers({"8.8.4.4"}))}},
        // As a killed helper leaves it: the services still point at the core, and its backup is kept.
        {"members match by id first, then by name; unmatched members are dropped",
         {service("wifi-id", core, "Wi-Fi"), service("eth-id", core, "Ethernet")},
         R"({"Wi-Fi":["10.0.0.1"],"eth-id":["10.0.0.2"],"Ethernet":["10.0.0.3"],"gone":["10.9.9.9"]})",
         {{"Wi-Fi", {"10.0.0.1"}},
          {"eth-id", {"10.0.0.2"}},
          {"Ethernet", {"10.0.0.3"}},
          {"gone", {"10.9.9.9"}}},
         2,
         {service("wifi-id", core, "Wi-Fi"), service("eth-id", core, "Ethernet")},
         {},
         {service("wifi-id", dnsServers({"10.0.0.1"}), "Wi-Fi"),
          service("eth-id", dnsServers({"10.0.0.2"}), "Ethernet")}},
        {"a service disabled or unplugged meanwhile still gets its servers back",
         {service("A", cloudflare), service("B", dnsServers({"10.1.1.1"}))},
         {},
         {{"A", {"1.1.1.1", "8.8.8.8"}}, {"B", {"10.1.1.1"}}},
         2,
         {service("A", core), service("B", core)},
         [](MemoryNetwork& n) {
             // The takeover selects only enabled services with an interface. A restore that
             // selected the same way would leave both of these on the core's address.
             n.services[0].enabled = false;
             n.services[1].interfaceName.reset();
         },
         {disabled(service("A", cloudflare)), withoutInterface(service("B", dnsServers({"10.1.1.1"})))}},
        // Roaming: the network changed while connected and its manager set the new servers.
        {"servers someone else set while taken over stay",
         {service("A", cloudflare), service("B", dnsServers({"10.1.0.1"}))},
         {},
         {{"A", {"1.1.1.1", "8.8.8.8"}}, {"B", {"10.1.0.1"}}},
         2,
         {service("A", core), service("B", core)},
         [](MemoryNetwork& n) { n.services[1].dns = dnsServers({"10.9.9.9", "10.9.9.10"}); },
         {service("A", cloudflare), service("B", dnsServers({"10.9.9.9", "10.9.9.10"}))}},
        {"an empty member never takes away servers set meanwhile",
         {service("A", std::nullopt), service("B", json::object())},
         {},
         {{"A", json::array()}, {"B", json::array()}},
         2,
         {service("A", core), service("B", core)},
         [](MemoryNetwork& n) { n.services[0].dns = dnsServers({"10.2.0.1"}); },
         {service("A", dnsServers({"10.2.0.1"})), service("B", json::object())}},
        {"a service that lists the core beside other servers is someone else's",
         {service("A", cloudflare)},
         {},
         {{"A", {"1.1.1.1", "8.8.8.8"}}},
         1,
         {service("A", core)},
         [](MemoryNetwork& n) { n.services[0].dns = dnsServers({kCore, "10.9.9.9"}); },
         {service("A", dnsServers({kCore, "10.9.9.9"}))}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The braces fill a `MemoryNetwork`: whether there is a current set, its services, and the
        // failure switches.
        Rig rig({true, c.before, c.failures});
        if (c.existingBackup)
            vonelo::testing::writeFile(rig.backup, *c.existingBackup);

        ASSERT_TRUE(rig.manager.takeOver(kCore));
        EXPECT_EQ(rig.log.take(), overridden(c.overridden));
        EXPECT_EQ(rig.flushes, 1);
        // Read as an optional first, so a missing backup fails the assertion below with the case's
        // name instead of failing inside the file reader.
        auto written = fileText(rig.backup);
        ASSERT_TRUE(written);
        // A fresh backup is compact JSON; an existing one is kept as it was.
        EXPECT_EQ(*written, c.existingBackup ? *c.existingBackup : c.backup.dump());
        // For a kept backup the check above compares the file with the case's own input; this one
        // ties it to the members the case expects.
        EXPECT_EQ(json::parse(*written), c.backup);
        EXPECT_EQ(rig.services(), c.afterTakeOver);
        // The lock has to be released on success too, since the restore opens a handle of its own
        // and a lock still held would be refused.
        EXPECT_FALSE(rig.store->isLocked());
        EXPECT_EQ(rig.store->applyCount(), 1);

        if (c.meanwhile)
            rig.change(c.meanwhile);
        rig.manager.restore();
        EXPECT_EQ(rig.log.take(), kRestored);
        // One flush for the takeover and one for the restore.
        EXPECT_EQ(rig.flushes, 2);
        // The file must go once the servers are back, or a later restore would act on old members.
        EXPECT_FALSE(std::filesystem::exists(rig.backup));
        EXPECT_EQ(rig.services(), c.afterRestore);
        EXPECT_FALSE(rig.store->isLocked());

        // Without a backup a restore is silent and edits nothing.
        int commits = rig.store->commitCount();
        rig.manager.restore();
        EXPECT_TRUE(rig.log.take().empty());
        // Compared with the count from just before, because the takeover and the first restore
        // have already committed.
        EXPECT_EQ(rig.store->commitCount(), commits);
        EXPECT_EQ(rig.flushes, 2);
    }
}

// Checks the exact bytes, the mode and the reported path of a fresh backup.
TEST(DNSManager, BackupFileIsCompactAndReadableByOthers) {
    Rig rig({true, {service("A", dnsServers({"1.1.1.1"}))}, {}});
    ASSERT_TRUE(rig.manager.takeOver(kCore));
    EXPECT_EQ(vonelo::testing::readFile(rig.backup), R"({"A":["1.1.1.1"]})");
    struct stat st{};
    ASSERT_EQ(::stat(rig.backup.c_str(), &st), 0);
    // The mask drops the file type but keeps setuid, setgid and sticky beside the permissions, so
    // the mode must be exactly rw-r--r--.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(rig.manager.backupURL(), rig.backup);
}

// Two takeovers run with different core addresses and no restore between them, so the second finds
// the first core's address in both services.
TEST(DNSManager, SecondTakeOverKeepsTheFirstBackupByteForByte) {
    const auto own = dnsServers({"1.1.1.1", "8.8.8.8"});
    Rig rig({true, {service("A", own), service("B", dnsServers({"10.1.0.1"}))}, {}});
    ASSERT_TRUE(rig.manager.takeOver(kCore));
    auto first = vonelo::testing::readFile(rig.backup);
    // A core on another address while the services still point at the first: the next
    // takeover must not back up the first core's address over the user's own servers.
    ASSERT_TRUE(rig.manager.takeOver("198.18.0.3"));
    // The log was not taken after the first takeover, so both lines come out here. Each counts two
    // services, as the second takeover moves both to the new address.
    EXPECT_EQ(rig.log.take(), (std::vector<std::string>{overridden(2)[0], overridden(2)[0]}));
    EXPECT_EQ(vonelo::testing::readFile(rig.backup), first);
    const auto core3 = dnsServers({"198.18.0.3"});
    EXPECT_EQ(rig.services(), (std::vector{service("A", core3), service("B", core3)}));
    rig.manager.restore();
    EXPECT_EQ(rig.services(), (std::vector{service("A", own), service("B", dnsServers({"10.1.0.1"}))}));
}

// With a backup already there, a takeover decides member by member. A service still on the core
// keeps its member, since its present server says nothing about the user's own; a service on other
// servers has its member replaced by those.
TEST(DNSManager, BackupMemberOfAServiceNoLongerOnTheCoreIsReplaced) {
    struct Case {
        const char* name;
        std::optional<std::string> backupBefore; // left by an earlier run, or by the first takeover
        bool takenOverFirst;                     // a takeover of this manager before the change
        // Empty when the case needs no change; it is tested before it is called.
        std::function<void(MemoryNetwork&)> change;
        json backupAfter;
        std::vector<MemoryService> restored;
    };
    const Case cases[] = {
        // Someone set other servers while the core ran: they are what comes back.
        {"servers set while taken over",
         {},
         true,
         [](MemoryNetwork& n) { n.services[0].dns = dnsServers({"4.4.4.4"}); },
         {{"A", {"4.4.4.4"}}, {"B", {"10.1.0.1"}}},
         {service("A", dnsServers({"4.4.4.4"})), service("B", dnsServers({"10.1.0.1"}))}},
        // A backup that outlived its restore while the machine's resolver changed.
        {"a backup left behind after the servers were given back",
         R"({"A":["10.66.0.1"],"B":["10.1.0.1"]})",
         false,
         [](MemoryNetwork& n) { n.services[0].dns = dnsServers({"10.66.0.7"}); },
         {{"A", {"10.66.0.7"}}, {"B", {"10.1.0.1"}}},
         {service("A", dnsServers({"10.66.0.7"})), service("B", dnsServers({"10.1.0.1"}))}},
        // Its members for services gone stay for a restore that may still find them.
        {"a member of a service that is not selected stays",
         R"({"A":["10.66.0.1"],"gone":["10.9.9.9"]})",
         false,
         {},
         {{"A", {"1.1.1.1"}}, {"B", {"10.1.0.1"}}, {"gone", {"10.9.9.9"}}},
         {service("A", dnsServers({"1.1.1.1"})), service("B", dnsServers({"10.1.0.1"}))}},
        // Still on the core, but no member says what it had: nothing of the core's is kept.
        {"a service on the core without a member is backed up as having none",
         R"({"B":["10.1.0.1"]})",
         false,
         [](MemoryNetwork& n) { n.services[0].dns = dnsServers({kCore}); },
         {{"A", json::array()}, {"B", {"10.1.0.1"}}},
         {service("A", json::object()), service("B", dnsServers({"10.1.0.1"}))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({true, {service("A", dnsServers({"1.1.1.1"})), service("B", dnsServers({"10.1.0.1"}))}, {}});
        // Planted before any takeover, so the manager meets it as a file from an earlier run.
        if (c.backupBefore)
            vonelo::testing::writeFile(rig.backup, *c.backupBefore);
        // Makes the manager write the backup itself and puts both services on the core, so that
        // the change that follows moves one of them off it.
        if (c.takenOverFirst) {
            ASSERT_TRUE(rig.manager.takeOver(kCore));
        }
        if (c.change)
            rig.change(c.change);
        ASSERT_TRUE(rig.manager.takeOver(kCore));
        EXPECT_EQ(json::parse(vonelo::testing::readFile(rig.backup)), c.backupAfter);
        const auto core = dnsServers({kCore});
        // Whatever becomes of the backup, both services end on the core.
        EXPECT_EQ(rig.services(), (std::vector{service("A", core), service("B", core)}));
        // Drops the takeover lines, so the next take holds only what the restore logs.
        rig.log.take();
        rig.manager.restore();
        EXPECT_EQ(rig.log.take(), kRestored);
        EXPECT_EQ(rig.services(), c.restored);
        EXPECT_FALSE(std::filesystem::exists(rig.backup));
    }
}

// A restore must treat such a file as if there were none: no log line, no commit, no flush, and
// the file left as it is. A takeover must not keep it the way it keeps a readable backup.
TEST(DNSManager, BackupThatIsNotAnObjectOfStringListsIsNoBackup) {
    // The texts are empty, unparsable or cut off, have another type at the top, hold a member that
    // is not a list, or list something other than strings. The last one contains the byte 0xff,
    // which never occurs in valid UTF-8.
    const std::string corrupt[] = {
        "",
        "not json",
        "[]",
        R"({"A":"1.1.1.1"})",
        R"({"A":[1]})",
        R"({"A":[null]})",
        "{\"A\":[",
        "\"A\"",
        R"({"A":{"B":[]}})",
        "{\"A\":[\"\xff\"]}",
    };
    for (const auto& text : corrupt) {
        SCOPED_TRACE(text);
        const auto own = dnsServers({"1.1.1.1"});
        Rig rig({true, {service("A", own)}, {}});
        vonelo::testing::writeFile(rig.backup, text);

        rig.manager.restore();
        EXPECT_TRUE(rig.log.take().empty());
        EXPECT_EQ(vonelo::testing::readFile(rig.backup), text);
        EXPECT_EQ(rig.store->commitCount(), 0);
        EXPECT_EQ(rig.flushes, 0);

        // The next takeover replaces it with a real backup, which then works.
        ASSERT_TRUE(rig.manager.takeOver(kCore));
        EXPECT_EQ(vonelo::testing::readFile(rig.backup), R"({"A":["1.1.1.1"]})");
        rig.manager.restore();
        // Shows that the replaced file is a working backup and not merely one with the right
        // bytes.
        EXPECT_EQ(rig.services(), std::vector{service("A", own)});
        EXPECT_FALSE(std::filesystem::exists(rig.backup));
    }
}

// The one line a failed takeover logs: the fixed text, then why.
std::vector<std::string> overrideFailed(const std::string& reason) {
    return {"VoneloHelper DNS override failed: " + reason};
}

// One way an edit can fail, shared by the takeover and the restore tests. `arrange` sets it up in
// the network; the last three fields describe the takeover only.
struct Failure {
    const char* name;
    std::function<void(MemoryNetwork&)> arrange;
    bool backupWritten; // whether a takeover gets as far as the backup
    bool changesStored; // whether the store keeps the takeover's changes
    std::string reason; // what a failed takeover logs after the fixed text
};

// The first four rows stop a takeover before it writes the backup, the last two after it. Only
// when applying fails does the store already hold the core's address. The text after the colon in
// a reason comes from the store, the text before it from the code under test.
const Failure kFailures[] = {
    {"handle creation", [](MemoryNetwork& n) { n.failures.createHandle = true; }, false, false,
     "cannot open the network preferences"},
    {"lock", [](MemoryNetwork& n) { n.failures.lock = true; }, false, false,
     "cannot lock the network preferences: the store is set to refuse its lock"},
    {"no current set", [](MemoryNetwork& n) { n.hasCurrentSet = false; }, false, false,
     "there is no current network set"},
    {"service list", [](MemoryNetwork& n) { n.failures.listServices = true; }, false, false,
     "cannot list the network services: the store is set to refuse listing its services"},
    {"commit", [](MemoryNetwork& n) { n.failures.commit = true; }, true, false,
     "cannot commit the changes: the store is set to refuse commits"},
    // Committed but not in effect: the restore that follows a failed takeover repairs it.
    {"apply", [](MemoryNetwork& n) { n.failures.apply = true; }, true, true,
     "cannot apply the changes: the store is set to refuse applying"},
};

TEST(DNSManager, FailedTakeOverLogsReleasesTheLockAndDoesNotFlush) {
    const auto own = dnsServers({"1.1.1.1"});
    for (const auto& f : kFailures) {
        SCOPED_TRACE(f.name);
        // Arranged before the Rig exists, so the takeover's handle starts with the failure in its
        // copy of the network.
        MemoryNetwork network{true, {service("A", own)}, {}};
        f.arrange(network);
        Rig rig(network);

        EXPECT_FALSE(rig.manager.takeOver(kCore));
        EXPECT_EQ(rig.log.take(), overrideFailed(f.reason));
        EXPECT_EQ(rig.flushes, 0);
        EXPECT_FALSE(rig.store->isLocked());
        // Holds for the apply row as well, because the store does not count an apply it refuses.
        EXPECT_EQ(rig.store->applyCount(), 0);
        // A backup already written stays after the failure: the restore below needs it to undo
        // changes that were committed.
        EXPECT_EQ(fileText(rig.backup),
                  f.backupWritten ? std::optional<std::string>(R"({"A":["1.1.1.1"]})") : std::nullopt);
        EXPECT_EQ(rig.services(), std::vector{service("A", f.changesStored ? dnsServers({kCore}) : own)});

        // What the core runner does next: stop, which restores.
        rig.change([](MemoryNetwork& n) { n = MemoryNetwork{true, n.services, {}}; });
        rig.manager.restore();
        // Without a backup the restore says nothing. With one it reports success even in the
        // commit row, where the services never left their own servers.
        EXPECT_EQ(rig.log.take(), f.backupWritten ? kRestored : std::vector<std::string>{});
        EXPECT_EQ(rig.services(), std::vector{service("A", own)});
        EXPECT_FALSE(std::filesystem::exists(rig.backup));
    }
}

// A service the store cannot give a DNS protocol keeps its own servers: the takeover fails as a whole
// (nothing committed, no flush, no "overridden"), and the restore the runner then runs finds nothing changed.
TEST(DNSManager, AServiceThatCannotTakeTheAddressFailsTheTakeOver) {
    // A has a DNS entry and B has none, so only B needs `addDNSProtocol`, the call set to fail. A
    // could be changed, which makes a half-done takeover visible.
    const std::vector<MemoryService> before = {service("A", dnsServers({"1.1.1.1"})),
                                               service("B-id", std::nullopt, "Wi-Fi")};
    Rig rig({true, before, {.addProtocol = true}});
    EXPECT_FALSE(rig.manager.takeOver(kCore));
    // The reason uses the service's name, `Wi-Fi`, and not its id, `B-id`.
    EXPECT_EQ(rig.log.take(), overrideFailed("cannot set the servers of Wi-Fi"));
    EXPECT_EQ(rig.flushes, 0);
    EXPECT_EQ(rig.store->commitCount(), 0);
    EXPECT_FALSE(rig.store->isLocked());
    EXPECT_EQ(rig.services(), before);

    rig.manager.restore();
    // This line proves that the backup was written before the edit failed, since a restore without
    // one is silent.
    EXPECT_EQ(rig.log.take(), kRestored);
    EXPECT_EQ(rig.services(), before);
    EXPECT_FALSE(std::filesystem::exists(rig.backup));
}

// A restore that fails must leave the file byte for byte as it was, because it is the only record
// of the servers to give back.
TEST(DNSManager, FailedRestoreKeepsTheBackupForTheNextAttempt) {
    const auto own = dnsServers({"1.1.1.1", "8.8.8.8"});
    for (const auto& f : kFailures) {
        SCOPED_TRACE(f.name);
        Rig rig({true, {service("A", own)}, {}});
        ASSERT_TRUE(rig.manager.takeOver(kCore));
        rig.log.take();
        auto backup = vonelo::testing::readFile(rig.backup);

        // Set up only after the takeover has succeeded, so the failure meets the restore alone.
        rig.change(f.arrange);
        rig.manager.restore();
        // Unlike a failed takeover, a failed restore logs a fixed line without the reason.
        EXPECT_EQ(rig.log.take(), kRestoreFailed);
        EXPECT_EQ(vonelo::testing::readFile(rig.backup), backup);
        // The one flush is the takeover's; a failed restore adds none.
        EXPECT_EQ(rig.flushes, 1);
        EXPECT_FALSE(rig.store->isLocked());

        // Clears every switch and brings the current set back but keeps the services as they are,
        // so the second attempt has to work from the kept backup.
        rig.change([](MemoryNetwork& n) { n = MemoryNetwork{true, n.services, {}}; });
        rig.manager.restore();
        EXPECT_EQ(rig.log.take(), kRestored);
        EXPECT_EQ(rig.services(), std::vector{service("A", own)});
        EXPECT_FALSE(std::filesystem::exists(rig.backup));
    }
}

// Without a backup the user's servers could not be given back, so the takeover has to stop before
// it commits anything.
TEST(DNSManager, BackupThatCannotBeWrittenStopsTheTakeOverBeforeAnyChange) {
    struct Case {
        const char* name;
        std::vector<MemoryService> services;
        bool missingFolder;
        std::string reason; // BACKUP stands for the backup's path
    };
    // In the second case the byte 0xc3 opens a two-byte UTF-8 sequence, but `(` cannot continue
    // one, so the address cannot be written as JSON.
    const Case cases[] = {
        {"the backup's folder is missing",
         {service("A", dnsServers({"1.1.1.1"}))},
         true,
         "cannot back up the servers: Couldn't write “BACKUP”: No such file or directory"},
        {"a server address is not valid UTF-8",
         {service("A", dnsServers({"1.1.1.1", "\xc3("}))},
         false,
         "cannot back up the servers: a server address to back up is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The manager gets this path, so the checks below use the local variable and not
        // `rig.backup`.
        auto backup = c.missingFolder ? dir / "missing" / "dns-backup.json" : dir / "dns-backup.json";
        Rig rig({true, c.services, {}}, backup);

        EXPECT_FALSE(rig.manager.takeOver(kCore));
        auto reason = c.reason;
        // The path differs in every run, so it is filled in here; 6 is the length of `BACKUP`. A
        // reason without that word stays as it is.
        if (auto at = reason.find("BACKUP"); at != std::string::npos)
            reason.replace(at, 6, backup.string());
        EXPECT_EQ(rig.log.take(), overrideFailed(reason));
        EXPECT_EQ(rig.services(), c.services);
        EXPECT_EQ(rig.store->commitCount(), 0);
        EXPECT_FALSE(rig.store->isLocked());
        // A failed write must not leave a partial file either, as a later restore would look for
        // it there.
        EXPECT_FALSE(std::filesystem::exists(backup));
        EXPECT_EQ(rig.flushes, 0);
    }
}

// Checks which names give a factory and what the error says for the others; no factory is called.
TEST(MakePreferences, KnowsItsBackendsByName) {
    struct Case {
        std::string backend;
        bool ok;
        std::string errorPart;
    };
    // `resolvconf` may stand alone or carry a path, but a colon with nothing after it is refused
    // with a hint at the form. `resolvconfx` shows that the start of a name is not enough to
    // match.
    const Case cases[] = {
        {"", true, ""},
        {"auto", true, ""},
        {"resolvconf", true, ""},
        {"resolvconf:/tmp/some/resolv.conf", true, ""},
        {"resolved", true, ""},
        {"networkmanager", true, ""},
        // The memory store is the tests' own: the helper does not know it.
        {"memory:/tmp/some/network.json", false, "unknown DNS backend “memory:/tmp/some/network.json”"},
        {"memory", false, "unknown DNS backend “memory”"},
        {"memory:", false, "unknown DNS backend “memory:”"},
        {"resolvconf:", false, "resolvconf:PATH"},
        {"resolvconfx", false, "unknown DNS backend “resolvconfx”"},
        {"scutil", false, "unknown DNS backend “scutil”"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend);
        auto made = makePreferences(c.backend);
        // Stops the test on a mismatch, because the lines below read either the value or the error
        // and need the right one to be present.
        ASSERT_EQ(made.has_value(), c.ok);
        if (c.ok)
            EXPECT_TRUE(static_cast<bool>(*made));
        else
            EXPECT_NE(made.error().find(c.errorPart), std::string::npos) << made.error();
    }
}

} // namespace
} // namespace vonelo::helper
