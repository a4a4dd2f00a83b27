/*
 * Finds the /dev/input event nodes that report a given key and hands them out as open descriptors,
 * either from one scan or as hot-plug changes. Both paths go through probe(), which opens a node,
 * asks libevdev for its key codes and leaves the descriptor open just when the key is there. Nodes
 * come from udev, or from the directory when udev yields none. The udev context lives as long as
 * the device object, the monitor from startHotplug() to stopHotplug(); without a monitor
 * readHotplug() returns empty lists. The free functions answer yes/no questions and keep nothing
 * open.
 */
#include "linux/evdev/keyboard_devices.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <dirent.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "linux/x11/x11_connection.h"

namespace murmurly {

namespace {

// One device node that may be a keyboard.
struct Candidate {
    std::string devnode;
};

bool startsWith(const char* text, const char* prefix) {
    return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Looks at the part after the last slash: "/dev/input/event3" passes, "/dev/input/mouse0" does
// not. A device without a node (null) fails.
bool isEventNode(const char* devnode) {
    if (!devnode) return false;
    const char* slash = std::strrchr(devnode, '/');
    return startsWith(slash ? slash + 1 : devnode, "event");
}

// udev marks keyboards (and key-only devices such as hotkey buttons) with ID_INPUT_KEY(BOARD).
// Without udev's database (a container, no udevd) nothing is marked: probe every node then.
bool mayBeKeyboard(udev_device* device) {
    const char* input = udev_device_get_property_value(device, "ID_INPUT");
    if (!input) return true;
    auto isOne = [&](const char* name) {
        const char* v = udev_device_get_property_value(device, name);
        return v && std::strcmp(v, "1") == 0;
    };
    return isOne("ID_INPUT_KEYBOARD") || isOne("ID_INPUT_KEY");
}

std::vector<Candidate> candidates(udev* context) {
    std::vector<Candidate> found;
    if (context) {
        if (udev_enumerate* e = udev_enumerate_new(context)) {
            udev_enumerate_add_match_subsystem(e, "input");
            udev_enumerate_add_match_sysname(e, "event*");
            udev_enumerate_scan_devices(e);
            udev_list_entry* entry;
            udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
                udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
                if (!device) continue;
                const char* node = udev_device_get_devnode(device);
                // node points into device, so the path is copied into the Candidate before the
                // unref.
                if (isEventNode(node) && mayBeKeyboard(device)) found.push_back({node});
                udev_device_unref(device);
            }
            udev_enumerate_unref(e);
        }
        // found is also empty when udev lists event nodes but marks none as a key device; the
        // directory then offers every node and probe() sorts them out.
        if (!found.empty()) return found;
    }
    // No udev, or it knows no input devices: look at the directory itself.
    if (DIR* dir = opendir("/dev/input")) {
        while (dirent* entry = readdir(dir))
            if (startsWith(entry->d_name, "event")) found.push_back({std::string("/dev/input/") + entry->d_name});
        closedir(dir);
    }
    // readdir() promises no order. The comparison is textual, so event10 comes before event2.
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.devnode < b.devnode; });
    return found;
}

enum class Probe { reportsKey, keyboardWithoutKey, notKeyboard, unreadable, unusable, gone };

// Opens and probes one node; on reportsKey *fd is the open descriptor, else it is closed.
Probe probe(const std::string& devnode, int keyCode, int* fd) {
    *fd = -1;
    // O_NONBLOCK lets a reader drain events without stalling; O_CLOEXEC keeps the descriptor out
    // of programs this process starts.
    int d = ::open(devnode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (d < 0) return (errno == EACCES || errno == EPERM) ? Probe::unreadable : Probe::gone;
    libevdev* device = nullptr;
    if (libevdev_new_from_fd(d, &device) < 0) {
        ::close(d);
        return Probe::unusable;
    }
    Probe result = Probe::notKeyboard;
    // A negative keyCode stands for no key: the result can then be keyboardWithoutKey or
    // notKeyboard, never reportsKey.
    if (keyCode >= 0 && libevdev_has_event_code(device, EV_KEY, static_cast<unsigned>(keyCode))) {
        result = Probe::reportsKey;
    } else {
        // A keyboard has keys of the main block (codes below 256); a mouse only has buttons.
        for (unsigned code = KEY_ESC; code < 256; ++code)
            if (libevdev_has_event_code(device, EV_KEY, code)) {
                result = Probe::keyboardWithoutKey;
                break;
            }
    }
    // Freeing the libevdev device does not close d, so the descriptor can be handed on or closed
    // separately below.
    libevdev_free(device);
    if (result == Probe::reportsKey)
        *fd = d;
    else
        ::close(d);
    return result;
}

// The caller owns the descriptors in the result. One keyboard with the key, one without it and a
// mouse, all readable, give one entry in keyboards and readableWithoutKey 1; the mouse is counted
// nowhere. A node that refuses to open cannot be probed, so it counts as unreadable on the
// strength of candidates() alone.
KeyboardScan scan(udev* context, int keyCode) {
    KeyboardScan result;
    for (auto& candidate : candidates(context)) {
        int fd = -1;
        switch (probe(candidate.devnode, keyCode, &fd)) {
            case Probe::reportsKey: result.keyboards.push_back({candidate.devnode, fd}); break;
            case Probe::keyboardWithoutKey: ++result.readableWithoutKey; break;
            case Probe::unreadable: ++result.unreadable; break;
            case Probe::unusable: ++result.unusable; break;
            case Probe::notKeyboard:
            case Probe::gone: break;
        }
    }
    return result;
}

// Clearing the list keeps a second call from closing descriptor numbers that may have been reused.
void closeAll(KeyboardScan& s) {
    for (auto& k : s.keyboards) ::close(k.fd);
    s.keyboards.clear();
}

}  // namespace

