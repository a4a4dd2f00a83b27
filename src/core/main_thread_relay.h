#pragma once
// How the controller's parts hand work back to the main thread, and run blocking work off it.
#include <functional>

namespace murmurly {

// Runs a job on the main thread, unless the controller it belongs to has gone or ended by
// then. Callable from any thread. A part that owns the job may capture itself: the job runs
// only while the controller, and so the part, is there.
using MainThreadRelay = std::function<void(std::function<void()>)>;

// Runs a job that may block for a while off the main thread; unset, jobs run at once on the
// calling thread.
using BackgroundRunner = std::function<void(std::function<void()>)>;

inline void runInBackground(const BackgroundRunner& background, std::function<void()> job) {
    if (background) {
        background(std::move(job));
    } else {
        job();
    }
}

}  // namespace murmurly
