/*
 * Pins down what the desktop indicator shows and does for each connection state, and which state
 * changes bring up a notice. Icon, menu and click handling are plain functions of the core's
 * status and, for the menu, the proxy mode, so they are tested with tables of inputs and results.
 * The notices come from a NoticePolicy that remembers what it was told before, so those tests feed
 * it calls in sequence and start with a fresh one. The menu and the click handler share the same
 * item ids and have to agree on what is clickable in each state.
 */
#include "vonelo/app/desktop_presence.hpp"

#include "vonelo/app/vone_home.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vonelo::app {
namespace {

using Kind = IndicatorMenuItem::Kind;

// The match covers the whole text: case is ignored, but a trailing space, as in "rule ", makes it
// unknown.
TEST(ProxyMode, ReadsTheControllersWordsInAnyCaseAndNothingElse) {
    struct Case {
        std::string_view text;
        std::optional<ProxyMode> mode;
    };
    for (const auto& c : std::vector<Case>{{"rule", ProxyMode::rule},
                                           {"Rule", ProxyMode::rule},
                                           {"GLOBAL", ProxyMode::global},
                                           {"direct", ProxyMode::direct},
                                           {"script", std::nullopt},
                                           {"", std::nullopt},
                                           {"rule ", std::nullopt}})
        EXPECT_EQ(parseProxyMode(c.text), c.mode) << c.text;
    // Whatever toString writes must parse back to the same mode.
    for (auto mode : {ProxyMode::rule, ProxyMode::global, ProxyMode::direct})
        EXPECT_EQ(parseProxyMode(toString(mode)), mode);
}

// Connecting and disconnecting share one icon, since both are passing states. Of the two statuses
// checked, disconnected is "Passive" and connecting is "Active".
TEST(IndicatorLook, EachStateHasItsIconAndTooltip) {
    EXPECT_EQ(indicatorLook(CoreStatus::connected).iconName, "us.moltenreed.Vonelo-connected");
    EXPECT_EQ(indicatorLook(CoreStatus::connecting).iconName, "us.moltenreed.Vonelo-connecting");
    EXPECT_EQ(indicatorLook(CoreStatus::disconnecting).iconName, "us.moltenreed.Vonelo-connecting");
    EXPECT_EQ(indicatorLook(CoreStatus::disconnected).iconName, "us.moltenreed.Vonelo-disconnected");
    EXPECT_EQ(indicatorLook(CoreStatus::connected).tooltip, "VoneloVPN：已连接");
    EXPECT_EQ(indicatorLook(CoreStatus::disconnected).tooltip, "VoneloVPN：未连接");
    EXPECT_EQ(indicatorLook(CoreStatus::disconnected).status, "Passive");
    EXPECT_EQ(indicatorLook(CoreStatus::connecting).status, "Active");
}

TEST(IndicatorMenu, ConnectedWithAModeOffersDisconnectAndChecksTheMode) {
    // Each entry gives id, kind, label, enabled and checked. The separators have ids of their own,
    // 2 and 6, so ids run on without a gap and a click on one can be told apart.
    const std::vector<IndicatorMenuItem> expected = {
        {kMenuConnection, Kind::standard, "断开", true, false},
        {2, Kind::separator, "", true, false},
        {kMenuModeRule, Kind::radio, "规则", true, false},
        {kMenuModeGlobal, Kind::radio, "全局", true, true},
        {kMenuModeDirect, Kind::radio, "直连", true, false},
        {6, Kind::separator, "", true, false},
        {kMenuOpenWindow, Kind::standard, "打开主界面", true, false},
        {kMenuQuit, Kind::standard, "退出", true, false},
    };
    EXPECT_EQ(indicatorMenu(CoreStatus::connected, ProxyMode::global), expected);
}

// The modes can be used only while connected and with a known mode; either one missing greys out
// all three.
TEST(IndicatorMenu, TheConnectionEntryAndTheModesFollowTheState) {
    struct Case {
        CoreStatus status;
        std::optional<ProxyMode> mode;
        std::string connectionLabel;
        bool connectionEnabled;
        bool modesEnabled;
    };
    // Connecting already offers to disconnect, so a start can be called off. Disconnecting shows
    // the connect label but disabled, until the stop is over.
    for (const auto& c : std::vector<Case>{
             {CoreStatus::disconnected, std::nullopt, "连接", true, false},
             {CoreStatus::disconnected, ProxyMode::rule, "连接", true, false},
             {CoreStatus::connecting, ProxyMode::rule, "断开", true, false},
             {CoreStatus::connected, std::nullopt, "断开", true, false},
             {CoreStatus::connected, ProxyMode::direct, "断开", true, true},
             {CoreStatus::disconnecting, ProxyMode::rule, "连接", false, false},
         }) {
        auto menu = indicatorMenu(c.status, c.mode);
        SCOPED_TRACE(std::string(toString(c.status)));
        ASSERT_EQ(menu.size(), 8u);
        EXPECT_EQ(menu[0].label, c.connectionLabel);
        EXPECT_EQ(menu[0].enabled, c.connectionEnabled);
        int checked = 0;
        // These are positions in the menu, not ids: position 1 holds the separator whose id is 2,
        // and the modes follow it.
        for (int i : {2, 3, 4}) {
            EXPECT_EQ(menu[i].enabled, c.modesEnabled) << menu[i].label;
            checked += menu[i].checked ? 1 : 0;
        }
        // A mode that is known but cannot be used is not checked either, so a disabled group shows
        // no selection.
        EXPECT_EQ(checked, c.modesEnabled ? 1 : 0);
        // Opening the window and quitting stay available in each of these states.
        EXPECT_TRUE(menu[6].enabled);
        EXPECT_TRUE(menu[7].enabled);
    }
}

TEST(IndicatorCommand, AClickAsksForWhatItsEntryShows) {
    using C = IndicatorCommand;
    struct Case {
        int id;
        CoreStatus status;
        std::optional<C> command;
    };
    // The connection entry has one id for both actions, so the status decides: connect when
    // disconnected, disconnect when connecting or connected, nothing while disconnecting. Mode
    // clicks outside connected, the separator and unknown ids such as 0 and 99 give no command,
    // even if a stale menu still sends them.
    for (const auto& c : std::vector<Case>{
             {kMenuConnection, CoreStatus::disconnected, C::connect},
             {kMenuConnection, CoreStatus::connecting, C::disconnect},
             {kMenuConnection, CoreStatus::connected, C::disconnect},
             {kMenuConnection, CoreStatus::disconnecting, std::nullopt},
             {kMenuModeRule, CoreStatus::connected, C::modeRule},
             {kMenuModeGlobal, CoreStatus::connected, C::modeGlobal},
             {kMenuModeDirect, CoreStatus::connected, C::modeDirect},
             {kMenuModeGlobal, CoreStatus::disconnected, std::nullopt},
             {kMenuModeGlobal, CoreStatus::connecting, std::nullopt},
             {kMenuOpenWindow, CoreStatus::disconnected, C::openWindow},
             {kMenuQuit, CoreStatus::connected, C::quit},
             {kMenuQuit, CoreStatus::disconnecting, C::quit},
             {2, CoreStatus::connected, std::nullopt},
             {0, CoreStatus::connected, std::nullopt},
             {99, CoreStatus::connected, std::nullopt},
         })
        EXPECT_EQ(indicatorCommand(c.id, c.status), c.command) << c.id << " " << toString(c.status);
}

// The second argument is false for a change that was expected and true for a connection that was
// lost; a stop with false stays silent.
TEST(NoticePolicy, ConnectingThenConnectedIsToldAndTheUsersOwnDisconnectIsNot) {
    NoticePolicy policy;
    EXPECT_EQ(policy.statusChanged(CoreStatus::connecting, false), std::nullopt);
    auto connected = policy.statusChanged(CoreStatus::connected, false);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->title, "VPN 已连接");
    EXPECT_EQ(policy.statusChanged(CoreStatus::disconnecting, false), std::nullopt);
    EXPECT_EQ(policy.statusChanged(CoreStatus::disconnected, false), std::nullopt);
}

