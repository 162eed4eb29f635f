#include "vonelo/app/subject.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vonelo::app {
namespace {

using Seen = std::vector<std::string>;

// Values sent from inside a delivery wait for it to finish: every subscriber still sees
// them in the order they were sent, each once.
TEST(Subject, ValuesSentDuringADeliveryFollowItInOrder) {
    Subject<int> subject;
    Seen seen;
    auto first = subject.subscribe([&](const int& v) {
        seen.push_back("first " + std::to_string(v));
        if (v == 1) {
            subject.send(2);
            subject.send(3);
        }
    });
    auto second = subject.subscribe([&](const int& v) { seen.push_back("second " + std::to_string(v)); });

    subject.send(1);

    EXPECT_EQ(seen, (Seen{"first 1", "second 1", "first 2", "second 2", "first 3", "second 3"}));
}

// What a handler does to the subscriber list takes effect from the next value on for
// newcomers, and at once for those it cancels.
TEST(Subject, SubscribingAndCancellingDuringADelivery) {
    Subject<int> subject;
    Seen seen;
    Subscription late;
    Subscription victim;
    auto first = subject.subscribe([&](const int& v) {
        seen.push_back("first " + std::to_string(v));
        if (v == 1) {
            victim.cancel();
            late = subject.subscribe([&](const int& w) { seen.push_back("late " + std::to_string(w)); });
        }
    });
    victim = subject.subscribe([&](const int& v) { seen.push_back("victim " + std::to_string(v)); });
    Subscription self;
    self = subject.subscribe([&](const int& v) {
        seen.push_back("once " + std::to_string(v));
        self.cancel();
    });

    subject.send(1);
    subject.send(2);

    EXPECT_EQ(seen, (Seen{"first 1", "once 1", "first 2", "late 2"}));
}

TEST(Subscription, EndsWhenDestroyedOrReplacedButNotWhenMoved) {
    Subject<int> subject;
    std::vector<int> a, b;
    std::optional<Subscription> kept;
    {
        auto moved = subject.subscribe([&](const int& v) { a.push_back(v); });
        kept.emplace(std::move(moved));
    } // the moved-from handle ends nothing
    subject.send(1);

    *kept = subject.subscribe([&](const int& v) { b.push_back(v); }); // replaces, ending the first
    subject.send(2);
    kept.reset();
    subject.send(3);

    EXPECT_EQ(a, std::vector<int>{1});
    EXPECT_EQ(b, std::vector<int>{2});
}

TEST(Subscription, MayOutliveItsSubject) {
    int calls = 0;
    Subscription survivor;
    {
        Subject<int> subject;
        survivor = subject.subscribe([&](const int&) { ++calls; });
        subject.send(1);
    }
    survivor.cancel();
    survivor.cancel();
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace vonelo::app
