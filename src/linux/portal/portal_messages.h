#pragma once
// What every call to the desktop portal shares: its bus name and object, the interfaces of
// its requests and sessions, and the options dictionary (a{sv}) each call ends with.
#include <dbus/dbus.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace murmurly::portal {

inline constexpr char service[] = "org.freedesktop.portal.Desktop";
inline constexpr char path[] = "/org/freedesktop/portal/desktop";
inline constexpr char requestInterface[] = "org.freedesktop.portal.Request";
inline constexpr char sessionInterface[] = "org.freedesktop.portal.Session";

// One option: a string or an unsigned 32-bit number.
using Option = std::pair<const char*, std::variant<std::string, dbus_uint32_t>>;

// Appends the options as the portal's a{sv}; false when libdbus runs out of memory.
bool appendOptions(DBusMessageIter* args, const std::vector<Option>& options);

}  // namespace murmurly::portal
