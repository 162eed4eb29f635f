// A helper killed while the DNS is taken over: the next helper's restore must bring
// the user's settings back exactly, from nothing but what is on disk.

#include "vonelo/helper/dns_manager.hpp"

#include "memory_preferences.hpp"
#include "temp_dir.hpp"
#include "test_support.hpp"

#include <csignal>
#include <expected>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vonelo::helper {
namespace {

using namespace test;
using vonelo::testing::readFile;
using vonelo::testing::TempDir;
using vonelo::testing::writeFile;

// The helper's backends by their names, and the tests' memory store by "memory:FILE".
std::expected<PreferencesFactory, std::string> preferencesNamed(const std::string& name) {
    if (name.starts_with("memory:"))
        return MemoryStore::persisted(name.substr(std::string_view("memory:").size()))->factory();
    return makePreferences(name);
}

struct Backend {
    const char* name;
    // Creates the user's settings in `dir` and returns the backend name that edits them.
    std::function<std::string(const TempDir& dir)> arrange;
    // The user's settings as bytes, to compare before and after.
    std::function<std::string(const TempDir& dir)> settings;
};

const Backend kBackends[] = {
    {"resolv.conf file",
     [](const TempDir& dir) {
         writeFile(dir / "resolv.conf",
                   "# mine\nsearch home.example\nnameserver 192.168.1.1\noptions rotate\n");
         return "resolvconf:" + (dir / "resolv.conf").string();
     },
     [](const TempDir& dir) { return readFile(dir / "resolv.conf"); }},
    // Given back byte for byte only if the new helper finds the killed one's copy.
    {"resolv.conf file laid out by hand",
     [](const TempDir& dir) {
         writeFile(dir / "resolv.conf", "nameserver\t192.168.1.1 # router\r\nsearch home.example\r\n"
                                        "nameserver 192.168.1.2\r\n");
         return "resolvconf:" + (dir / "resolv.conf").string();
     },
     [](const TempDir& dir) { return readFile(dir / "resolv.conf"); }},
    {"persisted memory store",
     [](const TempDir& dir) {
         auto store = MemoryStore::persisted(dir / "network.json");
         MemoryNetwork network;
         network.services = {service("wifi", dnsServers({"1.1.1.1", "8.8.8.8"}), "Wi-Fi"),
                             service("lan", nlohmann::json{{"SearchDomains", {"lan.example"}}}),
                             disabled(service("vpn", dnsServers({"10.8.0.1"})))};
         EXPECT_TRUE(store->setNetwork(network));
         return "memory:" + (dir / "network.json").string();
     },
     [](const TempDir& dir) {
         auto network = MemoryStore::persisted(dir / "network.json")->network();
         return network ? toJSON(*network).dump() : std::string("unreadable");
     }},
};

TEST(DNSRecovery, RestoreAfterTheTakingProcessWasKilled) {
    for (const auto& backend : kBackends) {
        SCOPED_TRACE(backend.name);
        TempDir dir;
        const auto name = backend.arrange(dir);
        const auto own = backend.settings(dir);
        const auto backup = dir / "dns-backup.json";

        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            auto factory = preferencesNamed(name);
            if (!factory)
                ::_exit(1);
            DNSManager manager(backup, *factory, [] {});
            if (!manager.takeOver("198.18.0.2"))
                ::_exit(2);
            (void)!::write(ready[1], "x", 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        auto got = ::read(ready[0], &byte, 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(got, 1) << "the child could not take over; exit status " << WEXITSTATUS(status);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        // Taken over and left so.
        EXPECT_NE(backend.settings(dir), own);
        EXPECT_NE(backend.settings(dir).find("198.18.0.2"), std::string::npos);
        ASSERT_TRUE(std::filesystem::exists(backup));

        // The next helper start.
        LogCapture log;
        auto factory = preferencesNamed(name);
        ASSERT_TRUE(factory);
        DNSManager next(backup, *factory, [] {});
        next.restore();
        EXPECT_EQ(log.take(), std::vector<std::string>{"VoneloHelper DNS restored"});
        EXPECT_EQ(backend.settings(dir), own);
        EXPECT_FALSE(std::filesystem::exists(backup));
    }
}

} // namespace
} // namespace vonelo::helper
