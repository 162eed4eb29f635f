// Several profiles end to end: the staged app under Xvfb, driven through WebKitWebDriver, connected through
// the real helper to the stand-in core, which reports the profile it runs (its controller's version). A
// subscription comes from an HTTPS provider on loopback whose CA the test makes and names to the app.

#include "app_fixture.hpp"
#include "provider_server.hpp"
#include "vonelo/platform/percent.hpp"

#include <cstdlib>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vonelo::testing::gui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::filesystem::path kProfiles = VONELO_PAGE_PROFILES;

constexpr std::uint16_t kControllerPort = 19690;

// Adds to the app fixture a subscription provider and ways to look at the core from outside the
// page: its version over the controller port and its pid in the helper's process tree. The tests
// need both views, since a changed profile list alone would not show that the core was restarted.
class Profiles : public AppFixture {
  protected:
    std::filesystem::path tokenFile = root / "data/VoneloVPN/voneclash/controller-token";

    // A fatal failure in the base's SetUp() only returns from that function, so it has to be asked
    // for here before going on.
    void SetUp() override {
        AppFixture::SetUp();
        if (HasFatalFailure())
            return;
        // waitForListener() is true as soon as something accepts, so the negation holds only after
        // 100 ms without a listener. A core left from an earlier case would otherwise answer
        // coreVersion() in place of this one's.
        ASSERT_TRUE(eventually([] { return !waitForListener(kControllerPort, 100ms); }, 60s))
            << "127.0.0.1:19690 stays taken";
        // Set before any test calls launch(), so the app has it from its start.
        setEnvironment("VONELO_TEST_SUBSCRIPTION_CA", provider.caFile().string());
    }

    // The version the running core reports: the stand-in takes it from the profile it was started with.
    std::string coreVersion() {
        // The proxy settings of the environment must not divert a loopback request, and the five
        // seconds keep one stuck attempt from using up the caller's polling time.
        auto result = run({"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "5", "-H",
                           "Authorization: Bearer " + readIfThere(tokenFile),
                           "http://127.0.0.1:" + std::to_string(kControllerPort) + "/version"});
        // Parsing without exceptions gives a discarded value for empty or broken output. That is
        // no object, so the result is "" and a caller polling during a restart simply tries again.
        const Json body = Json::parse(result.out, nullptr, false);
        return body.is_object() && body.contains("version") && body["version"].is_string()
                   ? body["version"].get<std::string>()
                   : "";
    }

    // Looks below the helper only, so a core started by anything else is not taken for this one.
    // Between the stop of one core and the start of the next there is nothing to return.
    std::optional<pid_t> corePid() {
        for (pid_t pid : descendants(helper->pid()))
            if (commandName(pid) == "mihomo")
                return pid;
        return std::nullopt;
    }

    // Runs the script again and again until its result equals the expected JSON, type included:
    // true does not match 1. A miss is recorded as a non-fatal failure, so callers wrap the call
    // in ASSERT_TRUE to stop there.
    bool waitFor(const std::string& code, const Json& expected, std::chrono::milliseconds limit = 30s) {
        Json last;
        bool met = eventually(
            [&] {
                auto value = session->execute(code);
                // A script error is kept as a string, so it does not end the polling but shows up
                // in the failure message if it lasts.
                last = value ? *value : Json(value.error());
                return last == expected;
            },
            limit);
        if (!met)
            ADD_FAILURE() << code << "\n  is " << last.dump() << "\n  not " << expected.dump();
        return met;
    }

    // The list as the page shows it: [name, details, quota or ""] per profile.
    Json listed() {
        return script("return [...document.querySelectorAll('#profile-list li.provider')].map(li => ["
                      "li.querySelector('.provider-name').textContent,"
                      "li.querySelector('.muted').textContent,"
                      "(li.querySelector('.quota') || {textContent: ''}).textContent])");
    }

