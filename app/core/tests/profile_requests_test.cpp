// The page's profile requests carried out against real files and a real HTTPS provider on loopback.

#include "vonelo/app/profile_requests.hpp"

#include "provider_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace vonelo::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vonelo::testing::ProviderServer;
using Json = nlohmann::json;

// Sends JSON requests to ProfileRequests as the page would and checks both the answer and the
// profile file left on disk. A request goes through ask(), which runs the manual loop until it is
// idle and hands back the one answer. Behind the requests stand a ProfileStore in a temporary
// folder and a downloader that accepts the loopback server's certificate. The clock given to the
// requests stands still at kStart, so nothing here depends on the time of the run.
constexpr std::int64_t kStart = 1'800'000'000;

// The version goes into both the proxy's name and the rule that points to it, so each version is
// consistent in itself and differs from the others as text.
std::string profileV(int version) {
    return "proxies:\n  - {name: v" + std::to_string(version) +
           ", type: ss, server: 192.0.2.1, port: 8388, cipher: aes-128-gcm, password: pw}\n"
           "rules:\n  - MATCH,v" +
           std::to_string(version) + "\n";
}

// Members are built in the order they are declared, so the folder, files, store and loop must stay
// above the requests that are built from them.
class ProfileRequestsTest : public ::testing::Test {
  protected:
    ProfileRequestsTest() : files(home.path()), store(files) {
        std::ostringstream diagnostics;
        files.ensureProfileDirectory(diagnostics);
    }

    // Sends one request and runs the loop; the answer must come exactly once.
    Json ask(const Json& request) {
        int answers = 0;
        Json got;
        // The callback writes to locals of this call, which is why the loop is drained before
        // returning.
        requests.handle(request, [&](const Json& answer) {
            ++answers;
            got = answer;
        });
        EXPECT_EQ(answers, 0) << "answered inside the page's call";
        loop.runUntilIdle();
        EXPECT_EQ(answers, 1);
        return got;
    }

    ProviderServer server;
    testing::TempDir home{"vonelo-requests"};
    VoneFile files;
    ProfileStore store;
    ManualExecutor loop;
    // The same manual loop is passed for both executors, so queued work runs on the test's thread,
    // and only when ask() pumps it.
    ProfileRequests requests{store, loop, loop,
                             [this](std::string_view address) {
                                 DownloadOptions options;
                                 options.caFile = server.caFile();
                                 return downloadSubscription(address, options);
                             },
                             [] { return kStart; }};
};

TEST_F(ProfileRequestsTest, ImportingAnAddressListsItByHostAndMakesItTheProfileInUse) {
    server.serve(
        "s",
        {200, profileV(1), {{"Subscription-Userinfo", "upload=1; download=2; total=30; expire=1900000000"}}});
    // The seq sent with the request must come back unchanged in the answer, which lets a caller
    // match the two.
    const auto answer =
        ask({{"op", "import"}, {"url", server.url("/sub/s?token=t0k3n")}, {"name", "机场"}, {"seq", 41}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    EXPECT_EQ(answer.value("seq", 0), 41);
    EXPECT_TRUE(answer["activeChanged"].get<bool>());
    const auto& listed = answer["list"]["profiles"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "机场");
    EXPECT_EQ(listed[0]["host"], "127.0.0.1");
    EXPECT_EQ(listed[0]["source"], "address");
    EXPECT_TRUE(listed[0]["active"].get<bool>());
    EXPECT_EQ(listed[0]["quota"],
              (Json{{"upload", 1}, {"download", 2}, {"total", 30}, {"expire", 1900000000}}));
    EXPECT_THAT(answer.dump(), Not(HasSubstr("t0k3n"))) << "the page is shown the host, never the token";
    EXPECT_EQ(files.readProfile(), profileV(1));
}

// The order matters. The subscription is imported first and the pasted profile then takes its
// place, so the first step updates a profile that is stored but not in use.
TEST_F(ProfileRequestsTest, EachRequestSaysWhetherTheProfileInUseChanged) {
    server.serve("s", {200, profileV(1), {}});
    const auto imported = ask({{"op", "import"}, {"url", server.url("/sub/s")}});
    ASSERT_TRUE(imported.value("ok", false)) << imported.dump();
    const std::string subscription = imported["id"];
    const auto pasted = ask({{"op", "add"}, {"source", "pasted"}, {"text", profileV(7)}});
    ASSERT_TRUE(pasted.value("ok", false)) << pasted.dump();
    EXPECT_TRUE(pasted["activeChanged"].get<bool>());
    EXPECT_EQ(files.readProfile(), profileV(7));

    struct Step {
        Json request;
        bool ok;
        bool activeChanged;
        std::string outcomeOrMessage;
    };
    // Activating the subscription twice reports a change only the first time, and the removal
    // after that is refused because it is now the one in use. The last two steps send an unknown
    // op and a request that is an array, not an object.
    const std::vector<Step> steps = {
        {{{"op", "update"}, {"id", subscription}}, true, false, "unchanged"},
        {{{"op", "activate"}, {"id", subscription}}, true, true, ""},
        {{{"op", "activate"}, {"id", subscription}}, true, false, ""},
        {{{"op", "remove"}, {"id", subscription}}, false, false, "正在使用"},
        {{{"op", "add"}, {"source", "pasted"}, {"text", "proxies: [\n"}}, false, false, "第 "},
        {{{"op", "add"}, {"source", "address"}, {"text", profileV(8)}}, false, false, "来源"},
        {{{"op", "format-disk"}}, false, false, "无法识别"},
        {Json::array({"list"}), false, false, "无法识别"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.request.dump());
        const auto answer = ask(step.request);
        // The fallback is the opposite of the expected value, so an answer that lacks the key
        // fails instead of passing by default.
        EXPECT_EQ(answer.value("ok", !step.ok), step.ok) << answer.dump();
        EXPECT_EQ(answer.value("activeChanged", !step.activeChanged), step.activeChanged);
        if (step.ok && !step.outcomeOrMessage.empty()) {
            EXPECT_EQ(answer.value("outcome", ""), step.outcomeOrMessage);
        }
        if (!step.ok) {
            EXPECT_THAT(answer.value("message", ""), HasSubstr(step.outcomeOrMessage));
        }
        // Refused requests carry the list too, and no step adds or removes a profile.
        EXPECT_EQ(answer["list"]["profiles"].size(), 2u);
    }
    // A new text for the profile in use is a change the running core must restart for.
    server.serve("s", {200, profileV(2), {}});
    // The steps left the subscription in use, so unlike the first update this one also replaces
    // the file that readProfile() returns.
    const auto updated = ask({{"op", "update"}, {"id", subscription}});
    EXPECT_EQ(updated.value("outcome", ""), "changed") << updated.dump();
    EXPECT_TRUE(updated["activeChanged"].get<bool>());
    EXPECT_EQ(files.readProfile(), profileV(2));
}

} // namespace
} // namespace vonelo::app
