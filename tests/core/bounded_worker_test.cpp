#include "core/bounded_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/owned_thread.h"

namespace murmurly::testing {
namespace {

using namespace std::chrono_literals;

// Holds the jobs that pass it until it opens: a call into a service that does not answer.
// Shared, so a job left running after its worker is gone still has it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int inside = 0;  // jobs waiting here now
    int most = 0;    // the most that ever waited here at once

    void pass() {
        std::unique_lock lock(mutex);
        most = std::max(most, ++inside);
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        --inside;
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool awaitInside(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return inside >= n; });
    }
};

// Never long enough for an answer to come; always long enough on a loaded machine.
constexpr auto hungLimit = 100ms;
constexpr auto answerLimit = 10s;

std::optional<int> seven(BoundedWorker& worker) {
    return worker.run<int>(answerLimit, [] { return 7; });
}

struct BoundedWorkerTest : ::testing::Test {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    void TearDown() override { gate->release(); }
};

// Whatever holds the worker past a caller's bound, the calls after it are answered by a
// fresh thread: the caller's own call, or a posted job nobody waits for.
TEST_F(BoundedWorkerTest, CallsBehindAHungJobAreAnsweredByAFreshThread) {
    struct Case {
        const char* name;
        bool posted;
    };
    for (const Case c : {Case{"hung call", false}, Case{"hung posted job", true}}) {
        SCOPED_TRACE(c.name);
        auto held = std::make_shared<Gate>();
        BoundedWorker worker;
        if (c.posted) {
            worker.post([held] { held->pass(); });
            ASSERT_TRUE(held->awaitInside(1));
        }
        EXPECT_FALSE(worker.run<int>(hungLimit, [held] {
            held->pass();
            return 1;
        }));
        EXPECT_EQ(seven(worker), 7);
        held->release();
    }
}

// A service that hangs for good costs one thread and the replacements, never more: calls
// past them queue behind the hung ones and time out; once it answers, so does the worker.
TEST_F(BoundedWorkerTest, AServiceHungForGoodCostsABoundedNumberOfThreads) {
    BoundedWorker worker(5s);
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(worker.run<int>(hungLimit, [g = gate] {
            g->pass();
            return 1;
        }));
    {
        std::lock_guard lock(gate->mutex);
        EXPECT_EQ(gate->most, 3);
    }
    EXPECT_FALSE(worker.run<int>(hungLimit, [] { return 7; }));
    gate->release();
    EXPECT_EQ(seven(worker), 7);
}

TEST_F(BoundedWorkerTest, DestructionJoinsTheJobRunningAndDropsTheQueuedOnes) {
    std::atomic<bool> finished{false}, queuedRan{false};
    std::thread opener;
    {
        BoundedWorker worker(answerLimit);
        worker.post([g = gate, &finished] {
            g->pass();
            std::this_thread::sleep_for(20ms);
            finished = true;
        });
        worker.post([&queuedRan] { queuedRan = true; });
        ASSERT_TRUE(gate->awaitInside(1));
        // Opens while the destructor waits.
        opener = std::thread([g = gate] {
            std::this_thread::sleep_for(50ms);
            g->release();
        });
    }
    opener.join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(queuedRan);
}

// A job that outlasts the destructor's bound is left to end by itself and counted while
// it runs; it owns what it touches.
TEST_F(BoundedWorkerTest, AJobHungPastTheStopBoundLingersUntilItEnds) {
    const int before = OwnedThread::lingering();
    {
        BoundedWorker worker(50ms);
        worker.post([g = gate] { g->pass(); });
        ASSERT_TRUE(gate->awaitInside(1));
    }
    EXPECT_EQ(OwnedThread::lingering(), before + 1);
    gate->release();
    for (int i = 0; i < 1000 && OwnedThread::lingering() != before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(OwnedThread::lingering(), before);
}

}  // namespace
}  // namespace murmurly::testing
