#pragma once
// Waiting, generously, for a condition that another thread or process makes true.
#include <chrono>
#include <thread>

namespace murmurly::testing {

// Whether condition came true within limit (asked every 2 ms).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace murmurly::testing
