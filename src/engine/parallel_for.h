#pragma once
// A fixed set of worker threads that split a range of rows between them: the element-wise
// parts of the model (layer norms, GELU, softmax, im2col) beside OpenBLAS's own threads.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace murmurly::engine {

class ParallelFor {
public:
    // threads: how many share the work, the calling thread included (at least 1).
    explicit ParallelFor(int threads);
    ~ParallelFor();
    ParallelFor(const ParallelFor&) = delete;
    ParallelFor& operator=(const ParallelFor&) = delete;

    int threads() const { return int(workers_.size()) + 1; }
    // Calls body(begin, end) on disjoint parts of [0, count) and returns when all are done.
    // Small ranges run on the calling thread alone.
    void run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body);
    // As run, and tells body which part it has (0 .. threads() - 1), e.g. to pick its scratch.
    void runParts(std::size_t count, const std::function<void(std::size_t, std::size_t, std::size_t)>& body);

private:
    void work(std::size_t index);

    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::size_t, std::size_t, std::size_t)>* body_ = nullptr;
    std::size_t count_ = 0;
    // Workers spin briefly on the generation before they sleep: the decoder hands out many
    // small pieces of work one after the other, and waking a sleeping thread costs more than
    // most of them take.
    std::atomic<std::size_t> generation_{0};
    std::atomic<std::size_t> pending_{0};
    std::size_t sleepers_ = 0;
    bool stopping_ = false;
};

}  // namespace murmurly::engine
