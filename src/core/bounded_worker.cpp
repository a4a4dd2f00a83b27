#include "core/bounded_worker.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/owned_thread.h"

namespace murmurly {

struct BoundedWorker::Ticket {
    std::function<void()> job;
    bool done = false;
    bool abandoned = false;  // the caller stopped waiting before the job started
    std::chrono::steady_clock::time_point started;
};

struct BoundedWorker::Shared {
    std::string name;  // of every thread
    std::mutex mutex;
    std::condition_variable wake;      // the worker: a job was queued, or stop
    std::condition_variable finished;  // the callers: a job finished
    std::deque<std::shared_ptr<Ticket>> queue;
    bool running = false;  // an active worker thread exists
    bool stopping = false;
    // The worker that takes queued jobs; one whose job held a caller past its bound is
    // replaced (it ends once that job returns), at most kMostReplaced at a time: a service
    // that hangs for good costs a bounded number of threads, and calls behind a slow one
    // are not held up by it.
    static constexpr int kMostReplaced = 2;
    uint64_t generation = 0;
    std::shared_ptr<Ticket> running_;  // the active worker's job, if any
    int replaced = 0;                  // replaced workers still in a job
    // Every thread started and not yet joined; the ended ones are joined as new ones start.
    std::vector<OwnedThread> threads;

    void run(uint64_t mine) {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || mine != generation || !queue.empty(); });
            if (stopping || mine != generation) {
                if (mine == generation) running = false;
                return;
            }
            auto ticket = std::move(queue.front());
            queue.pop_front();
            if (ticket->abandoned) continue;
            ticket->started = std::chrono::steady_clock::now();
            running_ = ticket;
            auto job = std::move(ticket->job);
            lock.unlock();
            job();
            job = nullptr;  // whatever it captured goes here, on the worker
            lock.lock();
            ticket->done = true;
            finished.notify_all();
            if (mine != generation) {  // replaced while in the job
                --replaced;
                return;
            }
            running_.reset();
        }
    }

    // Lock held. Starts a worker thread as the active one; the thread shares this state,
    // so it may outlive the BoundedWorker while a hung call keeps it.
    bool startWorker(const std::shared_ptr<Shared>& self) {
        std::erase_if(threads, [](OwnedThread& t) {
            if (!t.finished()) return false;
            t.join();
            return true;
        });
        try {
            threads.emplace_back(name, [self, mine = generation] { self->run(mine); });
            running = true;
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }
};

BoundedWorker::BoundedWorker(Duration stopWait, std::string name)
    : shared_(std::make_shared<Shared>()), stopWait_(stopWait) {
    shared_->name = std::move(name);
}

BoundedWorker::~BoundedWorker() {
    std::vector<OwnedThread> threads;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->queue.clear();
        shared_->wake.notify_all();
        threads = std::move(shared_->threads);
    }
    const auto deadline = std::chrono::steady_clock::now() + stopWait_;
    for (OwnedThread& thread : threads) {
        const auto left = deadline - std::chrono::steady_clock::now();
        thread.join(left > Duration::zero() ? left : Duration::zero());
    }
}

std::shared_ptr<BoundedWorker::Ticket> BoundedWorker::submit(std::function<void()> job) {
    auto ticket = std::make_shared<Ticket>();
    ticket->job = std::move(job);
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping || (!shared_->running && !shared_->startWorker(shared_))) {
        ticket->abandoned = true;  // no thread to run it on: the call is late at once
        return ticket;
    }
    shared_->queue.push_back(ticket);
    shared_->wake.notify_one();
    return ticket;
}

bool BoundedWorker::wait(const std::shared_ptr<Ticket>& ticket, Duration limit, const std::function<void()>& onLate,
                         Duration grace) {
    std::unique_lock lock(shared_->mutex);
    if (ticket->abandoned) return false;
    if (shared_->finished.wait_for(lock, limit, [&] { return ticket->done; })) return true;
    // Still queued: never run it. Let a fresh worker take the calls behind the job that
    // held this one up: this call itself, or one that has run for as long as it waited.
    ticket->abandoned = true;
    const auto& active = shared_->running_;
    const bool hung = active && (active == ticket || std::chrono::steady_clock::now() - active->started >= limit);
    if (hung && shared_->replaced < Shared::kMostReplaced && !shared_->stopping) {
        ++shared_->generation;
        ++shared_->replaced;
        shared_->running_.reset();
        shared_->running = false;
        shared_->wake.notify_all();
        shared_->startWorker(shared_);
    }
    if (onLate) {
        lock.unlock();
        onLate();
        lock.lock();
        if (grace > Duration::zero()) shared_->finished.wait_for(lock, grace, [&] { return ticket->done; });
    }
    return false;
}

void BoundedWorker::post(std::function<void()> job) { submit(std::move(job)); }

}  // namespace murmurly
