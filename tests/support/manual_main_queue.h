#pragma once
// A MainQueue for tests: the test thread is the main thread and runs the jobs when it
// says so; timers follow a virtual clock that only advance() moves.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/main_queue.h"

namespace murmurly::testing {

class ManualMainQueue : public MainQueue {
public:
    using Clock = std::chrono::nanoseconds;  // virtual time since the queue was made

    ~ManualMainQueue() override {
        // Jobs may own objects whose destructors cancel timers here: take them out first.
        std::deque<std::function<void()>> jobs;
        std::map<Key, std::function<void()>> timers;
        {
            std::lock_guard g(state_->m);
            jobs.swap(state_->jobs);
            timers.swap(state_->timers);
        }
    }

    void post(std::function<void()> job) override {
        {
            std::lock_guard g(state_->m);
            state_->jobs.push_back(std::move(job));
        }
        state_->posted.notify_all();
    }

    std::shared_ptr<Timer> startTimer(std::chrono::nanoseconds delay, std::function<void()> job) override {
        std::lock_guard g(state_->m);
        const Key key{state_->now + delay, state_->nextSequence++};
        state_->timers.emplace(key, std::move(job));
        return std::make_shared<ManualTimer>(state_, key);
    }

    // Runs the posted jobs, including those they post, until none is left. Returns how
    // many ran.
    int drain() {
        int ran = 0;
        while (auto job = takeJob()) {
            job();
            ++ran;
        }
        return ran;
    }

    // Drains, and waits for jobs posted from other threads, until done() holds (main
    // thread work only happens here). False when it did not hold within the time limit.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            drain();
            if (done()) return true;
            std::unique_lock g(state_->m);
            if (state_->jobs.empty() &&
                !state_->posted.wait_until(g, deadline, [&] { return !state_->jobs.empty(); })) {
                g.unlock();
                drain();
                return done();
            }
        }
    }

    // Moves the virtual clock forward, firing each timer that falls due at its own time
    // (and draining the posted jobs after each), in order of due time, then of start.
    void advance(std::chrono::nanoseconds by) {
        const Clock target = now() + by;
        drain();
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard g(state_->m);
                auto first = state_->timers.begin();
                if (first == state_->timers.end() || first->first.due > target) break;
                state_->now = first->first.due;
                job = std::move(first->second);
                state_->timers.erase(first);
            }
            job();
            drain();
        }
        {
            std::lock_guard g(state_->m);
            state_->now = target;
        }
        drain();
    }

    Clock now() const {
        std::lock_guard g(state_->m);
        return state_->now;
    }
    size_t pendingTimers() const {
        std::lock_guard g(state_->m);
        return state_->timers.size();
    }
    size_t pendingJobs() const {
        std::lock_guard g(state_->m);
        return state_->jobs.size();
    }
    // Nothing scheduled at all: no job, no timer.
    bool isIdle() const { return pendingTimers() == 0 && pendingJobs() == 0; }

private:
    struct Key {
        Clock due;
        uint64_t sequence;
        bool operator<(const Key& other) const {
            return due != other.due ? due < other.due : sequence < other.sequence;
        }
    };
    struct State {
        mutable std::mutex m;
        std::condition_variable posted;
        std::deque<std::function<void()>> jobs;
        std::map<Key, std::function<void()>> timers;
        Clock now{0};
        uint64_t nextSequence = 0;
    };
    // Cancelling drops the job at once (and with it whatever it holds).
    class ManualTimer : public Timer {
    public:
        ManualTimer(std::weak_ptr<State> state, Key key) : state_(std::move(state)), key_(key) {}
        void cancel() override {
            auto state = state_.lock();
            if (!state) return;
            std::function<void()> dropped;
            {
                std::lock_guard g(state->m);
                auto it = state->timers.find(key_);
                if (it == state->timers.end()) return;
                dropped = std::move(it->second);
                state->timers.erase(it);
            }
        }

    private:
        std::weak_ptr<State> state_;
        Key key_;
    };

    std::function<void()> takeJob() {
        std::lock_guard g(state_->m);
        if (state_->jobs.empty()) return nullptr;
        auto job = std::move(state_->jobs.front());
        state_->jobs.pop_front();
        return job;
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace murmurly::testing
