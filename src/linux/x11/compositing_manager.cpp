/*
 * Asks the X server over Qt's own connection who owns the selection; nothing is cached, so a call
 * blocks for up to two round trips.
 */
#include "linux/x11/compositing_manager.h"

#include <xcb/xcb.h>

#include <QByteArray>
#include <QGuiApplication>

#include <cstdlib>

namespace murmurly {

bool compositingManagerRuns() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return true;
    xcb_connection_t* connection = x11->connection();
    const QByteArray name = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, name.size(), name.constData()), nullptr);
    if (!atom) return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
    const bool composited = owner && owner->owner != XCB_NONE;
    // Both replies belong to the caller; free() also accepts the null owner left by a failed
    // request.
    std::free(owner);
    std::free(atom);
    return composited;
}

}  // namespace murmurly
