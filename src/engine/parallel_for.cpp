/*
 * Splits a range between the calling thread and waiting workers. runParts publishes one job under
 * lock_ by raising generation_, does part 0 itself and waits until pending_ falls to zero; each
 * worker takes every generation once. There is room for a single job, so calls must not overlap or
 * nest.
 */
#include "parallel_for.h"

#include <algorithm>
#include <chrono>

namespace murmurly::engine {

namespace {

constexpr auto kSpin = std::chrono::microseconds(50);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

ParallelFor::ParallelFor(int threads) {
    // Workers count from 1 because part 0 belongs to the caller.
    for (int i = 1; i < std::max(threads, 1); ++i) workers_.emplace_back([this, i] { work(std::size_t(i)); });
}

ParallelFor::~ParallelFor() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void ParallelFor::run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    runParts(count, [&](std::size_t, std::size_t begin, std::size_t end) { body(begin, end); });
}

void ParallelFor::runParts(std::size_t count,
                           const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
    const std::size_t parts = workers_.size() + 1;
    if (parts == 1 || count < 2 * parts) {
        if (count > 0) body(0, 0, count);
        return;
    }
    bool wake = false;
    {
        std::lock_guard guard(lock_);
        // Storing the address is enough, since runParts waits for the workers before body goes out
        // of scope.
        body_ = &body;
        count_ = count;
        pending_.store(workers_.size(), std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        wake = sleepers_ > 0;
    }
    if (wake) wake_.notify_all();
    body(0, 0, count / parts);
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (pending_.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < until) relax();
    if (pending_.load(std::memory_order_acquire) != 0) {
        std::unique_lock guard(lock_);
        done_.wait(guard, [this] { return pending_.load(std::memory_order_acquire) == 0; });
    }
}

void ParallelFor::work(std::size_t index) {
    std::size_t seen = 0;
    for (;;) {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        while (generation_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until) relax();
        const std::function<void(std::size_t, std::size_t, std::size_t)>* body;
        std::size_t count;
        {
            std::unique_lock guard(lock_);
            if (generation_.load(std::memory_order_relaxed) == seen && !stopping_) {
                ++sleepers_;
                // The generation changes under this same lock, so a worker either sees the new job
                // before sleeping or is already counted in sleepers_ and gets woken.
                wake_.wait(guard, [&] { return stopping_ || generation_.load(std::memory_order_relaxed) != seen; });
                --sleepers_;
            }
            if (stopping_) return;
            seen = generation_.load(std::memory_order_relaxed);
            body = body_;
            count = count_;
        }
        const std::size_t parts = workers_.size() + 1;
        // Parts meet without gaps even when count does not divide: 10 rows in 4 parts give 0-2,
        // 2-5, 5-7 and 7-10, ends excluded.
        const std::size_t begin = count * index / parts;
        const std::size_t end = count * (index + 1) / parts;
        if (begin < end) (*body)(index, begin, end);
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // Taking the lock keeps the notification from falling between the caller's check of
            // pending_ and its sleep.
            std::lock_guard guard(lock_);
            done_.notify_one();
        }
    }
}

}  // namespace murmurly::engine
