/*
 * Checks that GlibExecutor runs posted tasks on the thread that runs GLib's default main loop, in
 * order, and drops them once the executor is destroyed. Each test posts work that records what
 * happened in locals, then blocks in Loop::run until the last expected task calls quit. The hung
 * flag is checked before the results, so a lost task shows up as a failure instead of a stuck run.
 */
#include "vonelo/gtk/glib_executor.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

using vonelo::gtk::GlibExecutor;

namespace {

// Runs the default main context's loop until `quit` is called or the hang guard fires.
struct Loop {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    bool hung = false;
    ~Loop() { g_main_loop_unref(loop); }
    // Has to come from inside run: g_main_loop_run marks the loop as running again, so an earlier
    // quit would be lost.
    void quit() { g_main_loop_quit(loop); }
    void run() {
        guint guard = g_timeout_add_seconds(
            60,
            [](gpointer self) -> gboolean {
                static_cast<Loop*>(self)->hung = true;
                static_cast<Loop*>(self)->quit();
                return G_SOURCE_REMOVE;
            },
            this);
        g_main_loop_run(loop);
        // A guard that fired has already removed its own source by returning G_SOURCE_REMOVE, so
        // its id is no longer valid here.
        if (!hung)
            g_source_remove(guard);
    }
};

} // namespace

TEST(GlibExecutor, TasksFromOtherThreadsRunOnTheLoopThreadEachThreadInOrder) {
    GlibExecutor executor;
    Loop loop;
    constexpr int kThreads = 3, kPerThread = 2000;
    const auto loopThread = std::this_thread::get_id();
    std::vector<std::vector<int>> seen(kThreads);
    // Plain counters without a lock, because the tasks that change them are expected on one thread
    // only.
    int offThread = 0, done = 0;

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                executor.post([&, t, i] {
                    if (std::this_thread::get_id() != loopThread)
                        ++offThread;
                    seen[t].push_back(i);
                    // The last of 3 * 2000 = 6000 tasks ends the loop, whichever thread posted it.
                    if (++done == kThreads * kPerThread)
                        loop.quit();
                });
        });
    loop.run();
    for (auto& poster : posters)
        poster.join();

    ASSERT_FALSE(loop.hung);
    EXPECT_EQ(offThread, 0);
    for (int t = 0; t < kThreads; ++t) {
        // Stops the test on a short list before the loop below indexes it.
        ASSERT_EQ(seen[t].size(), std::size_t(kPerThread)) << t;
        for (int i = 0; i < kPerThread; ++i)
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(GlibExecutor, ATaskPostedFromATaskRunsAfterTheOnesAlreadyQueued) {
    GlibExecutor executor;
    Loop loop;
    std::vector<std::string> order;
    executor.post([&] {
        order.push_back("first");
        executor.post([&] {
            order.push_back("nested");
            loop.quit();
        });
    });
    // Queued before the loop starts, so it is ahead of "nested", which is posted only once "first"
    // runs.
    executor.post([&] { order.push_back("second"); });
    // Nothing runs inside post itself: only the loop runs tasks.
    EXPECT_TRUE(order.empty());
    loop.run();
    ASSERT_FALSE(loop.hung);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "nested"}));
}

TEST(GlibExecutor, PostAfterFiresOnTheLoopThreadWhenPostedFromAnotherThread) {
    GlibExecutor executor;
    Loop loop;
    const auto loopThread = std::this_thread::get_id();
    // A default id matches no running thread, so a task that never ran cannot pass the comparison.
    std::thread::id ranOn;
    std::thread poster([&] {
        executor.postAfter(std::chrono::milliseconds(20), [&] {
            ranOn = std::this_thread::get_id();
            loop.quit();
        });
    });
    loop.run();
    poster.join();
    ASSERT_FALSE(loop.hung);
    EXPECT_EQ(ranOn, loopThread);
}

TEST(GlibExecutor, TasksOfAnExecutorThatIsGoneNeverRun) {
    Loop loop;
    // Outlives the executor, so a task that still ran would be seen here.
    bool ran = false;
    {
        GlibExecutor executor;
        executor.post([&] { ran = true; });
        executor.postAfter(std::chrono::milliseconds(1), [&] { ran = true; });
    }
    // A later task on a live executor marks the point where the dropped ones would have run.
    GlibExecutor witness;
    // 50 ms is well past the dropped 1 ms timer.
    witness.postAfter(std::chrono::milliseconds(50), [&] { loop.quit(); });
    loop.run();
    ASSERT_FALSE(loop.hung);
    EXPECT_FALSE(ran);
}
