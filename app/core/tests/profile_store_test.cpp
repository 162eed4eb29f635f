// Several profiles in the user's private folder, with subscriptions fetched for real from a loopback HTTPS
// server, and the update schedule driven by a clock the test sets.

#include "vonelo/app/profile_store.hpp"

#include "provider_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vonelo::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using vonelo::testing::ProviderServer;

// Tests ProfileStore on real files in a temporary folder. Text enters by addText or, through a
// fetcher, by addAddress; it is kept under an id, and the profile in use is also what
// VoneFile::readProfile returns. The tests compare those two views after adding, choosing,
// updating and removing, and some write files past the store to see what load() makes of them.
// Times are passed in as arguments, so hours go by without waiting.
constexpr std::string_view kPasted = "proxies:\n  - {name: a, type: ss, server: 192.0.2.9, port: 1, cipher: "
                                     "aes-128-gcm, password: p}\nrules:\n  - MATCH,a\n";
// Intervals are held in hours but times count in seconds, so an interval of 6 that starts at
// kStart falls due at kStart + 21600.
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kStart = 1'800'000'000;

// The rule names the group and the group names the proxy, so only the proxy's name and the group's
// list change with the version.
std::string profileV(int version) {
    return "proxies:\n  - {name: v" + std::to_string(version) +
           ", type: ss, server: 192.0.2.1, port: 8388, cipher: aes-128-gcm, password: pw}\n"
           "proxy-groups:\n  - {name: 选择, type: select, proxies: [v" +
           std::to_string(version) + "]}\nrules:\n  - MATCH,选择\n";
}

// The mask drops the file type and keeps the permission bits together with setuid, setgid and
// sticky, so a comparison with 0600 rules those out too. If stat fails, the test is marked failed
// and the zeroed struct gives 0.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Keeps the nanoseconds, so that a rewrite within the same second can still show.
struct timespec mtimeOf(const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

// The folder must be declared before the files and the files before the store, as each is built
// from the one before it. The constructor makes the profile directory before a test writes there.
class ProfileStoreTest : public ::testing::Test {
  protected:
    ProfileStoreTest() : files(home.path()), store(files) { files.ensureProfileDirectory(diagnostics); }

    // The returned function keeps a pointer to this fixture, so it must not be called after the
    // test ends. Each call names the loopback server's certificate file, which the download needs
    // in order to accept that server.
    SubscriptionFetcher fetcher() {
        return [this](std::string_view address) {
            DownloadOptions options;
            options.caFile = server.caFile();
            return downloadSubscription(address, options);
        };
    }
    // The list is copied into a local so that its profiles stay alive while the loop runs over
    // them.
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        const auto list = store.load().value();
        for (const auto& p : list.profiles)
            out.push_back(p.id);
        return out;
    }
    // Loads the list again at each call, so it shows what the last operation stored and not an
    // earlier copy. An unknown id marks the test failed and gives an empty profile, which lets the
    // remaining checks run.
    StoredProfile profile(const std::string& id) {
        const auto list = store.load().value();
        for (const auto& p : list.profiles)
            if (p.id == id)
                return p;
        ADD_FAILURE() << "no profile " << id;
        return {};
    }

    ProviderServer server;
    testing::TempDir home{"vonelo-profiles"};
    std::ostringstream diagnostics;
    VoneFile files;
    ProfileStore store;
};

// The file is written through VoneFile before the store has a list, so load() has to create the
// entry itself, choose it and give it a name.
TEST_F(ProfileStoreTest, AProfileStoredBeforeTheListIsTakenInAsTheOneInUse) {
    ASSERT_TRUE(files.writeProfile(kPasted).has_value());
    auto list = store.load();
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->profiles.size(), 1u);
    EXPECT_EQ(list->activeId, list->profiles[0].id);
    EXPECT_EQ(list->profiles[0].name, "当前配置");
    EXPECT_EQ(store.text(list->activeId), kPasted);
    // Loading again finds the same single profile rather than taking it in twice.
    EXPECT_EQ(ids(), std::vector{list->activeId});
}

