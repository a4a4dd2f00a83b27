#pragma once
// The main thread's scheduler as the platform-free code sees it. The app implements
// it over the Qt event loop; tests implement it with a virtual clock.
#include <chrono>
#include <functional>
#include <memory>

namespace murmurly {

class MainQueue {
public:
    // Ends a pending timer at once; its job then never runs.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void cancel() = 0;
    };

    virtual ~MainQueue() = default;

    // Runs job on the main thread after the work already scheduled. Callable from any
    // thread; jobs posted from one thread run in the order posted.
    virtual void post(std::function<void()> job) = 0;

    // Runs job on the main thread once delay has passed, unless cancelled first.
    // Main thread only.
    virtual std::shared_ptr<Timer> startTimer(std::chrono::nanoseconds delay, std::function<void()> job) = 0;
};

}  // namespace murmurly
