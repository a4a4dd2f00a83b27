#include "linux/evdev/fn_key_monitor.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include "linux/dbus/session_bus_connections.h"
#include "linux/evdev/descriptor_watcher.h"
#include "linux/evdev/keyboard_devices.h"
#include "linux/portal/global_shortcuts_key_source.h"
#include "core/portal_trigger.h"
#include "linux/x11/shared_trigger_key.h"
#include "core/preferences_storing.h"
#include "linux/x11/x11_connection.h"

namespace murmurly {

namespace {

using Kind = FnKeyMonitorError::Kind;

[[noreturn]] void failWith(Kind kind, std::string detail) { fail(FnKeyMonitorError{kind, std::move(detail)}); }

const std::string chooseAnotherKey =
    "Choose another trigger key with MURMURLY_TRIGGER_KEY or the trigger_key setting (an evdev name such as "
    "KEY_RIGHTCTRL).";

// One keyboard event device being read.
struct Device {
    std::string id;
    int fd = -1;
    std::unique_ptr<DescriptorWatch> watch;
    bool isDown = false;       // this keyboard holds the key
    bool dropped = false;      // the kernel dropped events: skip to the next report, then resync
    std::vector<char> partial; // bytes of an incomplete record

    ~Device() {
        watch.reset();
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

struct FnKeyMonitor::Impl {
    enum class Source { none, evdev, portal, x11 };

    FnKeyMonitor& owner;
    std::shared_ptr<PreferencesStoring> preferences;
    std::shared_ptr<DescriptorWatching> watcher;
    std::shared_ptr<KeyboardDeviceProviding> devices;
    std::shared_ptr<SharedTriggerKey> sharedKey;
    std::optional<std::string> unsavedKey;  // setTriggerKey without a preferences store

    Source source = Source::none;
    int keyCode = -1;
    bool isFnDown = false;
    // Bumped by every start and stop: a read loop that sees it change stops touching state
    // (onEvent may stop or restart the monitor from inside the loop).
    unsigned long generation = 0;

    std::map<std::string, std::unique_ptr<Device>> keyboards;
    std::unique_ptr<DescriptorWatch> hotplugWatch;
    bool hotplugStarted = false;

    Display* display = nullptr;
    int xinputOpcode = 0;
    int x11Keycode = 0;
    std::map<int, bool> x11Down;  // by source device
    std::unique_ptr<DescriptorWatch> x11Watch;

    std::unique_ptr<GlobalShortcutsKeySource> portal;
    bool portalDown = false;
    std::string portalProblem;  // why the portal was offered but did not take the key
    // The session-bus connections the shortcut portal is asked through; none: no portal.
    std::shared_ptr<SessionBusConnections> buses;

    Impl(FnKeyMonitor& o, std::shared_ptr<PreferencesStoring> p, std::shared_ptr<DescriptorWatching> w,
         std::shared_ptr<KeyboardDeviceProviding> d, std::shared_ptr<SharedTriggerKey> k,
         std::shared_ptr<SessionBusConnections> b)
        : owner(o), preferences(std::move(p)), watcher(std::move(w)), devices(std::move(d)), sharedKey(std::move(k)),
          buses(std::move(b)) {
        if (!devices) devices = std::make_shared<UdevKeyboardDevices>();
    }

    ConfiguredTriggerKey configuredKey() const {
        return configuredTriggerKey(unsavedKey ? unsavedKey : preferences ? preferences->object(triggerKeyPreference)
                                                                         : std::nullopt);
    }

    static int codeOrFail(const ConfiguredTriggerKey& key) {
        if (key.code) return *key.code;
        failWith(Kind::eventTapCreationFailed,
                 "Unknown trigger key \"" + key.written + "\" in " + key.origin + ". " + chooseAnotherKey);
    }

    // Reports a change of the combined state (down while any source holds the key).
    void update() {
        bool down = false;
        for (auto& [id, device] : keyboards) down = down || device->isDown;
        for (auto& [id, held] : x11Down) down = down || held;
        down = down || portalDown;
        if (down == isFnDown) return;
        isFnDown = down;
        if (auto callback = owner.onEvent) callback(down ? FnKeyEvent::pressed : FnKeyEvent::released);
    }

    // ---- evdev

    // Takes over k.fd; false when it cannot be watched (the descriptor is closed then).
    bool addKeyboard(const OpenedKeyboard& k) {
        auto device = std::make_unique<Device>();
        device->id = k.id;
        device->fd = k.fd;
        int flags = ::fcntl(k.fd, F_GETFL);
        if (flags >= 0) ::fcntl(k.fd, F_SETFL, flags | O_NONBLOCK);
        Device* raw = device.get();
        device->watch = watcher->watch(k.fd, [this, raw] { readKeyboard(raw); });
        if (!device->watch) return false;
        keyboards[k.id] = std::move(device);
        return true;
    }

    void removeKeyboard(const std::string& id) {
        // A keyboard that goes away while holding the key releases it.
        if (keyboards.erase(id) > 0) update();
    }

    void readKeyboard(Device* device) {
        const unsigned long started = generation;
        const std::string id = device->id;
        input_event records[64];
        for (;;) {
            ssize_t n = ::read(device->fd, records, sizeof records);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {  // unplugged (ENODEV), another read error, or end of file
                removeKeyboard(id);
                return;
            }
            auto bytes = reinterpret_cast<const char*>(records);
            device->partial.insert(device->partial.end(), bytes, bytes + n);
            size_t whole = device->partial.size() / sizeof(input_event);
            if (whole == 0) continue;  // the rest of the record is still to come
            std::vector<input_event> batch(whole);
            std::memcpy(batch.data(), device->partial.data(), whole * sizeof(input_event));
            device->partial.erase(device->partial.begin(), device->partial.begin() + static_cast<long>(whole * sizeof(input_event)));
            for (const input_event& record : batch) {
                handleRecord(*device, record);
                if (generation != started || !keyboards.count(id)) return;
            }
        }
    }

    void handleRecord(Device& device, const input_event& record) {
        if (device.dropped) {
            if (record.type == EV_SYN && record.code == SYN_REPORT) {
                device.dropped = false;
                resync(device);
            }
            return;
        }
        if (record.type == EV_SYN && record.code == SYN_DROPPED) {
            device.dropped = true;
            return;
        }
        if (record.type != EV_KEY || record.code != keyCode) return;
        if (record.value == 2) return;  // autorepeat
        if (record.value != 0 && record.value != 1) return;
        device.isDown = record.value == 1;
        update();
    }

    // After dropped events, asks the kernel for the key's state (kept as is where it cannot say).
    void resync(Device& device) {
        unsigned long bits[KEY_MAX / (8 * sizeof(unsigned long)) + 1] = {};
        if (::ioctl(device.fd, EVIOCGKEY(sizeof bits), bits) < 0) return;
        const size_t perWord = 8 * sizeof(unsigned long);
        device.isDown = (bits[keyCode / perWord] >> (keyCode % perWord)) & 1UL;
        update();
    }

    void readHotplug() {
        const unsigned long started = generation;
        KeyboardChanges changes = devices->readHotplug(keyCode);
        for (auto& id : changes.removed) {
            if (generation != started) break;
            removeKeyboard(id);
        }
        for (auto& k : changes.added) {
            if (generation != started || keyboards.count(k.id)) {
                ::close(k.fd);
                continue;
            }
            // A callback cannot report errors: a keyboard that cannot be watched is left out.
            addKeyboard(k);
        }
    }

    // Returns false when no keyboard device reports the key (nothing is kept open then).
    bool startEvdev(KeyboardScan& scan) {
        if (scan.keyboards.empty()) return false;
        auto opened = std::move(scan.keyboards);
        for (size_t i = 0; i < opened.size(); ++i) {
            if (!addKeyboard(opened[i])) {
                for (size_t j = i + 1; j < opened.size(); ++j) ::close(opened[j].fd);
                stopSources();
                failWith(Kind::runLoopSourceCreationFailed, "The keyboard device " + opened[i].id + " cannot be watched.");
            }
        }
        int hotplugFd = devices->startHotplug();
        hotplugStarted = true;
        if (hotplugFd >= 0) {
            hotplugWatch = watcher->watch(hotplugFd, [this] { readHotplug(); });
            if (!hotplugWatch) {
                stopSources();
                failWith(Kind::runLoopSourceCreationFailed, "Keyboards coming and going cannot be watched.");
            }
        }
        source = Source::evdev;
        return true;
    }

    // ---- X11

    void startX11(const std::string& keyName) {
        auto keycode = x11KeycodeFromKeyCode(keyCode);
        if (!keycode)
            failWith(Kind::eventTapCreationFailed,
                     "No keyboard device is readable, and " + keyName +
                         " has no X11 keycode, so X11 cannot watch it. " + chooseAnotherKey +
                         " Or make the keyboard devices readable (the input group).");
        display = x11connection::open();
        if (!display) failWith(Kind::eventTapCreationFailed, "The X display cannot be opened.");
        int event = 0, error = 0, major = 2, minor = 1;
        if (!XQueryExtension(display, "XInputExtension", &xinputOpcode, &event, &error) ||
            XIQueryVersion(display, &major, &minor) != Success || (major == 2 && minor < 1)) {
            stopSources();
            failWith(Kind::eventTapCreationFailed, "The X server does not offer XInput 2.1.");
        }
        int minKeycode = 0, maxKeycode = 0;
        XDisplayKeycodes(display, &minKeycode, &maxKeycode);
        if (*keycode < minKeycode || *keycode > maxKeycode) {
            stopSources();
            failWith(Kind::eventTapCreationFailed, keyName + " has no keycode on this X server. " + chooseAnotherKey);
        }
        x11Keycode = *keycode;

        // Raw events reach the root window whoever has the focus and whatever grabs exist,
        // and selecting them grabs nothing: the key keeps its meaning everywhere.
        unsigned char rawBits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(rawBits, XI_RawKeyPress);
        XISetMask(rawBits, XI_RawKeyRelease);
        unsigned char hierarchyBits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(hierarchyBits, XI_HierarchyChanged);
        XIEventMask masks[2] = {{XIAllMasterDevices, sizeof rawBits, rawBits},
                                {XIAllDevices, sizeof hierarchyBits, hierarchyBits}};
        XISelectEvents(display, DefaultRootWindow(display), masks, 2);
        XSync(display, False);

        x11Watch = watcher->watch(ConnectionNumber(display), [this] { readX11(); });
        if (!x11Watch) {
            stopSources();
            failWith(Kind::runLoopSourceCreationFailed, "The X connection cannot be watched.");
        }
        source = Source::x11;
        readX11();  // events Xlib already queued never make the descriptor readable
    }

    void readX11() {
        const unsigned long started = generation;
        while (display && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != xinputOpcode || !XGetEventData(display, cookie))
                continue;
            // Copy what is needed and free the event before onEvent can close the display.
            int type = cookie->evtype;
            int sourceDevice = 0, detail = 0, flags = 0;
            std::vector<int> gone;
            if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
                auto raw = static_cast<XIRawEvent*>(cookie->data);
                sourceDevice = raw->sourceid;
                detail = raw->detail;
                flags = raw->flags;
            } else if (type == XI_HierarchyChanged) {
                auto change = static_cast<XIHierarchyEvent*>(cookie->data);
                for (int i = 0; i < change->num_info; ++i)
                    if (change->info[i].flags & (XISlaveRemoved | XIDeviceDisabled)) gone.push_back(change->info[i].deviceid);
            }
            XFreeEventData(display, cookie);

            if ((type == XI_RawKeyPress || type == XI_RawKeyRelease) && detail == x11Keycode) {
                if (type == XI_RawKeyPress && (flags & XIKeyRepeat)) continue;
                x11Down[sourceDevice] = type == XI_RawKeyPress;
                update();
            }
            // A keyboard removed while holding the key releases it.
            for (int device : gone)
                if (x11Down.erase(device) > 0) update();
            if (generation != started) return;
        }
        // A connection the server closed reads as readable for ever: stop watching it. The key
        // state stays as it was (a release now would end a dictation as if the user had let go).
        if (display && x11connection::lost(display)) x11Watch.reset();
    }

