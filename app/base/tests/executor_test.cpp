/*
 * Checks order, timing and reposting for the hand-stepped executor, then thread, due times,
 * quitting and waking for the loop. The manual tests can expect exact clock values because time
 * moves only through advance(), while the loop runs on real time and its delays are checked as
 * lower bounds. Three of the loop tests go through a helper that posts a late quit, so a hang
 * becomes a failed assertion.
 */
#include "vonelo/app/executor.hpp"

#include "processes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;
using vonelo::app::LoopExecutor;
using vonelo::app::ManualExecutor;

namespace {

TEST(ManualExecutor, RunsNothingUntilSteppedThenInPostingOrder) {
    ManualExecutor executor;
    std::vector<std::string> ran;
    executor.post([&] {
        ran.push_back("a");
        // Posted from a task: runs in the same step, after what was already queued.
        executor.post([&] { ran.push_back("c"); });
    });
    executor.post([&] { ran.push_back("b"); });

    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(executor.pending(), 2u);
    EXPECT_EQ(executor.runUntilIdle(), 3u);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(executor.pending(), 0u);
    EXPECT_EQ(executor.runUntilIdle(), 0u);
}

TEST(ManualExecutor, DelayedTasksWaitForTheClockAndRunInDueOrder) {
    ManualExecutor executor;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> ran;
    auto record = [&](std::string name) {
        // Takes the name by copy, since the parameter is gone by the time the task runs.
        return [&ran, &executor, name] { ran.emplace_back(name, executor.now()); };
    };
    executor.postAfter(300ms, record("late"));
    executor.postAfter(100ms, record("first-at-100"));
    executor.postAfter(100ms, record("second-at-100"));
    executor.postAfter(0ms, record("now"));

    EXPECT_EQ(executor.runUntilIdle(), 1u);
    EXPECT_EQ(executor.pending(), 3u);

    // One millisecond short of the first due time: nothing runs, yet the clock still moves to 99.
    EXPECT_EQ(executor.advance(99ms), 0u);
    EXPECT_EQ(executor.now(), 99ms);

    // 99 + 150 = 249, so both tasks due at 100 run with the clock at 100, and the one due at 300
    // stays queued.
    EXPECT_EQ(executor.advance(150ms), 2u);
    EXPECT_EQ(executor.now(), 249ms);
    EXPECT_EQ(executor.pending(), 1u);

    // 249 + 51 = 300: a task due exactly at the target still runs.
    EXPECT_EQ(executor.advance(51ms), 1u);
    EXPECT_EQ(ran, (std::vector<std::pair<std::string, std::chrono::milliseconds>>{
                       {"now", 0ms}, {"first-at-100", 100ms}, {"second-at-100", 100ms}, {"late", 300ms}}));
}

TEST(ManualExecutor, AdvanceRunsWhatTasksScheduleInsideTheWindowOnly) {
    ManualExecutor executor;
    std::vector<std::chrono::milliseconds> ticks;
    // A task that re-arms itself every 40 ms, like a poll timer.
    std::function<void()> tick = [&] {
        ticks.push_back(executor.now());
        // Queues a copy whose body refers back to the local variable, so that variable must live
        // until the last step.
        executor.postAfter(40ms, tick);
    };
    executor.postAfter(40ms, tick);

    executor.advance(130ms);
    EXPECT_EQ(ticks, (std::vector<std::chrono::milliseconds>{40ms, 80ms, 120ms}));
    EXPECT_EQ(executor.pending(), 1u); // the one due at 160 ms

    // 130 + 30 = 160, which hits the leftover tick exactly; the one it posts is due at 200 and
    // stays queued.
    executor.advance(30ms);
    EXPECT_EQ(ticks.back(), 160ms);
}

// Runs the loop on this thread with a guard that ends it should the test hang.
bool runGuarded(LoopExecutor& loop, std::chrono::milliseconds guard = 10s) {
    // Shared with the guard task, which stays queued when the loop quits early and may still run
    // in a later call on the same loop, when a plain local would be gone.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    loop.postAfter(guard, [&loop, fired] {
        *fired = true;
        loop.quit();
    });
    loop.run();
    return !*fired;
}

