/*
 * Passes work to the application object's thread through its event queue, with a promise telling
 * the waiting caller that it ran.
 */
#include "linux/x11/gui_thread.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <QThread>

#include <future>
#include <memory>

namespace murmurly {

bool hasGuiApplication() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr; }

bool runOnGuiThread(std::function<void()> job, std::chrono::milliseconds wait) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return false;
    // Queuing from this thread and then waiting would block the very thread that must run the job.
    if (QThread::currentThread() == app->thread()) {
        job();
        return true;
    }
    // Shared because a late job still sets it after this call has timed out and returned.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    QMetaObject::invokeMethod(
        app,
        [job = std::move(job), done] {
            job();
            done->set_value();
        },
        Qt::QueuedConnection);
    return finished.wait_for(wait) == std::future_status::ready;
}

}  // namespace murmurly
