#include "core/owned_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "core/bounded_worker.h"

namespace murmurly::testing {
namespace {

using namespace std::chrono_literals;

// Holds a thread's body until it opens; shared, so a body left running has it still.
struct Latch {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool entered = false;

    void pass() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool awaitEntered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return entered; });
    }
};

std::string currentThreadName() {
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

bool eventuallyRunning(int n) {
    for (int i = 0; i < 1000 && OwnedThread::running() != n; ++i) std::this_thread::sleep_for(10ms);
    return OwnedThread::running() == n;
}

// A thread is counted from its start until its body returns, whether its owner joins it or
// lets it go past a bound; joining again, or joining nothing, does nothing.
TEST(OwnedThread, CountsEveryThreadUntilItsBodyReturns) {
    struct Case {
        const char* name;
        bool letGo;  // the owner's bound passes before the body returns
    };
    for (const Case c : {Case{"joined", false}, Case{"let go past its bound", true}}) {
        SCOPED_TRACE(c.name);
        const int running = OwnedThread::running();
        const int lingering = OwnedThread::lingering();
        auto latch = std::make_shared<Latch>();
        {
            OwnedThread thread([latch] { latch->pass(); });
            ASSERT_TRUE(latch->awaitEntered());
            EXPECT_EQ(OwnedThread::running(), running + 1);
            if (c.letGo) {
                EXPECT_FALSE(thread.join(20ms));
                EXPECT_EQ(OwnedThread::running(), running + 1) << "a thread let go still runs";
                EXPECT_EQ(OwnedThread::lingering(), lingering + 1);
                latch->release();
            } else {
                latch->release();
                thread.join();
                EXPECT_EQ(OwnedThread::running(), running);
            }
            thread.join();  // nothing left to join
        }
        EXPECT_TRUE(eventuallyRunning(running));
        EXPECT_EQ(OwnedThread::lingering(), lingering);
        OwnedThread none;
        none.join();
    }
}

// The name a debugger shows; the system keeps 15 bytes and refuses a longer name whole.
TEST(OwnedThread, NamesItsThreadForDebuggers) {
    struct Case {
        std::string given;
        std::string shown;
    };
    const std::string inherited = currentThreadName();
    for (const Case& c : {Case{"coordinator", "coordinator"}, Case{"an owner's long thread name", "an owner's long"},
                          Case{"", inherited}}) {
        SCOPED_TRACE(c.given);
        std::string seen;
        OwnedThread(c.given, [&] { seen = currentThreadName(); }).join();
        EXPECT_EQ(seen, c.shown);
    }
    BoundedWorker worker(1s, "keyring");
    EXPECT_EQ(worker.run<std::string>(10s, [] { return currentThreadName(); }), "keyring");
}

}  // namespace
}  // namespace murmurly::testing
