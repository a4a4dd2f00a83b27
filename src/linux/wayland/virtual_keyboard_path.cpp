#include "linux/wayland/virtual_keyboard_path.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client-protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/code_points.h"
#include "core/text.h"
#include "linux/wayland/data_control_clipboard.h"
#include "linux/x11/clipboard_loan.h"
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

// A proxy of ours, released once.
struct ProxyGuard {
    wl_proxy* proxy = nullptr;
    void (*release)(wl_proxy*) = nullptr;
    ProxyGuard() = default;
    ProxyGuard(const ProxyGuard&) = delete;
    ProxyGuard& operator=(const ProxyGuard&) = delete;
    ~ProxyGuard() { reset(); }
    void reset() {
        if (proxy && release) release(proxy);
        proxy = nullptr;
    }
};

void uploadKeymap(wl_proxy* keyboard, const std::string& keymap) {
    const int fd = memfd_create("murmurly-keymap", MFD_CLOEXEC);
    if (fd < 0) failDelivery("cannot make a keymap file", false);
    const size_t size = keymap.size() + 1;  // with its terminating NUL, as the protocol wants
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, keymap.c_str() + written, size - written);
        if (n <= 0) {
            ::close(fd);
            failDelivery("cannot write the keymap file", false);
        }
        written += size_t(n);
    }
    wayland::sendKeymap(keyboard, xkbTextFormat, fd, uint32_t(size));
    ::close(fd);  // the request carries its own duplicate
}

