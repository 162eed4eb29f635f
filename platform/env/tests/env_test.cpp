#include "vonelo/platform/env.hpp"
#include "vonelo/platform/library.hpp"

#include "run.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace env = vonelo::platform::env;
namespace fs = std::filesystem;
namespace t = vonelo::testing;

namespace {

// The account database as the system's own tool reads it.
TEST(AccountHomeDirectory, IsTheOneTheAccountDatabaseRecords) {
    auto entry = t::run({"/usr/bin/getent", "passwd", std::to_string(::getuid())});
    ASSERT_EQ(entry.exitCode, 0) << entry.err;
    std::vector<std::string> fields;
    std::istringstream line(entry.out.substr(0, entry.out.find('\n')));
    for (std::string field; std::getline(line, field, ':');)
        fields.push_back(field);
    ASSERT_GE(fields.size(), 6u) << entry.out;
    EXPECT_EQ(env::accountHomeDirectory(), fields[5]);
}

// HOME as the session sets it, and the account's where it does not; each case in a child of its own,
// so the test's own environment stays as it was.
TEST(HomeDirectory, IsHomeWhenSetAndTheAccountsOtherwise) {
    const auto account = env::accountHomeDirectory();
    ASSERT_TRUE(account.has_value());
    const struct {
        const char* name;
        std::optional<std::string> home;
        std::optional<std::string> expected;
    } cases[] = {
        {"set", "/srv/elsewhere", "/srv/elsewhere"},
        {"empty", "", account},
        {"unset", std::nullopt, account},
    };
    for (const auto& c : cases) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int set = c.home ? ::setenv("HOME", c.home->c_str(), 1) : ::unsetenv("HOME");
            const bool right = set == 0 && env::homeDirectory() == c.expected &&
                               env::variable("HOME") == (c.home ? std::optional<std::string_view>(*c.home)
                                                                : std::optional<std::string_view>());
            ::_exit(right ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    }
}

TEST(OwnExecutable, IsThisTestProgram) {
    auto self = env::ownExecutable();
    ASSERT_TRUE(self);
    EXPECT_EQ(*self, fs::canonical(VONELO_TEST_SELF));
}

// Exit status of a child that drops to `uid` and asks about `path`: 0 may, 1 may not.
int mayExecuteAs(uid_t uid, const fs::path& path) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(2);
        ::_exit(env::mayExecute(path) ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(MayExecute, FollowsThePermissionsForTheCallingUser) {
    t::TempDir dir("vonelo-env");
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    struct Case {
        const char* name;
        fs::perms mode;
        bool root;
        bool nobody;
    };
    const Case table[] = {
        {"everyone",
         fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
             fs::perms::others_exec,
         true, true},
        {"owner only", fs::perms::owner_all, true, false},
        {"nobody", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read, false, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        fs::path file = dir / row.name;
        t::writeFile(file, "#!/bin/sh\n");
        fs::permissions(file, row.mode);
        EXPECT_EQ(env::mayExecute(file), row.root);
        EXPECT_EQ(mayExecuteAs(65534, file), row.nobody ? 0 : 1);
    }
    EXPECT_FALSE(env::mayExecute(dir / "missing"));
}

TEST(FillRandom, FillsEveryByteWithFreshValues) {
    std::vector<unsigned char> first(4096, 0), second(4096, 0);
    ASSERT_TRUE(env::fillRandom(first));
    ASSERT_TRUE(env::fillRandom(second));
    EXPECT_NE(first, second);
    // 512 zero bytes in a row from a working source: about one chance in 2^4096.
    std::array<unsigned char, 512> zeros{};
    EXPECT_EQ(std::search(first.begin(), first.end(), zeros.begin(), zeros.end()), first.end());
    EXPECT_EQ(std::search(second.begin(), second.end(), zeros.begin(), zeros.end()), second.end());
    EXPECT_TRUE(env::fillRandom({}));
}

// Resident bytes of the allocator's main heap, from the kernel's own account.
[[maybe_unused]] std::size_t heapResidentKiB() {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inHeap = false;
    std::size_t kib = 0;
    while (std::getline(smaps, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find('-') != std::string::npos)
            inHeap = line.ends_with("[heap]");
        else if (inHeap && line.starts_with("Rss:"))
            kib += std::stoul(line.substr(4));
    }
    return kib;
}

TEST(ReturnFreedMemory, GivesBackWhatIsFreeBetweenLiveBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps its own heap";
#else
    // 40 MiB in small blocks, then all freed but the last, which keeps the heap's top where it is: the
    // allocator cannot shrink the heap, so the free pages stay resident until they are given back.
    std::vector<char*> blocks;
    for (int i = 0; i < 80 * 1024; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(512)));
        std::memset(blocks.back(), 1, 512);
    }
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i)
        std::free(blocks[i]);
    const std::size_t before = heapResidentKiB();
    vonelo::platform::env::returnFreedMemory();
    const std::size_t after = heapResidentKiB();
    std::free(blocks.back());
    EXPECT_GT(before, 30u * 1024) << "the freed blocks were not resident to begin with";
    EXPECT_LT(after + 20u * 1024, before) << "before " << before << " KiB, after " << after << " KiB";
#endif
}

// A library opened at run time gives the functions it has and nothing for what is not there.
TEST(OpenLibrary, GivesWhatTheLibraryHasAndNothingElse) {
    void* c = vonelo::platform::openLibrary("libc.so.6");
    ASSERT_NE(c, nullptr);
    auto length =
        reinterpret_cast<std::size_t (*)(const char*)>(vonelo::platform::librarySymbol(c, "strlen"));
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("vonelo"), 6u);
    EXPECT_EQ(vonelo::platform::librarySymbol(c, "vonelo_no_such_function"), nullptr);
    EXPECT_EQ(vonelo::platform::openLibrary("libvonelo-no-such-library.so.0"), nullptr);
    EXPECT_EQ(vonelo::platform::librarySymbol(nullptr, "strlen"), nullptr);
}

} // namespace
