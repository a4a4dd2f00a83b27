#include "linux/dbus/glib_types.h"

#include <gio/gio.h>

#include <initializer_list>

namespace murmurly {

void prepareSharedGLibTypes() {
    // Classes too: their initialisation is where the threads met.
    for (GType type : {G_TYPE_DBUS_CONNECTION, G_TYPE_DBUS_PROXY, G_TYPE_CANCELLABLE, G_TYPE_TASK})
        g_type_class_unref(g_type_class_ref(type));
}

}  // namespace murmurly
