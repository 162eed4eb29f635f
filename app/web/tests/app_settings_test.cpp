/*
 * Follows a settings message from the page's JSON through the bridge and main screen to the script
 * that answers it, with a real defaults file and autostart entry in a temporary directory. Each
 * test builds a SettingsScreen, sends messages through page(), then reads the recorded scripts,
 * the store or the files. Posted work waits in a manual executor until it is drained, so the tests
 * decide when it runs. The last test uses the same screen for a start that fails.
 */
#include "vonelo/app/app_settings.hpp"

#include "vonelo/app/autostart.hpp"
#include "vonelo/app/bridge.hpp"
#include "vonelo/app/vone_home.hpp"

#include <gtest/gtest.h>

#include "fake_helper.hpp"
#include "temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vonelo::app {
namespace {

namespace fs = std::filesystem;

// Stands in for the web view: it keeps the scripts in order and reports success for each. The
// completion is posted, not called inside evaluateScript(), so it arrives on a later turn of the
// executor.
class RecordingPage : public PageView {
  public:
    explicit RecordingPage(Executor& main) : main_(main) {}
    void evaluateScript(const std::string& script,
                        std::function<void(std::optional<std::string>)> done) override {
        scripts.push_back(script);
        main_.post([done = std::move(done)] { done(std::nullopt); });
    }
    std::vector<std::string> scripts;

  private:
    Executor& main_;
};

class NoServices : public BridgeServices {
  public:
    void openURL(const std::string&) override {}
    void copyText(const std::string&) override {}
};

// The page's 设置 section as it reaches the app: the page's message through the real bridge, the
// main screen's answer into a recording page, the settings in a real defaults file and a real
// autostart folder.
struct SettingsScreen {
    // The store must be set before a settings message arrives, or the screen would use
    // SettingsStore::standard(). pageDidLoad() only posts the hand-over of the view, so without
    // the drain the first answer would find no page. Clearing the scripts lets a test compare the
    // whole list.
    SettingsScreen() {
        home.setSettingsStore(store);
        home.appear();
        home.pageDidLoad(view);
        main.runUntilIdle();
        view->scripts.clear();
    }
    void page(const char* json) {
        handler.didReceiveScriptMessage(bridge::Value::parse(json));
        main.runUntilIdle();
    }

