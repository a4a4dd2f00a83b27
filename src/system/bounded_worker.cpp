#include "system/bounded_worker.h"

#include <condition_variable>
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

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping) {
                running = false;
                return;
            }
            auto ticket = std::move(queue.front());
            queue.pop_front();
            if (ticket->abandoned) continue;
            busy = true;
            lock.unlock();
            ticket->job();
            ticket->job = nullptr;  // whatever it captured goes here, on the worker
            lock.lock();
            busy = false;
            ticket->done = true;
            finished.notify_all();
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
    if (!shared_->running) {
        try {
            // The thread owns its share of the state, so it may outlive this object while
            // a hung call keeps it.
            std::thread([shared = shared_] { shared->run(); }).detach();
            shared_->running = true;
        } catch (const std::system_error&) {
            ticket->abandoned = true;  // no thread to run it on: the call is late at once
            return ticket;
        }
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
    // Still queued: never run it. Already running: let it be cancelled and wind down.
    ticket->abandoned = true;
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