// The seat's keymap as the compositor hands it to clients: the keymap of the keyboard the
// seat goes by, or none.
void onKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    auto* keymap = static_cast<std::optional<std::string>*>(data);
    keymap->reset();
    if (format == xkbTextFormat && size > 1) {
        void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            const char* text = static_cast<const char*>(mapped);
            *keymap = std::string(text, strnlen(text, size));
            munmap(mapped, size);
        }
    }
    ::close(fd);
}
void onEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void onLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void onKey(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void onModifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void onRepeatInfo(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener seatKeymapListener = {onKeymap, onEnter, onLeave, onKey, onModifiers, onRepeatInfo};

// When our keyboard is the seat's first, windows bind theirs within a moment.
constexpr auto firstKeyboardSettle = std::chrono::milliseconds(150);

// What the seat has (keyboard, pointer, touch), as the compositor announces it.
void onCapabilities(void* data, wl_seat*, uint32_t capabilities) { *static_cast<uint32_t*>(data) = capabilities; }
void onSeatName(void*, wl_seat*, const char*) {}
const wl_seat_listener seatListener = {onCapabilities, onSeatName};

// Our virtual keyboard and its connection, kept from one text to the next. A compositor's
// seat goes by the keyboard that last typed (ours, while we type) and hands that keyboard's
// keymap to every client; when that keyboard goes away, wlroots leaves the seat with no
// keyboard at all, and a client that starts then gets no keymap (Chromium crashes at its
// start on that). So after the text the seat's own keymap goes back on our keyboard, and
// the keyboard stays in the seat, idle, until the process ends; the seat switches back to
// the user's keyboard at its next key. Where the seat had no keyboard before, ours goes.
class SeatKeyboard {
public:
    // Connects and makes the keyboard; throws Failure<DeliveryPathError> (nothing sent yet).
    SeatKeyboard() {
        display_ = wayland::connect();
        if (!display_) failDelivery("no Wayland compositor", false);
        const auto globals = wayland::listGlobals(display_.get(), answerMs);
        auto manager = globals.find(managerName);
        auto seat = globals.find("wl_seat");
        if (manager == globals.end() || seat == globals.end())
            failDelivery("the compositor offers no virtual keyboard", false);
        manager_.proxy = wayland::bind(display_.get(), manager->second, &wayland::virtualKeyboardManagerInterface, 1);
        manager_.release = wl_proxy_destroy;
        seat_.proxy = wayland::bind(display_.get(), seat->second, &wl_seat_interface, 1);
        seat_.release = wl_proxy_destroy;
        if (!manager_.proxy || !seat_.proxy) failDelivery("cannot bind the virtual keyboard", false);
        // Later announcements too come while the keyboard is kept: into a member.
        wl_seat_add_listener(reinterpret_cast<wl_seat*>(seat_.proxy), &seatListener, &capabilities_);
        if (!wayland::roundtrip(display_.get(), answerMs))
            failDelivery("the compositor stopped answering", false);
        // The seat's keymap before ours is in it (the compositor sends it at once). A seat
        // without any keyboard has none, and asking it for its keyboard is a protocol error
        // that ends the connection (sway).
        if (capabilities_ & WL_SEAT_CAPABILITY_KEYBOARD) {
            seatKeys_.proxy =
                reinterpret_cast<wl_proxy*>(wl_seat_get_keyboard(reinterpret_cast<wl_seat*>(seat_.proxy)));
            seatKeys_.release = wl_proxy_destroy;
            if (!seatKeys_.proxy) failDelivery("cannot read the seat's keymap", false);
            wl_keyboard_add_listener(reinterpret_cast<wl_keyboard*>(seatKeys_.proxy), &seatKeymapListener,
                                     &seatKeymap_);
            if (!wayland::roundtrip(display_.get(), answerMs))
                failDelivery("the compositor stopped answering", false);
        }
        keyboard_.proxy = wayland::createVirtualKeyboard(manager_.proxy, seat_.proxy);
        keyboard_.release = wayland::destroyVirtualKeyboard;
        if (!keyboard_.proxy) failDelivery("cannot create a virtual keyboard", false);
        if (!(capabilities_ & WL_SEAT_CAPABILITY_KEYBOARD)) {
            // Ours is the seat's first keyboard: each window asks for a keyboard of its own
            // only when it hears of it, and keys sent before that are lost to it (sway 1.10
            // dropped the first character into a terminal started while the seat had none).
            if (!wayland::roundtrip(display_.get(), answerMs))
                failDelivery("the compositor stopped answering", false);
            std::this_thread::sleep_for(firstKeyboardSettle);
        }
    }
    ~SeatKeyboard() {
        // Before the connection that carries them.
        keyboard_.reset();
        seatKeys_.reset();
        seat_.reset();
        manager_.reset();
    }
    SeatKeyboard(const SeatKeyboard&) = delete;
    SeatKeyboard& operator=(const SeatKeyboard&) = delete;

    wl_display* display() const { return display_.get(); }
    wl_proxy* keyboard() const { return keyboard_.proxy; }

    // Whether the connection still works, with what the compositor said since (the seat's
    // keymap as it is now).
    bool sound() { return wayland::roundtrip(display_.get(), answerMs); }

    // The seat's keymap now: ours after a text, or the user's keyboard's once it typed.
    const std::optional<std::string>& seatKeymap() const { return seatKeymap_; }

private:
    wayland::DisplayPtr display_;
    ProxyGuard manager_, seat_, seatKeys_, keyboard_;
    uint32_t capabilities_ = 0;
    std::optional<std::string> seatKeymap_;
};

// One text at a time in the whole process: two virtual keyboards would interleave. Guards
// the kept keyboard too.
std::mutex typing;
std::unique_ptr<SeatKeyboard> kept;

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
                failDelivery("the focused window stopped taking keys", sent);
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

// Ctrl+V on the keys a real keyboard has them on (Chromium reads shortcuts by key as well
// as by symbol).
constexpr uint32_t controlKey = 29;  // KEY_LEFTCTRL
constexpr uint32_t vKey = 47;        // KEY_V
constexpr uint32_t controlMask = 1u << 2;  // xkb's Control modifier
std::string pasteKeymap() {
    return "xkb_keymap {\n"
           "xkb_keycodes \"murmurly\" {\n    minimum = 8;\n    maximum = 255;\n    <LCTL> = 37;\n    <AB04> = 55;\n};\n"
           "xkb_types \"murmurly\" { include \"complete\" };\n"
           "xkb_compatibility \"murmurly\" { include \"complete\" };\n"
           "xkb_symbols \"murmurly\" {\n    key <LCTL> { [ Control_L ] };\n    key <AB04> { [ v, V ] };\n"
           "    modifier_map Control { <LCTL> };\n};\n};\n";
}
// After the paste keys, the window asks for the clipboard and shows its text.
constexpr auto pasteReadWait = 3s;
constexpr auto pasteSettle = 300ms;

// One use of the kept keyboard (under the `typing` lock): keymaps and keys sent, then the
// seat's own keymap put back. Whatever way the use ends, the seat is left as it was found.
class SeatSession {
public:
    SeatSession() {
        if (kept && !kept->sound()) kept.reset();
        if (!kept) kept = std::make_unique<SeatKeyboard>();
        seatKeymap_ = kept->seatKeymap();
        start_ = std::chrono::steady_clock::now();
    }
    ~SeatSession() {
        if (finished_ || !kept) return;
        try {
            putBack();
        } catch (...) {
            kept.reset();
        }
    }
    SeatSession(const SeatSession&) = delete;
    SeatSession& operator=(const SeatSession&) = delete;

    wl_display* display() const { return kept->display(); }
    bool sent() const { return sent_; }

    void check() {
        if (!wayland::roundtrip(kept->display(), answerMs))
            failDelivery("the compositor refused the virtual keyboard or stopped answering", sent_);
    }

    // Uploads a keymap, then lets keys(keyboard, key) press and release keys of it; waits
    // until the compositor took every one (the next keymap replaces this one).
    template <class Keys>
    void send(const std::string& keymap, Keys keys) {
        wl_proxy* keyboard = kept->keyboard();
        uploadKeymap(keyboard, keymap);
        wayland::sendModifiers(keyboard, 0, 0, 0, 0);
        check();
        keys(keyboard, [&](uint32_t code, bool down) {
            wayland::sendKey(keyboard, now(), code, down ? 1 : 0);
            sent_ = true;
            if (wl_display_flush(kept->display()) < 0 && errno != EAGAIN)
                failDelivery("the connection to the compositor broke", true);
        });
        check();
    }

    // The seat's own keymap back on our keyboard, or our keyboard gone where the seat had
    // none: keys typed after us mean what the user's layout says.
    void finish() {
        finished_ = true;
        putBack();
    }

private:
    void putBack() {
        if (!seatKeymap_) {
            kept.reset();
            return;
        }
        uploadKeymap(kept->keyboard(), *seatKeymap_);
        wayland::sendModifiers(kept->keyboard(), 0, 0, 0, 0);
        if (!wayland::roundtrip(kept->display(), answerMs)) {
            kept.reset();
            failDelivery("the compositor stopped answering", sent_);
        }
    }

    uint32_t now() const {
        return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
                            .count());
    }

    std::optional<std::string> seatKeymap_;
    std::chrono::steady_clock::time_point start_;
    bool sent_ = false;
    bool finished_ = false;
};

}  // namespace

