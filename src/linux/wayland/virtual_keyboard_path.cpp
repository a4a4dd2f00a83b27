#include "linux/wayland/virtual_keyboard_path.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client-protocol.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/code_points.h"
#include "linux/wayland/text_keymap.h"
#include "linux/atspi/typed_text_check.h"
#include "linux/wayland/virtual_keyboard_protocol.h"
#include "linux/wayland/wayland_display.h"

namespace murmurly {
namespace {

using namespace std::chrono_literals;

constexpr const char* managerName = "zwp_virtual_keyboard_manager_v1";
// The compositor writes each key to the focused client; a client that reads them slower than
// they come (a GTK text view takes about 5 ms per key once its paragraph holds a few
// thousand characters) lets them pile up in the compositor's send buffer, and when that is
// full the compositor drops the client: the application exits. So no key goes out while a
// client has more than a quarter of that buffer unread; backlogs drain to half of that
// before keys flow again.
constexpr size_t boundShare = 4;
// Keys 3 ms apart even so: a target in a network namespace of its own (a sandboxed app)
// has its end of the connection where the kernel does not show it to us, and this pace
// suits the usual paragraph.
constexpr auto keyPace = 3ms;
// A client that reads nothing of its backlog for this long has stopped: the rest of the
// text stays undelivered rather than overflowing it.
constexpr auto stallLimit = 10s;
// Where the kernel tells no backlog at all: a pace slow enough for that GTK view, and a
// pause after each new keymap for every client to compile it (GTK took 30-150 ms for a
// keymap of 200 keys, 9 KB of text).
constexpr auto blindKeyPace = 6ms;
constexpr auto blindKeymapPause = 20ms;
constexpr auto blindKeymapPausePerKiB = 10ms;
// How long the compositor may take to answer a round trip.
constexpr int answerMs = 2000;
// Keys sent between two round trips that check the connection is still sound.
constexpr size_t keysPerCheck = 64;
constexpr uint32_t xkbTextFormat = 1;  // WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1

// One text at a time in the whole process: two virtual keyboards would interleave.
std::mutex typing;

struct ProxyGuard {
    wl_proxy* proxy = nullptr;
    void (*release)(wl_proxy*) = nullptr;
    ~ProxyGuard() {
        if (proxy && release) release(proxy);
    }
};

void uploadKeymap(wl_proxy* keyboard, const std::string& keymap) {
    const int fd = memfd_create("murmurly-keymap", MFD_CLOEXEC);
    if (fd < 0) throw DeliveryFailure("cannot make a keymap file", false);
    const size_t size = keymap.size() + 1;  // with its terminating NUL, as the protocol wants
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, keymap.c_str() + written, size - written);
        if (n <= 0) {
            ::close(fd);
            throw DeliveryFailure("cannot write the keymap file", false);
        }
        written += size_t(n);
    }
    wayland::sendKeymap(keyboard, xkbTextFormat, fd, uint32_t(size));
    ::close(fd);  // the request carries its own duplicate
}

// Holds keys back while a client of the compositor has too much of them unread.
class Pacer {
public:
    explicit Pacer(wl_display* display) : backlog_(display) {}

    // Before a key: waits until every client has read enough of what it was sent.
    void beforeKey(bool sent) {
        if (!backlog_.available()) return;
        const size_t bound = backlog_.capacity() / boundShare;
        size_t unread = backlog_.backlog();
        if (unread <= bound) return;
        size_t lowest = unread;
        auto progress = std::chrono::steady_clock::now();
        while (unread > bound / 2) {
            if (std::chrono::steady_clock::now() - progress > stallLimit)
                throw DeliveryFailure("the focused window stopped taking keys", sent);
            std::this_thread::sleep_for(2ms);
            unread = backlog_.backlog();
            if (unread < lowest) {
                lowest = unread;
                progress = std::chrono::steady_clock::now();
            }
        }
    }

    void afterKey() { std::this_thread::sleep_for(backlog_.available() ? keyPace : blindKeyPace); }

    // After a new keymap, which every client compiles: the backlog shows how far they are,
    // else a pause for its size.
    void afterKeymap(size_t bytes) {
        if (!backlog_.available()) std::this_thread::sleep_for(blindKeymapPause + blindKeymapPausePerKiB * bytes / 1024);
    }

    // After the last key: gives the clients a moment to read the rest; false when one that
    // had fallen behind on our keys is gone (the compositor dropped it, or it closed).
    bool settled() {
        if (!backlog_.available()) return true;
        size_t lowest = backlog_.backlog();
        auto progress = std::chrono::steady_clock::now();
        while (lowest > backlog_.capacity() / 16 && std::chrono::steady_clock::now() - progress < 1s) {
            std::this_thread::sleep_for(5ms);
            const size_t unread = backlog_.backlog();
            if (unread < lowest) {
                lowest = unread;
                progress = std::chrono::steady_clock::now();
            }
        }
        return !backlog_.lostAClient();
    }

private:
    wayland::ClientBacklog backlog_;
};

}  // namespace

