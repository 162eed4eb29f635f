/*
 * Checks that a notification reaches the observers registered for its name synchronously, inside
 * post and in order of registration. The observers append to a shared list, so one comparison
 * covers who was called, in what order and with which payload. The returned Subscription keeps an
 * observer registered until it is cancelled or destroyed, so the tests hold each one in a
 * variable.
 */
#include "vonelo/app/notification_center.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vonelo::app {
namespace {

TEST(NotificationCenter, DeliversToTheNamesObserversInOrderBeforePostReturns) {
    NotificationCenter center;
    std::vector<std::string> seen;
    // userInfo can be absent, as in the second post of this name, and then "-" is recorded in
    // place of the url.
    auto first = center.addObserver(kWEB, [&](const Notification& n) {
        seen.push_back("first " + n.name + " " + (n.userInfo ? n.userInfo->at("url") : "-"));
    });
    auto other =
        center.addObserver(kVPNSTART, [&](const Notification& n) { seen.push_back("other " + n.name); });
    auto second = center.addObserver(kWEB, [&](const Notification& n) {
        seen.push_back("second " + n.name + " " + (n.userInfo ? n.userInfo->at("url") : "-"));
    });

    center.post(kWEB, UserInfo{{"url", "null"}});
    EXPECT_EQ(seen, (std::vector<std::string>{"first WEB null", "second WEB null"}));

    second.cancel();
    center.post(kWEB);
    center.post(kVPNSTOP);
    EXPECT_EQ(seen, (std::vector<std::string>{"first WEB null", "second WEB null", "first WEB -"}));
}

TEST(NotificationCenter, ObserversMayPostAndCancelDuringADelivery) {
    NotificationCenter center;
    std::vector<std::string> seen;
    Subscription later;
    // Cancels an observer whose turn in this same delivery is still to come, then posts from
    // inside the callback. "start" has to land between "stop" and "stop done", because the nested
    // post delivers before it returns, and "later" must not appear.
    auto canceller = center.addObserver(kVPNSTOP, [&](const Notification&) {
        seen.push_back("stop");
        later.cancel();
        center.post(kVPNSTART);
        seen.push_back("stop done");
    });
    later = center.addObserver(kVPNSTOP, [&](const Notification&) { seen.push_back("later"); });
    auto start = center.addObserver(kVPNSTART, [&](const Notification&) { seen.push_back("start"); });

    center.post(kVPNSTOP);

    EXPECT_EQ(seen, (std::vector<std::string>{"stop", "start", "stop done"}));
}

TEST(NotificationCenter, AnEndedSubscriptionHearsNothingAndTheDefaultCentreIsOne) {
    NotificationCenter center;
    int heard = 0;
    {
        // The subscription ends with this block, so of the two posts only the first is counted.
        auto scoped = center.addObserver(kVPNSRESTART, [&](const Notification&) { ++heard; });
        center.post(kVPNSRESTART);
    }
    center.post(kVPNSRESTART);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

} // namespace
} // namespace vonelo::app
