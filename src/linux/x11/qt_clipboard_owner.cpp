#include "linux/x11/qt_clipboard_owner.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace murmurly {
namespace {

xcb_connection_t* qtConnection() {
    auto* app = qGuiApp;
    if (!app) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t internedAtom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// A notice with the server's time now, for Qt to read: an empty append to a property of
// our own on the root window, which changes nothing of the property's value.
void refreshQtTime(xcb_connection_t* c) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_atom_t property = internedAtom(c, "_MURMURLY_CLIPBOARD_TIME");
    if (!screen || property == XCB_ATOM_NONE) return;
    xcb_change_property(c, XCB_PROP_MODE_APPEND, screen->root, property, XCB_ATOM_INTEGER, 32, 0, nullptr);
    xcb_flush(c);
    // Qt reads it on its own thread and handles it here, on the GUI thread.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
}

}  // namespace

bool qtOwnsXClipboard() {
    xcb_connection_t* c = qtConnection();
    if (!c) return true;
    // Asked once: the process has the one connection of Qt's.
    static const xcb_atom_t clipboard = internedAtom(c, "CLIPBOARD");
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
    if (!reply) return false;
    const xcb_window_t owner = reply->owner;
    std::free(reply);
    // Every window a client makes carries its connection's resource base.
    const xcb_setup_t* setup = xcb_get_setup(c);
    return owner != XCB_NONE && (owner & ~setup->resource_id_mask) == setup->resource_id_base;
}

bool setQtClipboard(const std::function<QMimeData*()>& make) {
    QGuiApplication::clipboard()->setMimeData(make(), QClipboard::Clipboard);
    if (qtOwnsXClipboard()) return true;
    xcb_connection_t* c = qtConnection();
    if (!c) return false;
    refreshQtTime(c);
    QGuiApplication::clipboard()->setMimeData(make(), QClipboard::Clipboard);
    return qtOwnsXClipboard();
}

}  // namespace murmurly