VirtualKeyboardPath::VirtualKeyboardPath() = default;
VirtualKeyboardPath::~VirtualKeyboardPath() = default;

std::string VirtualKeyboardPath::name() const { return "Wayland virtual keyboard"; }

bool VirtualKeyboardPath::reaches(const FocusAnswer& answer, std::string& why) {
    if (answer.side != FocusSide::waylandWindow) {
        why = "not a native Wayland window";
        return false;
    }
    return compositorOffers(why);
}

bool VirtualKeyboardPath::compositorOffers(std::string& why) {
    if (!wayland::isWaylandSession()) {
        why = "not a Wayland session";
        return false;
    }
    const auto globals = wayland::offeredGlobals();
    if (globals.empty()) {
        why = "the Wayland compositor does not answer";
        return false;
    }
    if (!globals.count(managerName)) {
        why = "the compositor offers no virtual keyboard";
        return false;
    }
    if (!globals.count("wl_seat")) {
        why = "the compositor has no seat";
        return false;
    }
    return true;
}

Arrival VirtualKeyboardPath::deliver(const FocusAnswer& answer, const std::string& text) {
    type(text);
    switch (waitForTypedText(answer, text, typedTextWait(decodeUTF8(text).size()))) {
        case TextCheck::shown: return Arrival::confirmed;
        case TextCheck::cannotCheck: return Arrival::unconfirmable;
        case TextCheck::notShown: break;
    }
    throw DeliveryFailure("the focused field did not show the typed text", true);
}

void VirtualKeyboardPath::type(const std::string& text) {
    const auto keymaps = keymapsForText(decodeUTF8(text));
    if (keymaps.empty()) return;

    std::lock_guard lock(typing);
    auto display = wayland::connect();
    if (!display) throw DeliveryFailure("no Wayland compositor", false);
    const auto globals = wayland::listGlobals(display.get(), answerMs);
    auto manager = globals.find(managerName);
    auto seat = globals.find("wl_seat");
    if (manager == globals.end() || seat == globals.end())
        throw DeliveryFailure("the compositor offers no virtual keyboard", false);

    ProxyGuard managerProxy{wayland::bind(display.get(), manager->second, &wayland::virtualKeyboardManagerInterface, 1),
                            wl_proxy_destroy};
    ProxyGuard seatProxy{wayland::bind(display.get(), seat->second, &wl_seat_interface, 1), wl_proxy_destroy};
    if (!managerProxy.proxy || !seatProxy.proxy) throw DeliveryFailure("cannot bind the virtual keyboard", false);
    ProxyGuard keyboard{wayland::createVirtualKeyboard(managerProxy.proxy, seatProxy.proxy),
                        wayland::destroyVirtualKeyboard};
    if (!keyboard.proxy) throw DeliveryFailure("cannot create a virtual keyboard", false);

    bool sent = false;
    auto check = [&] {
        if (!wayland::roundtrip(display.get(), answerMs))
            throw DeliveryFailure("the compositor refused the virtual keyboard or stopped answering", sent);
    };
    Pacer pacer(display.get());
    const auto start = std::chrono::steady_clock::now();
    auto now = [&] {
        return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                            .count());
    };
    for (const TextKeymap& part : keymaps) {
        pacer.beforeKey(sent);
        uploadKeymap(keyboard.proxy, part.keymap);
        wayland::sendModifiers(keyboard.proxy, 0, 0, 0, 0);
        check();
        pacer.afterKeymap(part.keymap.size());
        size_t sinceCheck = 0;
        for (uint32_t key : part.keys) {
            pacer.beforeKey(sent);
            wayland::sendKey(keyboard.proxy, now(), key, 1);
            wayland::sendKey(keyboard.proxy, now(), key, 0);
            sent = true;
            if (wl_display_flush(display.get()) < 0 && errno != EAGAIN)
                throw DeliveryFailure("the connection to the compositor broke", true);
            if (++sinceCheck == keysPerCheck) {
                sinceCheck = 0;
                check();
            }
            pacer.afterKey();
        }
        // The next keymap replaces this one: every key of this one must be taken first.
        check();
    }
    wayland::destroyVirtualKeyboard(keyboard.proxy);
    keyboard.proxy = nullptr;
    check();
    if (!pacer.settled()) throw DeliveryFailure("the window lost its connection while the text was typed", true);
}

}  // namespace murmurly