    // Members are built in this order and destroyed in reverse. The directory comes before the
    // paths and files inside it, and home comes last, so it cancels its subscriptions while the
    // center and manager still exist.
    testing::TempDir root{"vonelo-settings"};
    // The temporary directory serves as the XDG configuration home, which keeps the tests out of
    // the real login folder.
    fs::path autostart = *autostartFile(root.path().string(), std::nullopt);
    ManualExecutor main;
    testing::FakeHelper helper;
    voneMger manager{main,
                     helper,
                     [] { return std::optional<std::string>(); },
                     [] { return CoreLocation{}; },
                     [] { return std::expected<std::string, std::string>("s"); },
                     [](std::uint16_t) { return std::optional<std::uint32_t>(0); }};
    NotificationCenter center;
    UserDefaults defaults{root / "VoneloVPN" / "defaults.json"};
    SettingsStore store{defaults, autostart, "/usr/lib/VoneloVPN/VoneloVPN"};
    std::ostringstream diagnostics;
    NoServices services;
    voneHandler handler{center, services, [](std::string_view) { return std::expected<void, std::string>(); },
                        diagnostics};
    std::shared_ptr<RecordingPage> view = std::make_shared<RecordingPage>(main);
    VoneHome home{manager, center, defaults, main, diagnostics};
};

// The second argument carries the failure; null means there was none.
constexpr const char* kBothOff =
    "window.voneOnSettings && window.voneOnSettings({\"startAtLogin\":false,\"connectAtStart\":false},null);";

TEST(Settings, BothAreOffUntilTurnedOnAndTheAnswerSaysWhatTheAppHolds) {
    SettingsScreen screen;
    // Without an object the message changes nothing and only asks for the current values.
    screen.page(R"(["settings"])");
    EXPECT_EQ(screen.view->scripts, std::vector<std::string>{kBothOff});

    screen.page(R"(["settings", {"startAtLogin": true}])");
    EXPECT_EQ(screen.view->scripts.back(), "window.voneOnSettings && window.voneOnSettings("
                                           "{\"startAtLogin\":true,\"connectAtStart\":false},null);");
    ASSERT_TRUE(fs::exists(screen.autostart));
    std::ifstream entry(screen.autostart);
    std::stringstream text;
    text << entry.rdbuf();
    EXPECT_EQ(text.str(), autostartEntry("/usr/lib/VoneloVPN/VoneloVPN"));

    screen.page(R"(["settings", {"connectAtStart": true}])");
    // The last message named connectAtStart alone, so startAtLogin must still be on from the
    // message before.
    EXPECT_EQ(screen.store.current(), (AppSettings{true, true}));
    // Kept in the defaults file, so the next run reads them.
    UserDefaults reread(screen.root / "VoneloVPN" / "defaults.json");
    EXPECT_EQ(reread.string(kConnectAtStartKey), "1");
    EXPECT_EQ(reread.string(kStartAtLoginKey), "1");

    screen.page(R"(["settings", {"startAtLogin": false, "connectAtStart": false}])");
    EXPECT_EQ(screen.view->scripts.back(), kBothOff);
    EXPECT_FALSE(fs::exists(screen.autostart));
}

TEST(Settings, WhatIsNotABooleanChangesNothing) {
    SettingsScreen screen;
    // Wrong type, number, unknown name and bare text: each is still answered, with unchanged
    // values and no failure.
    for (const char* message :
         {R"(["settings", {"startAtLogin": "true"}])", R"(["settings", {"connectAtStart": 1}])",
          R"(["settings", {"other": true}])", R"(["settings", "startAtLogin"])"}) {
        screen.page(message);
        EXPECT_EQ(screen.view->scripts.back(), kBothOff) << message;
    }
    EXPECT_FALSE(fs::exists(screen.autostart));
    // The key must be absent altogether, not stored as off.
    EXPECT_FALSE(screen.defaults.string(kConnectAtStartKey));
}

TEST(Settings, AnEntryThatCannotBeWrittenLeavesTheOptionOffAndSaysWhy) {
    SettingsScreen screen;
    // A file where the autostart folder would be.
    std::ofstream(screen.root / "autostart") << "not a folder";
    screen.page(R"(["settings", {"startAtLogin": true}])");
    const auto& answer = screen.view->scripts.back();
    EXPECT_TRUE(answer.starts_with("window.voneOnSettings && window.voneOnSettings({\"startAtLogin\":false,"))
        << answer;
    // The opening quote is part of the search: the reason reaches the page as a script string
    // starting with these words.
    EXPECT_NE(answer.find("'无法创建登录启动项："), std::string::npos) << answer;
    // An absent key passes as well as any value other than "1".
    EXPECT_NE(screen.defaults.string(kStartAtLoginKey), "1");
}

TEST(Settings, AnEntryRemovedByHandReadsAsOff) {
    SettingsScreen screen;
    screen.page(R"(["settings", {"startAtLogin": true}])");
    // Only the entry goes; the defaults file is left alone, so current() has to look at the entry
    // itself.
    fs::remove(screen.autostart);
    EXPECT_FALSE(screen.store.current().startAtLogin);
}

// A start the page asked for that failed is told beyond the page, with the page's text.
TEST(StartFailure, IsPostedWithThePagesText) {
    SettingsScreen screen;
    std::vector<std::string> told;
    auto observing = screen.center.addObserver(kVPNSTARTFAILED, [&](const Notification& n) {
        told.push_back(n.userInfo ? n.userInfo->at("error") : "(none)");
    });
    screen.main.runUntilIdle();
    // The helper reports a core that is not running before the page asks for a start, because
    // handleStart() starts only from the disconnected state.
    screen.helper.complete<protocol::GetCoreStatusRequest>(testing::running(false));
    screen.main.runUntilIdle();
    screen.page(R"(["start"])");
    screen.main.runUntilIdle();
    // No profile stored: the manager refuses before asking the helper.
    EXPECT_EQ(told, std::vector<std::string>{"未获取到节点配置"});
    // The script and the notification must carry the same text.
    EXPECT_NE(screen.view->scripts.back().find("initBridge('error', '未获取到节点配置')"), std::string::npos);
}

} // namespace
} // namespace vonelo::app
