/*
 * Appends an a{sv} dictionary, the form in which portal methods take their options, to a message
 * that is still being built.
 */
#include "linux/portal/portal_messages.h"

namespace murmurly::portal {

// An empty list still appends an empty dictionary. False means that the message is incomplete: the
// caller must release it, not send it.
bool appendOptions(DBusMessageIter* args, const std::vector<Option>& options) {
    DBusMessageIter array;
    if (!dbus_message_iter_open_container(args, DBUS_TYPE_ARRAY, "{sv}", &array)) return false;
    bool ok = true;
    for (const auto& [name, value] : options) {
        DBusMessageIter entry, variant;
        ok = ok && dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        ok = ok && dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name);
        // The signature given to the variant, "s" or "u", must match the type appended inside it.
        if (const auto* text = std::get_if<std::string>(&value)) {
            const char* s = text->c_str();
            ok = ok && dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
            ok = ok && dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &s);
        } else {
            const dbus_uint32_t n = std::get<dbus_uint32_t>(value);
            ok = ok && dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "u", &variant);
            ok = ok && dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &n);
        }
        ok = ok && dbus_message_iter_close_container(&entry, &variant);
        ok = ok && dbus_message_iter_close_container(&array, &entry);
        if (!ok) break;
    }
    // The close stands before ok so that it runs even after a failed entry.
    return dbus_message_iter_close_container(args, &array) && ok;
}

}  // namespace murmurly::portal