    // Finds the button by its accessible label, handed over as a script argument. A missing button
    // returns false rather than throwing, which keeps it apart from a failed script. The
    // assertions only leave this function, so callers need ASSERT_NO_FATAL_FAILURE.
    void press(const std::string& label) {
        auto pressed =
            session->execute("const b = document.querySelector(`button[aria-label=\"${arguments[0]}\"]`);"
                             "if (!b) return false; b.click(); return true;",
                             {label});
        ASSERT_TRUE(pressed) << pressed.error();
        ASSERT_EQ(*pressed, true) << "no button " << label;
    }

    ProviderServer provider;
};

TEST_F(Profiles, AnAddressIsImportedAfterAskingAndSwitchingWhileConnectedRestartsTheCoreWithTheChosenOne) {
    const std::string scripted = readFile(kProfiles / "scripted.yaml");
    const std::string replacement = readFile(kProfiles / "replacement.yaml");
    std::filesystem::create_directories(profile.parent_path());
    writeFile(profile, scripted);
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(click("#connect"));
    ASSERT_TRUE(waitForCall("true")) << bridgeCalls().dump();
    ASSERT_TRUE(eventually([&] { return coreVersion() == "v1.19.2-standin"; }, 30s));
    ASSERT_NO_FATAL_FAILURE(click("#tab-profile"));
    // The profile stored before there was a list is the one in use.
    ASSERT_TRUE(waitFor("return document.querySelectorAll('#profile-list li.provider').length", 1));
    EXPECT_EQ(listed()[0][0], "当前配置（正在使用）");

    // These headers are what the row is checked for below: 1073741824 bytes up and as many down
    // make 2.0 GB used, 10737418240 make 10.0 GB in total, and the interval is 12 hours.
    provider.serve("full",
                   {200,
                    replacement,
                    {{"Subscription-Userinfo", "upload=1073741824; download=1073741824; total=10737418240"},
                     {"profile-update-interval", "12"}}});
    const std::string address = provider.url("/sub/full?token=t0k3n");
    {
        SCOPED_TRACE(
            "a pasted address is asked about, naming its host only, and nothing is fetched before yes");
        // Dumping the address as JSON gives a quoted and escaped literal that can stand in the
        // script as it is.
        script("document.querySelector('#profile-text').value = " + Json(address).dump());
        ASSERT_NO_FATAL_FAILURE(click("#profile-save"));
        ASSERT_TRUE(waitFor("return document.querySelector('#import-confirm').hidden", false));
        const std::string question =
            script("return document.querySelector('#import-confirm-text').textContent");
        EXPECT_THAT(question, HasSubstr("127.0.0.1"));
        EXPECT_THAT(question, Not(HasSubstr("t0k3n")));
        // Has to be checked before the yes below, which causes the one request.
        EXPECT_EQ(provider.requests("full"), 0);
    }
    // Taken before the yes, so that the restart can be told by a different pid.
    const auto firstCore = corePid();
    {
        SCOPED_TRACE("yes: the provider's whole profile is stored, used, and the core restarted with it");
        ASSERT_NO_FATAL_FAILURE(click("#import-confirm-yes"));
        ASSERT_TRUE(eventually([&] { return readIfThere(profile) == replacement; }, 30s))
            << readIfThere(profile);
        ASSERT_TRUE(eventually(
            [&] {
                auto now = corePid();
                // An absent core also differs from the first pid, hence the test for a value. The
                // new pid shows the restart and the version shows which profile the new core was
                // given; neither is enough alone.
                return now && now != firstCore && coreVersion() == "v1.19.2-replaced";
            },
            30s));
        ASSERT_TRUE(waitFor("return document.querySelectorAll('#profile-list li.provider').length", 2));
        const Json list = listed();
        EXPECT_EQ(list[1][0], "127.0.0.1（正在使用）") << list.dump();
        EXPECT_THAT(list[1][1].get<std::string>(), HasSubstr("每 12 小时更新"));
        EXPECT_EQ(list[1][2], "已用 2.0 GB / 共 10.0 GB");
        EXPECT_THAT(list.dump(), Not(HasSubstr("t0k3n")));
    }
    {
        SCOPED_TRACE("choosing the first again restarts the core with it");
        // The pid to compare with is now that of the core running the imported profile, so it is
        // read anew before the press.
        const auto secondCore = corePid();
        ASSERT_NO_FATAL_FAILURE(press("使用配置 当前配置"));
        ASSERT_TRUE(eventually([&] { return readIfThere(profile) == scripted; }, 30s));
        ASSERT_TRUE(eventually(
            [&] {
                auto now = corePid();
                return now && now != secondCore && coreVersion() == "v1.19.2-standin";
            },
            30s));
        ASSERT_TRUE(waitFor("return document.querySelector('#state').dataset.state", "connected"));
    }
    {
        SCOPED_TRACE("the one not in use can be removed");
        ASSERT_NO_FATAL_FAILURE(press("删除配置 127.0.0.1"));
        ASSERT_TRUE(waitFor("return document.querySelectorAll('#profile-list li.provider').length", 1));
        // Still the single request of the import: neither switching back nor removing the profile
        // fetched it again.
        EXPECT_EQ(provider.requests("full"), 1);
    }
}

