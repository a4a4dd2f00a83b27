#include "app/quit_on_display_loss.h"

#include <glib.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QGuiApplication>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "linux/x11/x11_connection.h"

namespace murmurly {

struct QuitOnDisplayLoss::Source {
    GSource base;  // first: GLib hands out this struct as a GSource
    xcb_connection_t* connection;
    QuitOnDisplayLoss* owner;
};

namespace {

using Source = QuitOnDisplayLoss::Source;

// Ready for as long as the connection is broken. xcb marks it before Qt's reader thread
// wakes the loop, so this source is checked first in that pass; a server that goes away
// after this check, while that pass dispatches the other sources, meets Qt's exit instead
// (the exit handler below ends the process cleanly then).
gboolean connectionBroken(GSource* source) {
    return xcb_connection_has_error(reinterpret_cast<Source*>(source)->connection) != 0;
}

gboolean prepare(GSource* source, gint*) { return connectionBroken(source); }

// The instance whose connection the exit handler looks at.
std::atomic<QuitOnDisplayLoss*> armed{nullptr};

// Registered once per process, by the first instance.
std::once_flag exitHandlerRegistered;

}  // namespace

QuitOnDisplayLoss::QuitOnDisplayLoss(std::function<void()> quit, std::function<void()> discard)
    : quit_(std::move(quit)), discard_(std::move(discard)) {
    // In place of Xlib's I/O error handler (or the one Qt's xcb platform installed, which
    // ends in exit() too): our own connections fail when the server goes, and so does Qt's
    // Xlib side of its connection.
    x11connection::installHandler();
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    x11connection::survive(x11->display());
    connection_ = x11->connection();
    armed.store(this);
    // Registered once the startup is over, so that it runs before the destructors of the
    // static objects it made (the preferences, for one, which threads still read).
    QMetaObject::invokeMethod(
        qGuiApp, [] { std::call_once(exitHandlerRegistered, [] { std::atexit(&QuitOnDisplayLoss::atExit); }); },
        Qt::QueuedConnection);

    auto* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || !dispatcher->inherits("QEventDispatcherGlib")) return;
    static GSourceFuncs funcs = {
        prepare,
        connectionBroken,
        [](GSource* source, GSourceFunc, gpointer) -> gboolean {
            auto* self = reinterpret_cast<Source*>(source)->owner;
            if (self->losses_++ == 0) {
                std::fprintf(stderr, "murmurly: the X display went away; quitting\n");
                self->quit_();
            } else {
                // Still in the loop: the quit did not end it (a window refused to close).
                // This source stays ready, so end the loop rather than spin.
                QCoreApplication::exit(0);
            }
            return G_SOURCE_CONTINUE;
        },
        nullptr, nullptr, nullptr};
    source_ = reinterpret_cast<Source*>(g_source_new(&funcs, sizeof(Source)));
    source_->connection = x11->connection();
    source_->owner = this;
    // Above every source Qt attaches (the xcb events at the default priority among them).
    g_source_set_priority(&source_->base, G_PRIORITY_HIGH);
    GMainContext* context = g_main_context_ref_thread_default();  // the one Qt's loop iterates
    g_source_attach(&source_->base, context);
    g_main_context_unref(context);
}

QuitOnDisplayLoss::~QuitOnDisplayLoss() {
    armed.store(nullptr);
    if (!source_) return;
    g_source_destroy(&source_->base);
    g_source_unref(&source_->base);
}

void QuitOnDisplayLoss::atExit() noexcept {
    QuitOnDisplayLoss* self = armed.load();
    if (self && xcb_connection_has_error(self->connection_) != 0) self->endAfterLoss();
}

void QuitOnDisplayLoss::endAfterLoss() noexcept {
    // The clean-up itself called exit(), which runs the handlers again: it has done what it could.
    static thread_local bool endingHere = false;
    if (endingHere) ::_exit(0);
    // A second thread that calls exit() meanwhile waits here until the process ends.
    static std::mutex ending;
    ending.lock();
    endingHere = true;
    static const char message[] = "murmurly: the X display went away; quitting\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, message, sizeof message - 1);
    try {
        if (discard_) discard_();
    } catch (...) {
    }
    ::_exit(0);
}

}  // namespace murmurly
