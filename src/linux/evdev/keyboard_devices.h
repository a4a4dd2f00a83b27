#pragma once
// Keyboard event devices (/dev/input/event*) and the X11 key source: opening the keyboards
// that report a key, following keyboards as they come and go, and small read-only queries
// for the permission service and `murmurly check`.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmurly {

// An open, non-blocking keyboard event descriptor; the receiver owns (closes) fd.
struct OpenedKeyboard {
    std::string id;  // stable while the device exists (its device node)
    int fd = -1;
};

// What one look at the keyboard devices found.
struct KeyboardScan {
    std::vector<OpenedKeyboard> keyboards;  // readable and reporting the key
    int unreadable = 0;                     // keyboard devices this user may not open
    int readableWithoutKey = 0;             // readable keyboards that never report the key
    int unusable = 0;                       // opened, but not usable as event devices
};

struct KeyboardChanges {
    std::vector<OpenedKeyboard> added;  // new keyboards reporting the key, opened
    std::vector<std::string> removed;   // ids of devices that went away
};

// The device layer of the key monitor (a test supplies its own descriptors).
class KeyboardDeviceProviding {
public:
    virtual ~KeyboardDeviceProviding() = default;
    // Opens every keyboard device that reports keyCode (an evdev EV_KEY code).
    virtual KeyboardScan openKeyboards(int keyCode) = 0;
    // Starts following devices; returns a descriptor that becomes readable on changes, or
    // -1 when changes cannot be followed (unplugging still shows as a read error).
    virtual int startHotplug() = 0;
    // Drains the pending changes (call when the hot-plug descriptor is readable).
    virtual KeyboardChanges readHotplug(int keyCode) = 0;
    virtual void stopHotplug() = 0;
};

// The real devices, enumerated and followed through libudev, probed with libevdev.
class UdevKeyboardDevices : public KeyboardDeviceProviding {
public:
    UdevKeyboardDevices();
    ~UdevKeyboardDevices() override;
    KeyboardScan openKeyboards(int keyCode) override;
    int startHotplug() override;
    KeyboardChanges readHotplug(int keyCode) override;
    void stopHotplug() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether this user can read at least one keyboard event device.
bool anyKeyboardReadable();
// Whether a readable keyboard event device reports the given key.
bool anyKeyboardReportsKey(int keyCode);
// Whether DISPLAY names an X11 session (not a Wayland one) at all.
bool isX11Session();
// Whether the X11 key source can run: an X11 session whose server offers XInput 2.1 or later.
bool x11KeySourceAvailable();

}  // namespace murmurly
