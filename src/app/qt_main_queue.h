#pragma once
// The main queue over the Qt event loop: posted jobs run in order on the GUI thread,
// timers are single-shot QTimers that cancel at once.
#include <memory>

#include "core/main_queue.h"

namespace murmurly {

class QtMainQueue : public MainQueue {
public:
    // Must be created on the GUI thread, after the QApplication.
    QtMainQueue();
    ~QtMainQueue() override;

    void post(std::function<void()> job) override;
    std::shared_ptr<Timer> startTimer(std::chrono::nanoseconds delay, std::function<void()> job) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