TEST_F(Profiles, AOneClickImportLinkOpensTheRunningAppThroughItsDesktopEntryWhichAsksFirst) {
    // The app runs before the link is opened, and the question is then looked for in this same
    // session's page, so the link must have reached the running window.
    ASSERT_NO_FATAL_FAILURE(launch());
    // The package's own desktop entry, as the desktop finds it: its Exec line names `VoneloVPN` on the
    // PATH, here the staged app's.
    std::filesystem::create_directories(root / "data/applications");
    std::filesystem::copy_file(VONELO_DESKTOP_ENTRY, root / "data/applications/us.moltenreed.Vonelo.desktop");
    // What the package's installation does through desktop-file-utils' trigger: the scheme's handlers
    // are looked up in this cache.
    auto indexed = run({"/usr/bin/update-desktop-database", (root / "data/applications").string()});
    ASSERT_EQ(indexed.exitCode, 0) << indexed.err;
    provider.serve("linked", {200, readFile(kProfiles / "replacement.yaml"), {}});
    const std::string address = provider.url("/sub/linked?token=s3cr3t");
    // The address has a "?" and "=" of its own and the name a space and non-ASCII letters.
    // Encoding keeps each of them whole inside its query parameter.
    const std::string link = "clash://install-config?url=" + platform::percentEncoded(address) +
                             "&name=" + platform::percentEncoded("机场 A");
    // The staged app's directory comes first, so its VoneloVPN is found ahead of an installed one;
    // the rest of PATH is still needed to find gio.
    const std::string path = std::filesystem::path(kApp).parent_path().string() + ":" + std::getenv("PATH");
    auto opened = run({"/usr/bin/env", "PATH=" + path, "gio", "open", link});
    ASSERT_EQ(opened.exitCode, 0) << opened.err;

    ASSERT_TRUE(waitFor("return document.querySelector('#import-confirm').hidden", false));
    const std::string question = script("return document.querySelector('#import-confirm-text').textContent");
    EXPECT_THAT(question, HasSubstr("127.0.0.1"));
    EXPECT_THAT(question, HasSubstr("机场 A"));
    EXPECT_THAT(question, Not(HasSubstr("s3cr3t")));
    EXPECT_EQ(provider.requests("linked"), 0) << "nothing is fetched before the user says yes";
    ASSERT_NO_FATAL_FAILURE(click("#import-confirm-yes"));
    ASSERT_TRUE(eventually([&] { return provider.requests("linked") == 1; }, 30s));
    // Compares the beginning only, because the row of the profile in use carries a mark after its
    // name.
    ASSERT_TRUE(waitFor("return [...document.querySelectorAll('#profile-list li.provider .provider-name')]"
                        ".some(n => n.textContent.startsWith('机场 A'))",
                        true));
    EXPECT_THAT(readIfThere(root / "app.log"), Not(HasSubstr("s3cr3t")));
}

} // namespace
} // namespace vonelo::testing::gui