TEST_F(ProfileStoreTest, ChoosingAProfileWritesItAsTheProfileTheCoreReadsAndKeepsEveryFilePrivate) {
    server.serve("full", {200,
                          profileV(1),
                          {{"Subscription-Userinfo", "upload=5; download=7; total=100; expire=1900000000"}}});
    const std::string address = server.url("/sub/full?token=t0k3n");
    // The last argument says whether to put the new profile in use at once. It is true here and
    // false for the subscription below, so the later activate() has a real switch to make.
    auto pasted = store.addText("", ProfileSource::pasted, kPasted, kStart, true);
    ASSERT_TRUE(pasted.has_value()) << pasted.error();
    auto subscribed = store.addAddress("", address, fetcher(), kStart, false);
    ASSERT_TRUE(subscribed.has_value()) << subscribed.error();
    // With no name given, an address is listed by its host alone, without the port, path or token.
    EXPECT_EQ(subscribed->name, "127.0.0.1");
    // The server sent no interval header, so the default applies.
    EXPECT_EQ(subscribed->intervalHours, defaultUpdateIntervalHours);
    EXPECT_EQ(subscribed->quota, (SubscriptionUserinfo{5, 7, 100, 1900000000}));
    EXPECT_EQ(files.readProfile(), kPasted) << "added without choosing it: the one in use stays";

    ASSERT_TRUE(store.activate(subscribed->id).has_value());
    EXPECT_EQ(files.readProfile(), profileV(1));
    EXPECT_EQ(store.load()->activeId, subscribed->id);

    // Covers whatever the store has put in the folder by now, so a new kind of file is held to
    // owner-only access as well. Only the token file is passed over.
    for (const auto& entry : std::filesystem::directory_iterator(files.profileDirectory())) {
        if (entry.path().filename() == VoneFile::tokenFileName)
            continue;
        EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
    }

    auto refused = store.remove(subscribed->id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), HasSubstr("正在使用"));
    // The pasted profile can go because activate() took it out of use. Its entry and its text file
    // must both disappear.
    ASSERT_TRUE(store.remove(pasted->id).has_value());
    EXPECT_EQ(ids(), std::vector{subscribed->id});
    EXPECT_FALSE(std::filesystem::exists(files.profileDirectory() / ("profile-" + pasted->id + ".yaml")));
}

// Two ways to fail: a path for which nothing was set up, and a page that arrives with status 200
// but is no profile. Both ask to be put in use, so the test also shows that no profile file is
// left behind. The error must not repeat the address's query, where the token is.
TEST_F(ProfileStoreTest, NothingIsStoredFromAnAddressThatFailsOrBringsNoProfile) {
    server.serve("html", {200, "<html>login required</html>", {}});
    for (const std::string path : {"/missing", "/sub/html"}) {
        SCOPED_TRACE(path);
        auto added = store.addAddress("", server.url(path + "?token=abc"), fetcher(), kStart, true);
        ASSERT_FALSE(added.has_value());
        EXPECT_THAT(added.error(), Not(HasSubstr("token")));
    }
    EXPECT_THAT(ids(), IsEmpty());
    EXPECT_FALSE(files.readProfile().has_value());
}

