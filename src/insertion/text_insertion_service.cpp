#include "insertion/text_insertion_service.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "insertion/x11_window.h"

namespace murmurly {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a window may take to answer _NET_WM_PING before we stop asking it.
constexpr auto pingTimeout = 2s;
// The pause that stands in for the ping where a window does not answer pings.
constexpr auto unpingedPause = 50ms;
// How long we wait for the user to let go of Ctrl, Alt or Super held on a real keyboard.
constexpr auto heldShortcutWait = 2s;

// UTF-8 to code points; a malformed sequence becomes U+FFFD, so nothing shifts or vanishes.
std::vector<char32_t> codePoints(const std::string& text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0, n = text.size();
    while (i < n) {
        unsigned char c = s[i];
        int length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        char32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
        bool valid = length > 0 && i + length <= n;
        for (int k = 1; valid && k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) valid = false;
            else cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        if (!valid) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += length;
    }
    return out;
}

// The keysym that produces a code point: Latin-1 keysyms are the code point itself, line
// breaks and tabs are their keys, everything else is a Unicode keysym.
KeySym keysymFor(char32_t cp) {
    if (cp == U'\n' || cp == U'\r') return XK_Return;
    if (cp == U'\t') return XK_Tab;
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x01000000 | cp;
}

// The code point a keymap keysym types, or 0 for keys that type none we look for.
char32_t codePointOf(KeySym keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return char32_t(keysym);
    if (keysym >= 0x01000100 && keysym <= 0x0110FFFF) return char32_t(keysym - 0x01000000);
    if (keysym == XK_Return) return U'\n';
    if (keysym == XK_Tab) return U'\t';
    return 0;
}

bool isDown(const std::array<char, 32>& keys, int keycode) {
    return keys[keycode / 8] & (1 << (keycode % 8));
}

[[noreturn]] void failWith(TextInsertionServiceError::Kind kind) { fail(TextInsertionServiceError{kind}); }

// One insert() on its own X connection: reads the keymap and the keyboard state, types,
// and puts everything back as it was.
class Typist {
public:
    explicit Typist(Display* display) : display_(display), root_(DefaultRootWindow(display)) {}

    ~Typist() { restore(); }

    void prepare() {
        int major = XkbMajorVersion, minor = XkbMinorVersion, event = 0, error = 0, opcode = 0;
        int xtestMajor = 0, xtestMinor = 0;
        if (!XTestQueryExtension(display_, &event, &error, &xtestMajor, &xtestMinor) ||
            !XkbQueryExtension(display_, &opcode, &event, &error, &major, &minor))
            failWith(TextInsertionServiceError::Kind::eventSourceUnavailable);
        // Our fake events stay ours even if another client grabs the server meanwhile.
        XTestGrabControl(display_, True);

        neutraliseHeldModifiers();
        readKeymap();
        findTarget();
    }

    void type(const std::vector<char32_t>& text) {
        // Where each position's symbol is typed next (text.size() for never).
        std::vector<size_t> nextUse(text.size(), text.size());
        std::unordered_map<KeySym, size_t> seen;
        for (size_t i = text.size(); i-- > 0;) {
            KeySym keysym = keysymFor(text[i]);
            auto it = seen.find(keysym);
            if (it != seen.end()) nextUse[i] = it->second;
            seen[keysym] = i;
        }
        int flushed = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            KeySym keysym = keysymFor(text[i]);
            auto own = spareOnly_ ? keymap_.end() : keymap_.find(codePointOf(keysym));
            if (own != keymap_.end()) {
                if (own->second.shifted) XTestFakeKeyEvent(display_, shiftKey_, True, CurrentTime);
                press(own->second.keycode);
                if (own->second.shifted) XTestFakeKeyEvent(display_, shiftKey_, False, CurrentTime);
            } else {
                press(spareFor(keysym, nextUse[i]));
            }
            // Keep the request buffer moving, so the target starts on the text at once.
            if (++flushed % 64 == 0) XFlush(display_);
        }
        restore();
        if (x11::takeError(display_)) failWith(TextInsertionServiceError::Kind::eventCreationFailed);
    }

private:
    struct KeyStroke {
        KeyCode keycode;
        bool shifted;
    };
    struct Spare {
        KeyCode keycode;
        KeySym bound = NoSymbol;
        bool usedSinceBarrier = false;
        size_t nextUse = SIZE_MAX;  // where its symbol is typed next; unbound ones go first
    };

    void press(KeyCode keycode) {
        if (!XTestFakeKeyEvent(display_, keycode, True, CurrentTime) ||
            !XTestFakeKeyEvent(display_, keycode, False, CurrentTime))
            failWith(TextInsertionServiceError::Kind::eventCreationFailed);
    }

