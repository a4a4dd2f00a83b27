#include "app/quit_on_display_loss.h"

#include <glib.h>
#include <xcb/xcb.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdio>

#include "system/x11_connection.h"

namespace murmurly {

struct QuitOnDisplayLoss::Source {
    GSource base;  // first: GLib hands out this struct as a GSource
    xcb_connection_t* connection;
    QuitOnDisplayLoss* owner;
};

namespace {

using Source = QuitOnDisplayLoss::Source;

// Ready for as long as the connection is broken. xcb marks it before Qt's reader thread
// wakes the loop, so this source is checked first in that pass; only a server that goes away
// between this check and Qt's own in one pass of the loop (microseconds) still meets Qt's exit.
gboolean connectionBroken(GSource* source) {
    return xcb_connection_has_error(reinterpret_cast<Source*>(source)->connection) != 0;
}

gboolean prepare(GSource* source, gint*) { return connectionBroken(source); }

}  // namespace

QuitOnDisplayLoss::QuitOnDisplayLoss(std::function<void()> quit) : quit_(std::move(quit)) {
    // In place of Xlib's I/O error handler (or the one Qt's xcb platform installed, which
    // ends in exit() too): our own connections fail when the server goes, and so does Qt's
    // Xlib side of its connection.
    x11connection::installHandler();
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    x11connection::survive(x11->display());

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
    if (!source_) return;
    g_source_destroy(&source_->base);
    g_source_unref(&source_->base);
}

}  // namespace murmurly