    // ---- the desktop's GlobalShortcuts portal

    void lost(const std::string& why) {
        if (auto callback = owner.onLost) callback(why);
    }

    // Returns false when the portal cannot be the source (none offered, a key it cannot
    // name, or a lone modifier that X11 can watch instead).
    bool startPortal(const std::string& keyName) {
        const auto trigger = portalTriggerText(keyName);
        if (!trigger) return false;
        portalProblem.clear();
        const bool loneModifier = isLoneModifierKey(keyName);
        if (loneModifier && isX11Session()) return false;
        if (!buses || !GlobalShortcutsKeySource::probe(*buses, 3000).offered) return false;
        if (loneModifier)
            failWith(Kind::eventTapCreationFailed,
                     keyName + " is a modifier pressed on its own: the desktop's shortcuts cannot report it held "
                               "(GNOME never reports its release, KDE reports press and release together when it "
                               "is let go). Choose " + portalFriendlyKeys + " as the trigger key.");
        std::string why;
        portal = GlobalShortcutsKeySource::start(*buses, watcher, *trigger, why);
        if (!portal) {
            // A portal without a backend that binds shortcuts (Debian 12's outside KDE) still
            // offers the interface: the next source takes over.
            portalProblem = "the desktop's shortcut portal: " + why;
            return false;
        }
        portal->onEvent = [this](FnKeyEvent event) {
            portalDown = event == FnKeyEvent::pressed;
            update();
        };
        // Both callbacks may stop the portal, and with it themselves: they copy what they use.
        portal->onBinding = [this, keyName](bool bound, const std::string& answer) {
            Impl* self = this;
            const std::string key = keyName;
            const std::string text = answer;
            if (bound) {
                std::fprintf(stderr, "murmurly: the desktop bound %s as the trigger key (%s)\n", key.c_str(), text.c_str());
                return;
            }
            std::fprintf(stderr, "murmurly: the desktop did not bind %s as the trigger key: %s\n", key.c_str(),
                         text.c_str());
            const bool keyless = self->portal && self->portal->state() == GlobalShortcutsKeySource::State::keyless;
            // X11 sees the key itself (Plasma 5's portal binds no key of its own).
            if (isX11Session()) {
                self->stopSources();
                try {
                    self->startX11(key);
                    std::fprintf(stderr, "murmurly: watching %s through X11 instead\n", key.c_str());
                } catch (const Failure<FnKeyMonitorError>& failure) {
                    self->lost(failure.error().detail);
                } catch (const std::exception& e) {
                    self->lost(e.what());
                }
                return;
            }
            // A shortcut registered without a key fires once the user gives it one in the
            // desktop's settings: it stays, and the user is told.
            if (!keyless) self->stopSources();
            self->lost("The desktop did not bind " + key + " as the trigger key: " + text + ".");
        };
        portal->onEnded = [this, keyName](const std::string& reason) {
            Impl* self = this;
            const std::string message = "The desktop no longer reports " + keyName + ": " + reason + ".";
            self->stopSources();
            self->lost(message);
        };
        source = Source::portal;
        portal->readQueued();
        return true;
    }

