#include "system/bounded_worker.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace murmurly {

struct BoundedWorker::Ticket {
    std::function<void()> job;
    bool done = false;
    bool abandoned = false;  // the caller stopped waiting before the job started
};

struct BoundedWorker::Shared {
    std::mutex mutex;
    std::condition_variable wake;      // the worker: a job was queued, or stop
    std::condition_variable finished;  // the callers: a job finished
    std::deque<std::shared_ptr<Ticket>> queue;
    bool running = false;  // a worker thread exists
    bool busy = false;     // it runs a job now
    bool stopping = false;
    // The worker that takes queued jobs; one whose caller gave up on its job is replaced
    // (it ends once that job returns), at most kMostReplaced at a time: a service that
    // hangs for good costs a bounded number of threads, and calls behind a slow one are
    // not held up by it.
    static constexpr int kMostReplaced = 2;
    uint64_t generation = 0;
    std::shared_ptr<Ticket> running_;  // the active worker's job, if any
    int replaced = 0;                  // replaced workers still in a job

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
            busy = true;
            running_ = ticket;
            lock.unlock();
            ticket->job();
            ticket->job = nullptr;  // whatever it captured goes here, on the worker
            lock.lock();
            ticket->done = true;
            finished.notify_all();
            if (mine != generation) {  // replaced while in the job
                --replaced;
                return;
            }
            busy = false;
            running_.reset();
        }
    }

    // Lock held. Starts a worker thread as the active one.
    bool startWorker(const std::shared_ptr<Shared>& self) {
        try {
            std::thread([self, mine = generation] { self->run(mine); }).detach();
            running = true;
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }
};

BoundedWorker::BoundedWorker() : shared_(std::make_shared<Shared>()) {}

BoundedWorker::~BoundedWorker() {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->queue.clear();
    shared_->wake.notify_all();
}

std::shared_ptr<BoundedWorker::Ticket> BoundedWorker::submit(std::function<void()> job) {
    auto ticket = std::make_shared<Ticket>();
    ticket->job = std::move(job);
    std::lock_guard lock(shared_->mutex);
    // The thread owns its share of the state, so it may outlive this object while a hung
    // call keeps it.
    if (!shared_->running && !shared_->startWorker(shared_)) {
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
    // Still queued: never run it. Already running: let it be cancelled and wind down, and
    // let a fresh worker take the calls behind it.
    ticket->abandoned = true;
    if (shared_->running_ == ticket && shared_->replaced < Shared::kMostReplaced && !shared_->stopping) {
        ++shared_->generation;
        ++shared_->replaced;
        shared_->busy = false;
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

int BoundedWorker::backlog() const {
    std::lock_guard lock(shared_->mutex);
    return static_cast<int>(shared_->queue.size()) + (shared_->busy ? 1 : 0);
}

}  // namespace murmurly
