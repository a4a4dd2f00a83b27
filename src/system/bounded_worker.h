#pragma once
// One worker thread for calls that may hang (a service that accepts a connection and
// never answers): each caller waits a bounded time for its answer. A call its caller gave
// up on is left to finish on its thread while a fresh one takes the calls behind it, up
// to a fixed number of such threads; past that, calls queue behind the hung ones and time
// out. A hung service never piles threads up.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace murmurly {

class BoundedWorker {
public:
    using Duration = std::chrono::steady_clock::duration;

    BoundedWorker();
    // Lets the worker go: it ends once the call it runs (if any) returns.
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

    // Runs job on the worker after the calls queued before it; nobody waits for it.
    void post(std::function<void()> job);

    // Calls started and not yet returned, plus those queued (for tests and benchmarks).
    int backlog() const;

private:
    struct Ticket;
    struct Shared;
    std::shared_ptr<Ticket> submit(std::function<void()> job);
    // True when the call finished within limit.
    bool wait(const std::shared_ptr<Ticket>& ticket, Duration limit, const std::function<void()>& onLate,
              Duration grace);

    std::shared_ptr<Shared> shared_;
};

}  // namespace murmurly