    // ---- all

    void start() {
        const ConfiguredTriggerKey key = configuredKey();
        int code = codeOrFail(key);
        if (source != Source::none) return;
        keyCode = code;
        // Whichever source watches it, the typist must leave this key alone.
        if (sharedKey) sharedKey->setX11Keycode(x11KeycodeFromKeyCode(code).value_or(0));
        const std::string keyName = keyNameFromCode(code);
        ++generation;

        KeyboardScan scan = devices->openKeyboards(code);
        if (startEvdev(scan)) return;
        // The desktop sees every keyboard, also those this user cannot read.
        if (startPortal(keyName)) return;
        if (scan.readableWithoutKey > 0)
            failWith(Kind::eventTapCreationFailed,
                     "No keyboard reports " + keyName + (code == KEY_FN ? " (most PC keyboards keep Fn to themselves)" : "") +
                         ". " + chooseAnotherKey);
        if (isX11Session()) {
            startX11(keyName);
            return;
        }
        if (scan.unusable > 0)
            failWith(Kind::eventTapCreationFailed, "The keyboard devices under /dev/input cannot be read as event devices.");
        if (scan.unreadable > 0)
            failWith(Kind::inputMonitoringPermissionMissing,
                     "The keyboard devices under /dev/input are not readable: join the input group (then log in "
                     "again) or add a udev uaccess rule.");
        failWith(Kind::inputMonitoringPermissionMissing,
                 "No keyboard device under /dev/input is readable and this is not an X11 session" +
                     (portalProblem.empty() ? std::string(".") : " (" + portalProblem + ")."));
    }