    // Releases the modifier keys held through XTEST (and puts them back afterwards), unlocks
    // Caps Lock and drops latched modifiers. Keys held on a real keyboard cannot be released
    // by us: a held Shift or AltGr sends every character through the spare keys (whose both
    // levels carry the same symbol); a held Ctrl, Alt or Super would turn characters into
    // shortcuts, so we wait a moment for it to be let go.
    void neutraliseHeldModifiers() {
        XModifierKeymap* map = XGetModifierMapping(display_);
        if (!map) failWith(TextInsertionServiceError::Kind::eventCreationFailed);
        auto heldModifiers = [&](std::vector<std::pair<KeyCode, int>>& held) {
            std::array<char, 32> keys{};
            XQueryKeymap(display_, keys.data());
            held.clear();
            for (int modifier = 0; modifier < 8; ++modifier)
                for (int k = 0; k < map->max_keypermod; ++k) {
                    KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + k];
                    if (keycode && isDown(keys, keycode)) held.emplace_back(keycode, modifier);
                }
        };
        for (int k = 0; k < map->max_keypermod && !shiftKey_; ++k) shiftKey_ = map->modifiermap[ShiftMapIndex * map->max_keypermod + k];

        std::vector<std::pair<KeyCode, int>> held;
        heldModifiers(held);
        for (auto [keycode, modifier] : held) XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
        XSync(display_, False);
        std::vector<std::pair<KeyCode, int>> still;
        heldModifiers(still);
        for (auto [keycode, modifier] : held) {
            bool released = true;
            for (auto [k, m] : still) released = released && k != keycode;
            if (released) toPressAgain_.push_back(keycode);
        }

