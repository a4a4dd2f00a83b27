#pragma once
// The executor for calls that may hang (a service that accepts a connection and never
// answers): one worker thread, and each caller waits a bounded time for its answer. A job
// that holds the worker past a caller's bound (the caller's own call, or a posted job ahead
// of it) is left to finish on its thread while a fresh one takes the calls behind it, up to
// a fixed number of such threads; past that, calls queue behind the hung ones and time out.
// A hung service never piles threads up. Every thread is owned here and joined when the
// worker is destroyed (see ~BoundedWorker).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murmurly {

class BoundedWorker {
public:
    using Duration = std::chrono::steady_clock::duration;

    // stopWait: how long the destructor waits for a job still running; name: its threads'
    // (OwnedThread).
    explicit BoundedWorker(Duration stopWait = std::chrono::seconds(2), std::string name = "worker");
    // Drops the calls not started, then joins every thread; a thread still in a job after
    // stopWait (a call into a peer that never answers) is left to end by itself
    // (OwnedThread::join).
    ~BoundedWorker();
    BoundedWorker(const BoundedWorker&) = delete;
    BoundedWorker& operator=(const BoundedWorker&) = delete;

    // Runs fn on the worker and gives its result, or nothing when it has not finished
    // within limit. A late call runs on by itself (onLate, when given, is called then, to
    // cancel it, and the caller waits up to grace more for it to wind down); a call whose
    // caller gave up before it started is skipped.
    template <class T, class Fn>
    std::optional<T> run(Duration limit, Fn fn, std::function<void()> onLate = {}, Duration grace = {}) {
        auto result = std::make_shared<std::optional<T>>();
        auto ticket = submit([result, fn = std::move(fn)]() mutable { *result = fn(); });
        if (!wait(ticket, limit, onLate, grace)) return std::nullopt;
        return std::move(*result);
    }

    // Runs job on the worker after the calls queued before it; nobody waits for it. A posted
    // job that hangs is replaced like a late call once it keeps a caller waiting past its
    // limit. Jobs not started when the worker is destroyed never run.
    void post(std::function<void()> job);

private:
    struct Ticket;
    struct Shared;
    std::shared_ptr<Ticket> submit(std::function<void()> job);
    // True when the call finished within limit.
    bool wait(const std::shared_ptr<Ticket>& ticket, Duration limit, const std::function<void()>& onLate,
              Duration grace);

    std::shared_ptr<Shared> shared_;
    Duration stopWait_;
};

}  // namespace murmurly
