/*
 * Posts work to the main dispatch queue with async and sync and checks when, where and in what
 * order drain and runUntil run it. The test's own thread counts as the main thread, so it has to
 * pump the queue itself. Where a worker thread takes part, it sets an atomic flag and then calls
 * wake, while the test thread waits in runUntil and joins only afterwards; joining first would
 * deadlock a worker blocked in sync. Work captures locals by reference, so the fixture drains the
 * shared queue around each test.
 */
#include "Dispatch/DispatchQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Each test starts and ends with an empty main queue.
class MainQueueTest : public ::testing::Test {
protected:
    void SetUp() override { queue.drain(); }
    void TearDown() override { queue.drain(); }
    DispatchQueue& queue = DispatchQueue::main();
};

}  // namespace

TEST_F(MainQueueTest, TheTestThreadIsTheMainThread) {
    EXPECT_TRUE(DispatchQueue::isMainThread());
    // Starts as true so that only the thread's own answer can make it false.
    bool other = true;
    std::thread([&] { other = DispatchQueue::isMainThread(); }).join();
    EXPECT_FALSE(other);
}

TEST_F(MainQueueTest, AsyncRunsInPostingOrderIncludingWorkPostedByWork) {
    std::vector<int> order;
    queue.async([&] {
        order.push_back(1);
        queue.async([&] { order.push_back(4); });  // behind everything already queued
    });
    queue.async([&] { order.push_back(2); });
    queue.async([&] { order.push_back(3); });
    EXPECT_TRUE(order.empty()) << "async never runs in place";
    // The count includes the piece posted while draining, so drain goes on until the queue is
    // empty.
    EXPECT_EQ(queue.drain(), 4u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(queue.drain(), 0u);
}

TEST_F(MainQueueTest, SyncOnTheMainThreadRunsInPlaceAheadOfQueuedWork) {
    std::vector<int> order;
    queue.async([&] { order.push_back(1); });
    queue.sync([&] { order.push_back(2); });
    EXPECT_EQ(order, (std::vector<int>{2}));
    // Nested sync from inside queued work is in place too, not a deadlock.
    queue.async([&] { queue.sync([&] { order.push_back(3); }); });
    queue.drain();
    EXPECT_EQ(order, (std::vector<int>{2, 1, 3}));
}

TEST_F(MainQueueTest, SyncFromAnotherThreadRunsOnTheMainThreadWhileItWaitsInRunUntil) {
    std::atomic<bool> finished{false};
    std::atomic<bool> ranOnMain{false};
    std::vector<int> order;  // touched only on the main thread
    std::thread worker([&] {
        queue.async([&] { order.push_back(1); });
        queue.sync([&] {
            ranOnMain = DispatchQueue::isMainThread();
            order.push_back(2);
        });
        // sync returned: the work has run.
        queue.async([&] { order.push_back(3); });
        finished = true;
        queue.wake();
    });
    // The flag alone is not enough: the third piece may still be queued when it is set, so the
    // size is checked too.
    queue.runUntil([&] { return finished.load() && order.size() == 3; });
    worker.join();
    EXPECT_TRUE(ranOnMain);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(MainQueueTest, WakeMakesRunUntilLookAgainWithoutAnyWork) {
    std::atomic<bool> flag{false};
    std::thread worker([&] {
        flag = true;
        queue.wake();
    });
    queue.runUntil([&] { return flag.load(); });
    worker.join();
    EXPECT_TRUE(flag);
}

TEST_F(MainQueueTest, RunUntilChecksBeforeBlockingAndAfterEveryPiece) {
    int checks = 0;
    queue.runUntil([&] { return ++checks > 0; });  // already done: returns without waiting
    EXPECT_EQ(checks, 1);

    int ran = 0;
    for (int i = 0; i < 5; ++i) queue.async([&] { ++ran; });
    // The condition is looked at after each piece, so two of the five run and three stay for
    // drain.
    queue.runUntil([&] { return ran == 2; });
    EXPECT_EQ(ran, 2) << "stops as soon as the condition holds";
    EXPECT_EQ(queue.drain(), 3u);
}

TEST_F(MainQueueTest, ManyThreadsPostingKeepEachThreadsOrder) {
    constexpr int kThreads = 4, kEach = 200;
    // Each inner vector is changed only by work on the main thread, so no lock is needed.
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) queue.async([&, t, i] { seen[t].push_back(i); });
            // Queued behind this thread's own 200 pieces, so once it has run they have all run as
            // well.
            queue.sync([&] { ++done; });
            queue.wake();
        });
    queue.runUntil([&] { return done.load() == kThreads; });
    for (auto& th : threads) th.join();
    queue.drain();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

TEST_F(MainQueueTest, AnExceptionInSyncWorkReachesTheCaller) {
    std::atomic<bool> caught{false}, finished{false};
    std::thread worker([&] {
        try {
            // The exception has to surface in the worker that called sync, not out of runUntil on
            // the main thread.
            queue.sync([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
            caught = true;
        }
        finished = true;
        queue.wake();
    });
    queue.runUntil([&] { return finished.load(); });
    worker.join();
    EXPECT_TRUE(caught);
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("in place"); }), std::runtime_error);
}

TEST_F(MainQueueTest, MainThreadOnlyCallsDoNothingElsewhere) {
    bool ran = false;
    queue.async([&] { ran = true; });
    // Starts at 1 so that the 0 expected below must come from the call.
    std::size_t drained = 1;
    std::thread([&] {
        drained = queue.drain();
        // The condition never holds, so obeying it on this thread would hang the join.
        queue.runUntil([] { return false; });  // returns at once instead of stealing the main queue
    }).join();
    EXPECT_EQ(drained, 0u);
    EXPECT_FALSE(ran);
    queue.drain();
    EXPECT_TRUE(ran);
}

TEST_F(MainQueueTest, EmptyWorkIsIgnored) {
    // Empty work is dropped when posted and does not count as a piece, so drain finds nothing.
    queue.async({});
    queue.sync({});
    EXPECT_EQ(queue.drain(), 0u);
}
