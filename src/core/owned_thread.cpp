/*
 * Runs a function on a thread of its own and lets the owner wait for it, either without limit or
 * for a bounded time. Thread and owner share a State, whose mutex guards both flags, and either
 * side may drop it first. Two process-wide counters follow the threads, and exitProcess() reads
 * one of them to choose how to end.
 */
#include "core/owned_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <pthread.h>

namespace murmurly {
namespace {
std::atomic<int> runningThreads{0};
std::atomic<int> lingeringThreads{0};

// Linux keeps 15 bytes of a thread's name and refuses a longer one.
void nameThisThread(const std::string& name) {
    if (name.empty()) return;
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
}  // namespace

struct OwnedThread::State {
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    bool lingers = false;  // let go by its owner before it ended
};

OwnedThread::OwnedThread(std::function<void()> body) : OwnedThread(std::string(), std::move(body)) {}

OwnedThread::OwnedThread(std::string name, std::function<void()> body) : state_(std::make_shared<State>()) {
    // Counted before the start, so a body that returns at once cannot lower the counter first; the
    // catch takes it back if no thread came up.
    ++runningThreads;
    try {
        thread_ = std::thread([state = state_, name = std::move(name), body = std::move(body)]() mutable {
            nameThisThread(name);
            body();
            body = nullptr;  // what it captured goes here, on this thread
            std::lock_guard lock(state->mutex);
            state->finished = true;
            // The flag is set under this same mutex, so a raised lingering count is lowered
            // exactly once.
            if (state->lingers) --lingeringThreads;
            --runningThreads;
            state->ended.notify_all();
        });
    } catch (...) {
        --runningThreads;
        throw;
    }
}

OwnedThread::~OwnedThread() {
    if (thread_.joinable()) join();
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
        // Assigning over a joinable std::thread would terminate the process.
        if (thread_.joinable()) join();
        state_ = std::move(other.state_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

bool OwnedThread::finished() const {
    // A default-constructed or moved-from object has no state and counts as finished.
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

void OwnedThread::join() {
    if (!thread_.joinable()) return;
    // A thread cannot join itself; the bounded overload detaches it instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
        join(Duration::zero());
        return;
    }
    thread_.join();
}

bool OwnedThread::join(Duration bound) {
    if (!thread_.joinable()) return true;
    const bool self = thread_.get_id() == std::this_thread::get_id();
    {
        std::unique_lock lock(state_->mutex);
        // On the thread itself the wait is skipped, and the call detaches and answers true.
        if (self || !state_->ended.wait_for(lock, bound, [&] { return state_->finished; })) {
            // The thread owns its state and its body's captures, so it may run on alone.
            if (!state_->finished && !self) {
                state_->lingers = true;
                ++lingeringThreads;
                std::cerr << "murmurly: a thread waiting on an unresponsive service is left to end by itself"
                          << std::endl;
            }
            thread_.detach();
            return self;
        }
    }
    thread_.join();
    return true;
}

int OwnedThread::running() { return runningThreads.load(); }

int OwnedThread::lingering() { return lingeringThreads.load(); }

void OwnedThread::exitProcess(int status) {
    if (lingering() == 0) std::exit(status);
    // _Exit writes out no buffers, so they are flushed first.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace murmurly