        constexpr unsigned shortcutMask = ControlMask | Mod1Mask | Mod3Mask | Mod4Mask;
        auto mask = [](const std::vector<std::pair<KeyCode, int>>& keys) {
            unsigned m = 0;
            for (auto [k, modifier] : keys) m |= 1u << modifier;
            return m;
        };
        auto deadline = Clock::now() + heldShortcutWait;
        while ((mask(still) & shortcutMask) && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            heldModifiers(still);
        }
        XFreeModifiermap(map);
        if (mask(still) & shortcutMask) failWith(TextInsertionServiceError::Kind::eventCreationFailed);
        spareOnly_ = (mask(still) & ~unsigned(LockMask)) != 0 || !shiftKey_;

        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success)
            failWith(TextInsertionServiceError::Kind::eventCreationFailed);
        group_ = state.group;
        lockedMods_ = state.locked_mods;
        if (state.locked_mods & LockMask) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
        if (state.latched_mods) XkbLatchModifiers(display_, XkbUseCoreKbd, state.latched_mods, 0);
        otherLockedMods_ = state.locked_mods & ~unsigned(LockMask);
    }

    // Which key (and level) types each code point in the current group, and which keycodes
    // carry no symbol at all (the spares).
    void readKeymap() {
        XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        if (!xkb) failWith(TextInsertionServiceError::Kind::eventCreationFailed);
        std::array<char, 32> keys{};
        XQueryKeymap(display_, keys.data());
        for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
            bool empty = true;
            for (int i = 0; i < XkbKeyNumSyms(xkb, keycode); ++i) empty = empty && XkbKeySymsPtr(xkb, keycode)[i] == NoSymbol;
            if (empty) {
                if (!isDown(keys, keycode)) spares_.push_back(Spare{KeyCode(keycode)});
                continue;
            }
            for (bool shifted : {false, true}) {
                unsigned consumed = 0;
                KeySym keysym = NoSymbol;
                unsigned mods = otherLockedMods_ | (shifted ? ShiftMask : 0);
                if (!XkbTranslateKeyCode(xkb, KeyCode(keycode), XkbBuildCoreState(mods, group_), &consumed, &keysym))
                    continue;
                char32_t cp = codePointOf(keysym);
                if (!cp || keymap_.count(cp)) continue;
                // A shifted level is only ours when Shift is what selects it.
                if (shifted && !(consumed & ShiftMask)) continue;
                keymap_.emplace(cp, KeyStroke{KeyCode(keycode), shifted});
            }
        }
        XkbFreeKeyboard(xkb, 0, True);
        if (spares_.empty() && spareOnly_) failWith(TextInsertionServiceError::Kind::eventCreationFailed);
    }

    void findTarget() {
        auto facts = x11::describe(display_, x11::focusedTopLevel(display_));
        // A window that is gone (closed meanwhile, or a stale _NET_ACTIVE_WINDOW left by a
        // window manager that ended) is nothing to ping, and its error is not a typing error.
        XSync(display_, False);
        if (x11::takeError(display_)) facts = {};
        target_ = facts.window;
        targetAnswersPing_ = facts.answersPing;
        pingAtom_ = XInternAtom(display_, "_NET_WM_PING", False);
        protocolsAtom_ = XInternAtom(display_, "WM_PROTOCOLS", False);
        // The ping's answer is sent to the root window, for clients that watch its structure
        // (Qt) or its children's (the convention).
        XSelectInput(display_, root_, StructureNotifyMask | SubstructureNotifyMask);
    }

    // A spare keycode typing keysym: one bound to it already, else a clean one (not used
    // since the last barrier) rebound, else a barrier first.
    KeyCode spareFor(KeySym keysym, size_t nextUse) {
        if (spares_.empty()) failWith(TextInsertionServiceError::Kind::eventCreationFailed);
        for (auto& spare : spares_)
            if (spare.bound == keysym) {
                spare.usedSinceBarrier = true;
                spare.nextUse = nextUse;
                return spare.keycode;
            }
        // Of the clean spares, the one whose symbol is needed again last (or never): the
        // whole text is known, so this keeps rebinding, and with it barriers, to a minimum.
        auto pick = [this]() -> Spare* {
            Spare* best = nullptr;
            for (auto& spare : spares_)
                if (!spare.usedSinceBarrier && (!best || spare.nextUse > best->nextUse)) best = &spare;
            return best;
        };
        Spare* clean = pick();
        if (!clean) {
            barrier();
            clean = pick();
        }
        // Both levels the same, or the server would fold a single letter's case.
        KeySym pair[2] = {keysym, keysym};
        XChangeKeyboardMapping(display_, clean->keycode, 2, pair, 1);
        clean->bound = keysym;
        clean->usedSinceBarrier = true;
        clean->nextUse = nextUse;
        anyBound_ = true;
        return clean->keycode;
    }

    // Returns once the target has handled every key sent so far: the server has processed
    // our requests (XSync), and the window has answered a ping that was queued behind them.
    void barrier() {
        XSync(display_, False);
        if (target_ != None && targetAnswersPing_) {
            if (!ping()) targetAnswersPing_ = false;
        } else {
            std::this_thread::sleep_for(unpingedPause);
        }
        for (auto& spare : spares_) spare.usedSinceBarrier = false;
    }

    bool ping() {
        const long serial = ++pingSerial_;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target_;
        event.xclient.message_type = protocolsAtom_;
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(pingAtom_);
        event.xclient.data.l[1] = CurrentTime;
        event.xclient.data.l[2] = long(target_);
        event.xclient.data.l[3] = serial;
        XSendEvent(display_, target_, False, NoEventMask, &event);
        XFlush(display_);
        auto deadline = Clock::now() + pingTimeout;
        while (true) {
            while (XPending(display_)) {
                XEvent reply;
                XNextEvent(display_, &reply);
                if (reply.type == ClientMessage && reply.xclient.message_type == protocolsAtom_ &&
                    Atom(reply.xclient.data.l[0]) == pingAtom_ && Window(reply.xclient.data.l[2]) == target_ &&
                    reply.xclient.data.l[3] == serial)
                    return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            poll(&fd, 1, int(left));
        }
    }

    // The spare keycodes empty again (after the target has handled their keys), Caps Lock
    // and the released modifier keys as they were. insert() returns after the barrier, so
    // the target has the whole text by then.
    void restore() {
        if (restored_) return;
        restored_ = true;
        barrier();
        if (anyBound_) {
            KeySym none = NoSymbol;
            for (auto& spare : spares_)
                if (spare.bound != NoSymbol) XChangeKeyboardMapping(display_, spare.keycode, 1, &none, 1);
        }
        if (lockedMods_ & LockMask) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
        for (KeyCode keycode : toPressAgain_) XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
        XSync(display_, False);
    }

    Display* display_;
    Window root_;
    Window target_ = None;
    bool targetAnswersPing_ = false;
    Atom pingAtom_ = None;
    Atom protocolsAtom_ = None;
    long pingSerial_ = 0;
    unsigned group_ = 0;
    unsigned lockedMods_ = 0;
    unsigned otherLockedMods_ = 0;
    KeyCode shiftKey_ = 0;
    bool spareOnly_ = false;
    bool anyBound_ = false;
    bool restored_ = false;
    std::unordered_map<char32_t, KeyStroke> keymap_;
    std::vector<Spare> spares_;
    std::vector<KeyCode> toPressAgain_;
};

// One text at a time in the whole process: the spare keycodes are state of the X server.
std::mutex typing;

}  // namespace

struct TextInsertionService::Impl {
    std::function<bool()> accessibilityGranted;
};

TextInsertionService::TextInsertionService(std::function<bool()> accessibilityGranted)
    : impl_(std::make_unique<Impl>()) {
    impl_->accessibilityGranted = std::move(accessibilityGranted);
}

TextInsertionService::~TextInsertionService() = default;

void TextInsertionService::insert(const std::string& text) {
    if (text.empty()) return;
    if (impl_->accessibilityGranted && !impl_->accessibilityGranted())
        failWith(TextInsertionServiceError::Kind::accessibilityPermissionMissing);

    std::lock_guard lock(typing);
    auto display = x11::openDisplay();
    if (!display) failWith(TextInsertionServiceError::Kind::eventSourceUnavailable);
    Typist typist(display.get());
    typist.prepare();
    typist.type(codePoints(text));
}

}  // namespace murmurly
