/*
 * Runs jobs on the Qt event loop by tying both queued calls and timers to one receiver object.
 * Destroying the queue destroys that receiver, which drops calls still queued for it and deletes
 * its child timers, so their jobs don't run.
 */
#include "app/qt_main_queue.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

namespace murmurly {

struct QtMainQueue::Impl {
    // Lives on the GUI thread; queued calls to it run there in the order posted.
    QObject receiver;
};

namespace {

class QtTimerHandle : public MainQueue::Timer {
public:
    explicit QtTimerHandle(QTimer* timer) : timer_(timer) {}
    ~QtTimerHandle() override = default;
    void cancel() override {
        if (timer_) {
            timer_->stop();
            timer_->deleteLater();
            timer_ = nullptr;
        }
    }

private:
    // Becomes null once the timer is deleted, so cancelling long after it fired, or twice, does
    // nothing.
    QPointer<QTimer> timer_;
};

}  // namespace

QtMainQueue::QtMainQueue() : impl_(std::make_unique<Impl>()) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(std::function<void()> job) {
    QMetaObject::invokeMethod(&impl_->receiver, [job = std::move(job)] { job(); }, Qt::QueuedConnection);
}

std::shared_ptr<MainQueue::Timer> QtMainQueue::startTimer(std::chrono::nanoseconds delay,
                                                          std::function<void()> job) {
    auto* timer = new QTimer(&impl_->receiver);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, job = std::move(job)] {
        timer->deleteLater();
        job();
    });
    // The cast rounds down: 1.9 ms becomes 1, and less than 1 ms becomes 0.
    timer->start(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    return std::make_shared<QtTimerHandle>(timer);
}

}  // namespace murmurly