VirtualKeyboardPath::VirtualKeyboardPath(std::shared_ptr<DataControlClipboard> clipboard)
    : clipboard_(std::move(clipboard)) {}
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
    if (pastesInto(answer)) return paste(answer, text);
    type(text);
    switch (waitForTypedText(answer, text, typedTextWait(decodeUTF8(text).size()))) {
        case TextCheck::shown: return Arrival::confirmed;
        case TextCheck::cannotCheck: return Arrival::unconfirmable;
        case TextCheck::notShown: break;
    }
    failDelivery("the focused field did not show the typed text", true);
}

bool VirtualKeyboardPath::pastesInto(const FocusAnswer& answer) const {
    // The user's clipboard given back is served by this process: it must outlive the paste.
    return clipboard_ && asciiLowercase(answer.toolkit) == "chromium" && ClipboardLoan::available() &&
           DataControlClipboard::offered();
}

Arrival VirtualKeyboardPath::paste(const FocusAnswer& answer, const std::string& text) {
    if (text.empty()) return Arrival::confirmed;
    auto loan = clipboard_->lend(text);
    if (!loan) failDelivery("the compositor's clipboard could not be lent for the paste", false);
    {
        std::lock_guard lock(typing);
        SeatSession seat;
        seat.send(pasteKeymap(), [&](wl_proxy* keyboard, auto key) {
            key(controlKey, true);
            wayland::sendModifiers(keyboard, controlMask, 0, 0, 0);
            key(vKey, true);
            key(vKey, false);
            key(controlKey, false);
            wayland::sendModifiers(keyboard, 0, 0, 0, 0);
        });
        seat.finish();
    }
    // Confirmed by the field alone: a read of the clipboard could be another window's.
    const auto wait = std::max<std::chrono::milliseconds>(typedTextWait(decodeUTF8(text).size()), pasteReadWait);
    const TextCheck check = waitForTypedText(answer, text, wait);
    const bool read = loan->reads() > 0;
    if (check == TextCheck::shown) {
        std::this_thread::sleep_for(pasteSettle);  // the window may ask for more formats
        return Arrival::confirmed;
    }
    if (check == TextCheck::cannotCheck && read) return Arrival::unconfirmable;
    if (!read) failDelivery("the focused window did not read the clipboard after the paste keys", false);
    failDelivery("the field did not show the pasted text", true);
}

void VirtualKeyboardPath::type(const std::string& text) {
    const auto keymaps = keymapsForText(decodeUTF8(text));
    if (keymaps.empty()) return;
    std::lock_guard lock(typing);
    SeatSession seat;
    Pacer pacer(seat.display());
    for (const TextKeymap& part : keymaps) {
        pacer.beforeKey(seat.sent());
        seat.send(part.keymap, [&](wl_proxy*, auto key) {
            pacer.afterKeymap(part.keymap.size());
            size_t sinceCheck = 0;
            for (uint32_t code : part.keys) {
                pacer.beforeKey(seat.sent());
                key(code, true);
                key(code, false);
                if (++sinceCheck == keysPerCheck) {
                    sinceCheck = 0;
                    seat.check();
                }
                pacer.afterKey();
            }
        });
    }
    const bool settled = pacer.settled();
    seat.finish();
    if (!settled) failDelivery("the window lost its connection while the text was typed", true);
}

}  // namespace murmurly