TEST(LoopExecutor, RunsTasksFromOtherThreadsOnItsOwnThreadInOrderPerThread) {
    LoopExecutor loop;
    constexpr int kThreads = 4, kEach = 200;
    // Sized up front and written only by tasks on the loop's thread, so neither this nor the done
    // counter needs a lock.
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<bool> wrongThread = false;
    int done = 0;
    auto loopThread = std::this_thread::get_id();

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                loop.post([&, t, i] {
                    if (std::this_thread::get_id() != loopThread)
                        wrongThread = true;
                    seen[t].push_back(i);
                    // The last of the 4 * 200 = 800 tasks ends the run, whichever thread posted
                    // it.
                    if (++done == kThreads * kEach)
                        loop.quit();
                });
        });
    ASSERT_TRUE(runGuarded(loop));
    for (auto& poster : posters)
        poster.join();

    EXPECT_FALSE(wrongThread);
    for (const auto& perThread : seen) {
        ASSERT_EQ(perThread.size(), std::size_t(kEach));
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(perThread[i], i);
    }
}

TEST(LoopExecutor, DelayedTasksRunByDueTimeAndNeverEarly) {
    LoopExecutor loop;
    std::vector<std::string> order;
    // Taken before anything is posted, so a delay measured from here cannot come out shorter than
    // the one asked for.
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration slowAt{}, fastAt{};
    loop.postAfter(80ms, [&] {
        slowAt = std::chrono::steady_clock::now() - start;
        order.push_back("80ms");
        loop.quit();
    });
    loop.postAfter(20ms, [&] {
        fastAt = std::chrono::steady_clock::now() - start;
        order.push_back("20ms");
    });
    loop.post([&] { order.push_back("now"); });

    ASSERT_TRUE(runGuarded(loop));
    EXPECT_EQ(order, (std::vector<std::string>{"now", "20ms", "80ms"}));
    EXPECT_GE(fastAt, 20ms);
    EXPECT_GE(slowAt, 80ms);
}

TEST(LoopExecutor, QuitEndsRunAndTheLoopCanRunAgain) {
    LoopExecutor loop;
    std::vector<int> ran;
    loop.post([&] {
        ran.push_back(1);
        loop.quit();
    });
    loop.post([&] {
        ran.push_back(2);
        loop.quit();
    });

    ASSERT_TRUE(runGuarded(loop));
    EXPECT_EQ(ran, (std::vector<int>{1}));
    // The first quit left the second task queued, and run() cleared the flag on its way out, so
    // this run carries on with that task.
    ASSERT_TRUE(runGuarded(loop));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(LoopExecutor, QuitFromAnotherThreadWakesAnIdleLoop) {
    LoopExecutor loop;
    std::atomic<pid_t> loopThread = 0;
    std::atomic<bool> quitWhileAsleep = false, returned = false, wokenByQuit = false;
    loop.post([&] { loopThread = ::gettid(); });
    // Nothing else is due for a long while: only the quit can end this run.
    loop.postAfter(1h, [] {});
    std::thread quitter([&] {
        // Holds the quit back until the loop's thread is reported asleep, so that it has to wake
        // the loop and is not just noticed between two tasks.
        quitWhileAsleep = vonelo::testing::eventually(
            [&] { return loopThread != 0 && vonelo::testing::isAsleep(loopThread); });
        loop.quit();
        wokenByQuit = vonelo::testing::eventually([&] { return returned.load(); });
        // The quit flag is already set by now, so the notify from an empty post is enough for the
        // loop to see it and return.
        if (!wokenByQuit)
            loop.post([] {}); // the wake the quit did not give, so that the test ends
    });
    loop.run();
    // Has to come before the join, because the other thread is waiting to see this flag.
    returned = true;
    quitter.join();
    EXPECT_TRUE(quitWhileAsleep) << "the loop never went idle";
    EXPECT_TRUE(wokenByQuit) << "the loop slept on after the quit";
}

} // namespace