// One subscription is followed through 18 hours in steps of six: added, found unchanged, failed,
// then changed. Each stage starts from what the one before it stored, so the order cannot be
// altered.
TEST_F(ProfileStoreTest, UpdatesFollowTheirIntervalOnTheClockAndKeepTheLastGoodProfile) {
    server.serve("sub", {200, profileV(1), {{"profile-update-interval", "6"}}});
    auto added = store.addAddress("机场", server.url("/sub/sub?token=abc"), fetcher(), kStart, true);
    ASSERT_TRUE(added.has_value()) << added.error();
    const std::string id = added->id;
    EXPECT_EQ(added->intervalHours, 6) << "the provider's interval";
    const auto inUse = files.profileFile();

    // Not yet due just before six hours, due at six.
    EXPECT_THAT(store.due(kStart + 6 * kHour - 1), IsEmpty());
    EXPECT_THAT(store.due(kStart + 6 * kHour), ElementsAre(id));

    // The same text again: no file changes, and the list says it was tried.
    const auto before = mtimeOf(inUse);
    // The modification time is taken on both sides of this call, because equal contents alone
    // would not reveal a needless rewrite.
    auto same = store.update(id, fetcher(), kStart + 6 * kHour);
    ASSERT_TRUE(same.has_value()) << same.error();
    EXPECT_EQ(*same, UpdateOutcome::unchanged);
    const auto after = mtimeOf(inUse);
    EXPECT_EQ(before.tv_sec, after.tv_sec);
    EXPECT_EQ(before.tv_nsec, after.tv_nsec);
    // The two times part here: updatedAt stays at the last new text, while checkedAt moves to this
    // try. The next due time follows checkedAt, which is why nothing is due just before twelve
    // hours.
    EXPECT_EQ(profile(id).updatedAt, kStart);
    EXPECT_EQ(profile(id).checkedAt, kStart + 6 * kHour);
    EXPECT_THAT(store.due(kStart + 12 * kHour - 1), IsEmpty());

    // The provider breaks: the last good profile stays in use, and the list says why.
    server.serve("sub", {503, "maintenance", {}});
    auto failed = store.update(id, fetcher(), kStart + 12 * kHour);
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error(), HasSubstr("503"));
    // A failed update changes only what the list records; the text in use is still version 1.
    EXPECT_EQ(files.readProfile(), profileV(1));
    EXPECT_THAT(profile(id).lastError, HasSubstr("503"));

    // A new profile replaces it, in the list and in the file the core reads.
    server.serve("sub", {200, profileV(2), {{"Subscription-Userinfo", "upload=1; download=2; total=3"}}});
    EXPECT_THAT(store.due(kStart + 18 * kHour), ElementsAre(id));
    auto changed = store.update(id, fetcher(), kStart + 18 * kHour);
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_EQ(*changed, UpdateOutcome::changed);
    EXPECT_EQ(files.readProfile(), profileV(2));
    EXPECT_EQ(profile(id).updatedAt, kStart + 18 * kHour);
    // A successful update also clears the error left by the failed one.
    EXPECT_THAT(profile(id).lastError, IsEmpty());
    // The header has no expire field this time, so that part is absent and does not keep a value
    // from before.
    EXPECT_EQ(profile(id).quota, (SubscriptionUserinfo{1, 2, 3, std::nullopt}));
    // One request for the add and one for each of the three updates. Asking what is due fetches
    // nothing, and the 503 was not retried within the same update.
    EXPECT_EQ(server.requests("sub"), 4);
}

// Here a list already exists, so load() gives the foreign text to the active profile and adds no
// second entry.
TEST_F(ProfileStoreTest, AProfileWrittenOutsideTheStoreBecomesTheActiveProfilesText) {
    auto added = store.addText("mine", ProfileSource::file, kPasted, kStart, true);
    ASSERT_TRUE(added.has_value()) << added.error();
    ASSERT_TRUE(files.writeProfile(profileV(3)).has_value());
    auto list = store.load();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->profiles.size(), 1u);
    EXPECT_EQ(store.text(added->id), profileV(3));
}

TEST_F(ProfileStoreTest, AListNamingFilesOutsideTheFolderIsNotFollowed) {
    ASSERT_TRUE(store.addText("mine", ProfileSource::pasted, kPasted, kStart, true).has_value());
    const auto index = files.profileDirectory() / ProfileStore::indexFileName;
    std::string text = testing::readFile(index);
    // Keeps the index up to its "profiles" key and replaces the rest with one entry whose id
    // climbs out of the folder.
    testing::writeFile(index,
                       text.substr(0, text.find("\"profiles\"")) +
                           "\"profiles\": [{\"id\": \"../../../etc/passwd\", \"source\": \"pasted\"}]}\n");
    // Asked before load(), so text() has to refuse the id by itself.
    EXPECT_FALSE(store.text("../../../etc/passwd").has_value());
    auto list = store.load();
    ASSERT_TRUE(list.has_value());
    // An id becomes part of a file name, as in profile-<id>.yaml, so one with a slash could lead
    // to another folder. The test leaves open what the list holds instead.
    for (const auto& p : list->profiles)
        EXPECT_EQ(p.id.find('/'), std::string::npos);
}

} // namespace
} // namespace vonelo::app