// The notice depends on having seen connecting first. Here connected is the first status reported,
// so nothing new has happened for the user.
TEST(NoticePolicy, ACoreFoundRunningAtStartIsNotAnnounced) {
    NoticePolicy policy;
    EXPECT_EQ(policy.statusChanged(CoreStatus::connected, false), std::nullopt);
}

TEST(NoticePolicy, ALostConnectionSaysWhy) {
    NoticePolicy policy;
    (void)policy.statusChanged(CoreStatus::connected, false);
    // Without an error text the body falls back to a fixed sentence saying that the core stopped
    // running.
    auto lost = policy.statusChanged(CoreStatus::disconnected, true);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->title, "VPN 连接已断开");
    EXPECT_EQ(lost->body, "连接意外中断：内核已停止运行，请重新连接");

    (void)policy.statusChanged(CoreStatus::connected, false);
    auto withError = policy.statusChanged(CoreStatus::disconnected, true, "dial tcp: refused");
    ASSERT_TRUE(withError);
    // The body is the one connectionLostText builds, and the check below makes sure that the
    // core's own error stays readable in it.
    EXPECT_EQ(withError->body, connectionLostText("dial tcp: refused"));
    EXPECT_NE(withError->body.find("dial tcp: refused"), std::string::npos);
}

// startFailed needs no status change before it. The given text normally becomes the body under a
// general title, but the DNS takeover message is recognised and becomes the title, with a body
// that explains it.
TEST(NoticePolicy, AFailedStartCarriesThePagesTextAndAFailedDnsTakeoverItsOwnTitle) {
    NoticePolicy policy;
    auto failed = policy.startFailed("控制端口 19690 被其他程序占用");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->title, "连接失败");
    EXPECT_EQ(failed->body, "控制端口 19690 被其他程序占用");
    // The helper's own words for a failed takeover.
    auto dns = policy.startFailed("DNS 接管失败");
    ASSERT_TRUE(dns);
    EXPECT_EQ(dns->title, "DNS 接管失败");
    EXPECT_NE(dns->body.find("DNS"), std::string::npos);
}

// The policy object holds this memory, so a new one would tell it again.
TEST(NoticePolicy, TheWindowsFirstHideIsToldOnce) {
    NoticePolicy policy;
    auto first = policy.windowHidden();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->title, "VoneloVPN 仍在后台运行");
    EXPECT_EQ(policy.windowHidden(), std::nullopt);
}

} // namespace
} // namespace vonelo::app
