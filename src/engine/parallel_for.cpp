#include "parallel_for.h"

#include <algorithm>

namespace murmurly::engine {

ParallelFor::ParallelFor(int threads) {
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
    {
        std::lock_guard guard(lock_);
        body_ = &body;
        count_ = count;
        pending_ = workers_.size();
        ++generation_;
    }
    wake_.notify_all();
    body(0, 0, count / parts);
    std::unique_lock guard(lock_);
    done_.wait(guard, [this] { return pending_ == 0; });
    body_ = nullptr;
}

void ParallelFor::work(std::size_t index) {
    std::size_t seen = 0;
    for (;;) {
        const std::function<void(std::size_t, std::size_t, std::size_t)>* body;
        std::size_t count;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            body = body_;
            count = count_;
        }
        const std::size_t parts = workers_.size() + 1;
        const std::size_t begin = count * index / parts;
        const std::size_t end = count * (index + 1) / parts;
        if (begin < end) (*body)(index, begin, end);
        {
            std::lock_guard guard(lock_);
            if (--pending_ == 0) done_.notify_one();
        }
    }
}

}  // namespace murmurly::engine
