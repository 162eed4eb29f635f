/*
 * Drives SerialQueue from real threads and checks order, mutual exclusion, return values, worker
 * naming and shutdown. Jobs write to plain locals captured by reference, without locks, so the
 * assertions rely on sync or destruction having waited for those jobs first.
 */
#include "vonelo/helper/serial_queue.hpp"

#include <atomic>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

namespace vonelo::helper {
namespace {

TEST(SerialQueue, RunsWorkInOrderOnOneThreadAndSyncReturnsValues) {
    SerialQueue queue("test.queue");
    std::vector<int> order;
    std::thread::id worker;
    for (int i = 0; i < 50; ++i)
        queue.async([&, i] {
            if (i == 0)
                worker = std::this_thread::get_id();
            EXPECT_EQ(worker, std::this_thread::get_id());
            order.push_back(i);
        });
    // Queued behind the 50 async jobs, so it reads 50 only once they have all run.
    int size = queue.sync([&] { return static_cast<int>(order.size()); });
    EXPECT_EQ(size, 50);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
}

TEST(SerialQueue, SyncFromTheQueueItselfRunsInline) {
    SerialQueue queue("test.queue");
    // The inner call is already on the worker and would wait for itself if queued; run inline it
    // gives 7, then 7 + 1 = 8.
    int value = queue.sync([&] { return queue.sync([] { return 7; }) + 1; });
    EXPECT_EQ(value, 8);
}

TEST(SerialQueue, SyncCallersFromManyThreadsNeverOverlap) {
    SerialQueue queue("test.queue");
    std::atomic<int> inside{0};
    int maxInside = 0, total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                queue.sync([&] {
                    // Two jobs overlapping could raise inside to 2.
                    maxInside = std::max(maxInside, ++inside);
                    ++total;
                    --inside;
                });
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(maxInside, 1);
    EXPECT_EQ(total, 800);
}

TEST(SerialQueue, TheWorkerCarriesTheTailOfTheLabelAsItsName) {
    SerialQueue queue("us.moltenreed.Vonelo.Helper.core");
    std::string name = queue.sync([] {
        char buf[32] = {};
        ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
        return std::string(buf);
    });
    // Linux caps thread names at 15 bytes plus the terminator, so just the label's last 15
    // characters remain.
    EXPECT_EQ(name, "elo.Helper.core");
}

TEST(SerialQueue, DestructionRunsWhatIsQueued) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue("test.queue");
        for (int i = 0; i < 10; ++i)
            queue.async([&] { ++ran; });
    }
    // The queue's scope has closed, so its destructor must already have drained all ten jobs.
    EXPECT_EQ(ran.load(), 10);
}

} // namespace
} // namespace vonelo::helper