// context is null when udev_new() fails; scans then read the directory and startHotplug() returns
// -1.
struct UdevKeyboardDevices::Impl {
    udev* context = udev_new();
    udev_monitor* monitor = nullptr;

    ~Impl() {
        if (monitor) udev_monitor_unref(monitor);
        if (context) udev_unref(context);
    }
};

UdevKeyboardDevices::UdevKeyboardDevices() : impl_(std::make_unique<Impl>()) {}
UdevKeyboardDevices::~UdevKeyboardDevices() = default;

KeyboardScan UdevKeyboardDevices::openKeyboards(int keyCode) { return scan(impl_->context, keyCode); }

// The returned descriptor belongs to the monitor: the caller watches it but must not close it, and
// it ends with stopHotplug(). A second start replaces the monitor, so the earlier descriptor is no
// longer valid.
int UdevKeyboardDevices::startHotplug() {
    stopHotplug();
    if (!impl_->context) return -1;
    // The "udev" group announces devices after udev applied its rules (and access rights).
    impl_->monitor = udev_monitor_new_from_netlink(impl_->context, "udev");
    if (!impl_->monitor) return -1;
    // The filter is set before receiving starts, so that events of other subsystems are not
    // queued.
    if (udev_monitor_filter_add_match_subsystem_devtype(impl_->monitor, "input", nullptr) < 0 ||
        udev_monitor_enable_receiving(impl_->monitor) < 0) {
        stopHotplug();
        return -1;
    }
    return udev_monitor_get_fd(impl_->monitor);
}

KeyboardChanges UdevKeyboardDevices::readHotplug(int keyCode) {
    KeyboardChanges changes;
    if (!impl_->monitor) return changes;
    // The monitor's socket is non-blocking: this drains what is pending.
    while (udev_device* device = udev_monitor_receive_device(impl_->monitor)) {
        const char* action = udev_device_get_action(device);
        const char* node = udev_device_get_devnode(device);
        if (action && isEventNode(node)) {
            if (std::strcmp(action, "remove") == 0) {
                // Every removed event node is reported, keyboard or not, so the receiver must
                // expect ids it never opened. A node unplugged and replugged within one drain
                // appears in both lists, which do not record the order.
                changes.removed.push_back(node);
            } else if (std::strcmp(action, "add") == 0 && mayBeKeyboard(device)) {
                int fd = -1;
                // The receiver owns fd. A new device without the key, or one that cannot be
                // opened, is left out without being counted.
                if (probe(node, keyCode, &fd) == Probe::reportsKey) changes.added.push_back({node, fd});
            }
        }
        udev_device_unref(device);
    }
    return changes;
}

void UdevKeyboardDevices::stopHotplug() {
    if (impl_->monitor) udev_monitor_unref(impl_->monitor);
    impl_->monitor = nullptr;
}

bool anyKeyboardReadable() {
    UdevKeyboardDevices devices;
    // With -1 no node counts as reporting the key, so readable keyboards show up in
    // readableWithoutKey.
    KeyboardScan s = devices.openKeyboards(-1);
    bool readable = !s.keyboards.empty() || s.readableWithoutKey > 0;
    closeAll(s);
    return readable;
}

bool anyKeyboardReportsKey(int keyCode) {
    UdevKeyboardDevices devices;
    KeyboardScan s = devices.openKeyboards(keyCode);
    // The answer is taken before closeAll() empties the list.
    bool reports = !s.keyboards.empty();
    closeAll(s);
    return reports;
}

bool isX11Session() {
    auto value = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    // XWayland sets DISPLAY too, but sees keys only while an X11 window has the focus.
    if (value("DISPLAY").empty()) return false;
    // Either sign of Wayland is enough to say no: DISPLAY ":0" with WAYLAND_DISPLAY "wayland-0"
    // gives false, DISPLAY ":0" with neither gives true.
    return value("WAYLAND_DISPLAY").empty() && value("XDG_SESSION_TYPE") != "wayland";
}

bool x11KeySourceAvailable() {
    if (!isX11Session()) return false;
    Display* display = x11connection::open();
    if (!display) return false;
    int opcode = 0, event = 0, error = 0;
    bool available = false;
    if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
        // These go in as the version the client asks for and come back as the one the server
        // supports; a 2.0 server leaves minor at 0 and fails the test.
        int major = 2, minor = 1;
        available = XIQueryVersion(display, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 1));
    }
    XCloseDisplay(display);
    return available;
}

}  // namespace murmurly
