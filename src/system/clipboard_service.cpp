#include "system/clipboard_service.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QThread>

#include <chrono>
#include <future>
#include <memory>

namespace murmurly {
namespace {

// How long a caller off the GUI thread waits for the GUI thread to take the text. Bounded,
// so that a GUI thread that is itself waiting for the caller (at shutdown) cannot deadlock.
constexpr auto guiWait = std::chrono::seconds(2);

void setClipboard(const QString& text) {
    // A fresh object with the text alone: every earlier format of the clipboard goes.
    auto* data = new QMimeData;
    data->setText(text);
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

}  // namespace

struct ClipboardService::Impl {};

ClipboardService::ClipboardService() : impl_(std::make_unique<Impl>()) {}

ClipboardService::~ClipboardService() = default;

void ClipboardService::write(const std::string& text) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return;  // no GUI, no clipboard
    QString value = QString::fromStdString(text);
    if (QThread::currentThread() == app->thread()) {
        setClipboard(value);
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    QMetaObject::invokeMethod(
        app,
        [value, done] {
            setClipboard(value);
            done->set_value();
        },
        Qt::QueuedConnection);
    finished.wait_for(guiWait);
}

}  // namespace murmurly