    void stopSources() {
        ++generation;
        keyboards.clear();
        hotplugWatch.reset();
        if (hotplugStarted) devices->stopHotplug();
        hotplugStarted = false;
        x11Watch.reset();
        if (display) XCloseDisplay(display);
        display = nullptr;
        x11Down.clear();
        portal.reset();
        portalDown = false;
        source = Source::none;
    }

    void stop() {
        stopSources();
        isFnDown = false;
    }
};

FnKeyMonitor::FnKeyMonitor(std::shared_ptr<PreferencesStoring> preferences, std::shared_ptr<DescriptorWatching> watcher,
                           std::shared_ptr<KeyboardDeviceProviding> devices,
                           std::shared_ptr<SharedTriggerKey> triggerKey,
                           std::shared_ptr<SessionBusConnections> buses)
    : impl_(std::make_unique<Impl>(*this, std::move(preferences), std::move(watcher), std::move(devices),
                                   std::move(triggerKey), std::move(buses))) {}

FnKeyMonitor::~FnKeyMonitor() { impl_->stop(); }

void FnKeyMonitor::start() { impl_->start(); }
void FnKeyMonitor::stop() { impl_->stop(); }

std::string FnKeyMonitor::triggerKeyName() const { return impl_->configuredKey().name(); }

void FnKeyMonitor::setTriggerKey(const std::string& evdevName) {
    const auto code = keyCodeFromName(evdevName);
    if (!code) failWith(Kind::eventTapCreationFailed, "Unknown trigger key \"" + evdevName + "\". " + chooseAnotherKey);
    const std::string name = keyNameFromCode(*code);
    auto& preferences = impl_->preferences;
    std::optional<std::string> previous =
        preferences ? preferences->object(triggerKeyPreference) : impl_->unsavedKey;
    auto save = [&](const std::string& value) {
        if (preferences)
            preferences->set(triggerKeyPreference, value);
        else
            impl_->unsavedKey = value;
    };
    save(name);
    if (impl_->source == Impl::Source::none) return;
    impl_->stop();
    try {
        impl_->start();
    } catch (...) {
        // Keep the trigger that worked: the old key goes back and monitoring resumes with it.
        save(previous.value_or(""));
        try {
            impl_->start();
        } catch (...) {
        }
        throw;
    }
}

bool FnKeyMonitor::isFnDown() const { return impl_->isFnDown; }
bool FnKeyMonitor::isMonitoring() const { return impl_->source != Impl::Source::none; }

std::string FnKeyMonitor::sourceName() const {
    switch (impl_->source) {
        case Impl::Source::evdev: return "evdev";
        case Impl::Source::x11: return "x11";
        case Impl::Source::portal: return "portal";
        case Impl::Source::none: break;
    }
    return {};
}

}  // namespace murmurly
