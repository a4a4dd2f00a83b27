#include "linux/evdev/descriptor_watcher.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

namespace murmurly {

namespace {

class QtDescriptorWatch : public DescriptorWatch {
public:
    QtDescriptorWatch(int fd, std::function<void()> onReadable)
        : notifier_(new QSocketNotifier(fd, QSocketNotifier::Read)) {
        QObject::connect(notifier_, &QSocketNotifier::activated, notifier_,
                         [callback = std::move(onReadable)] { callback(); });
    }
    ~QtDescriptorWatch() override {
        if (!notifier_) return;
        // The handle may go away inside the notifier's own signal: disable it now, free it later.
        QObject::disconnect(notifier_, nullptr, nullptr, nullptr);
        if (!QCoreApplication::instance()) {  // the loop is gone: nothing can be inside the signal
            delete notifier_;
            return;
        }
        notifier_->setEnabled(false);
        notifier_->deleteLater();
    }
    bool isValid() const { return notifier_ && notifier_->isValid() && notifier_->isEnabled(); }

private:
    QPointer<QSocketNotifier> notifier_;
};

}  // namespace

std::unique_ptr<DescriptorWatch> QtDescriptorWatcher::watch(int fd, std::function<void()> onReadable) {
    // A notifier needs a running Qt event dispatcher on this thread.
    if (fd < 0 || !QCoreApplication::instance() || !QAbstractEventDispatcher::instance(QThread::currentThread()))
        return nullptr;
    auto handle = std::make_unique<QtDescriptorWatch>(fd, std::move(onReadable));
    if (!handle->isValid()) return nullptr;
    return handle;
}

}  // namespace murmurly
