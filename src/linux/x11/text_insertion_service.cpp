#include "linux/x11/text_insertion_service.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/utf8.h"
#include "linux/x11/shared_trigger_key.h"
#include "linux/x11/x11_window.h"

namespace murmurly {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a window may take to answer _NET_WM_PING before we stop asking it (a busy
// window with a long text can take a second or two).
constexpr auto pingTimeout = 5s;
// The pause that stands in for the ping where a window does not answer pings.
constexpr auto unpingedPause = 50ms;

// UTF-8 to code points; a malformed sequence becomes U+FFFD, so nothing shifts or vanishes.
std::vector<char32_t> codePoints(const std::string& text) {
    const std::u32string decoded = decodeUTF8(text);
    return {decoded.begin(), decoded.end()};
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
    Typist(Display* display, int triggerKeycode, std::chrono::milliseconds heldModifierLimit)
        : display_(display),
          root_(DefaultRootWindow(display)),
          triggerKeycode_(triggerKeycode),
          heldModifierLimit_(heldModifierLimit) {}

    ~Typist() {
        restore();
        if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    }

    void prepare() {
        int major = XkbMajorVersion, minor = XkbMinorVersion, event = 0, error = 0, opcode = 0;
        int xtestMajor = 0, xtestMinor = 0;
        if (!XTestQueryExtension(display_, &event, &error, &xtestMajor, &xtestMinor) ||
            !XkbQueryExtension(display_, &opcode, &event, &error, &major, &minor))
            failWith(TextInsertionServiceError::Kind::eventSourceUnavailable);
        // Our fake events stay ours even if another client grabs the server meanwhile.
        XTestGrabControl(display_, True);

        releaseHeldShiftKeys();
        readKeymap();
        findTarget();
    }

    void type(const std::vector<char32_t>& text) {
        size_t i = 0;
        while (i < text.size()) {
            // The server is ours from the look at the modifiers until the keys after it are
            // sent: another client's key cannot come between them.
            awaitTypingState(i > 0);
            bool needsSpares = false;
            for (size_t sent = 0; i < text.size() && sent < keysPerLook; ++i, ++sent) {
                KeySym keysym = keysymFor(text[i]);
                if (auto own = ownKey(keysym)) {
                    if (own->shifted) XTestFakeKeyEvent(display_, shiftKey_, True, CurrentTime);
                    press(own->keycode);
                    if (own->shifted) XTestFakeKeyEvent(display_, shiftKey_, False, CurrentTime);
                } else if (auto slot = slotBoundTo(keysym)) {
                    slot->spare->usedSinceBarrier[slot->level] = true;
                    if (slot->level == 1) XTestFakeKeyEvent(display_, shiftKey_, True, CurrentTime);
                    press(slot->spare->keycode);
                    if (slot->level == 1) XTestFakeKeyEvent(display_, shiftKey_, False, CurrentTime);
                } else {
                    needsSpares = true;
                    break;
                }
            }
            XUngrabServer(display_);
            if (needsSpares) bindSpares(text, i);
        }
        restore();
        if (x11::takeError(display_)) failWith(TextInsertionServiceError::Kind::eventCreationFailed);
    }

private:
    // Characters sent between two looks at the modifiers: a shortcut modifier a real keyboard
    // presses meanwhile can reach at most these.
    static constexpr size_t keysPerLook = 8;
    // How often a paused typist looks whether the shortcut modifiers were let go.
    static constexpr auto heldModifierPoll = 15ms;
    // Modifiers that turn characters into shortcuts.
    static constexpr unsigned shortcutMask = ControlMask | Mod1Mask | Mod3Mask | Mod4Mask;

    struct KeyStroke {
        KeyCode keycode;
        bool shifted;
    };
    // A keycode without symbols, lent a symbol on each of its two levels (the second typed
    // with Shift) while the text needs them.
    struct Spare {
        KeyCode keycode;
        KeySym level[2] = {NoSymbol, NoSymbol};
        bool usedSinceBarrier[2] = {false, false};
        // The key as the keymap had it (without symbols), to put back at the end.
        unsigned char typeIndex[XkbNumKbdGroups] = {};
        unsigned char groupInfo = 0;
        unsigned char width = 0;
        int symbolCount = 0;

        bool isTwoLevel() const { return level[1] != NoSymbol; }
        bool isBound() const { return level[0] != NoSymbol || level[1] != NoSymbol; }
    };
    struct Slot {
        Spare* spare;
        int level;
    };

    void press(KeyCode keycode) {
        if (!XTestFakeKeyEvent(display_, keycode, True, CurrentTime) ||
            !XTestFakeKeyEvent(display_, keycode, False, CurrentTime)) {
            XUngrabServer(display_);
            failWith(TextInsertionServiceError::Kind::eventCreationFailed);
        }
    }

    // Releases the Shift-like modifier keys held through XTEST (they go down again
    // afterwards), except the trigger key, which is never touched. Keys held on a real
    // keyboard cannot be released by us: a held Shift or AltGr sends every character through
    // the spare keys (whose symbol is the same at every level). Ctrl, Alt and Super are left
    // alone: typing pauses while they are held (awaitTypingState).
    void releaseHeldShiftKeys() {
        XModifierKeymap* map = XGetModifierMapping(display_);
        if (!map) failWith(TextInsertionServiceError::Kind::eventCreationFailed);
        std::array<char, 32> keys{};
        XQueryKeymap(display_, keys.data());
        std::vector<KeyCode> released;
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + k];
                if (!keycode || keycode == triggerKeycode_) continue;
                if (modifier == ShiftMapIndex && !shiftKey_) shiftKey_ = keycode;
                if ((1u << modifier) & shortcutMask) continue;
                if (isDown(keys, keycode) &&
                    std::find(released.begin(), released.end(), keycode) == released.end()) {
                    XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
                    released.push_back(keycode);
                }
            }
        }
        XFreeModifiermap(map);
        XSync(display_, False);
        XQueryKeymap(display_, keys.data());
        for (KeyCode keycode : released)
            if (!isDown(keys, keycode)) toPressAgain_.push_back(keycode);

        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success)
            failWith(TextInsertionServiceError::Kind::eventCreationFailed);
        group_ = state.group;
        otherLockedMods_ = state.locked_mods & ~unsigned(LockMask);
        if (!shiftKey_) spareOnly_ = true;
    }

    // Waits until no shortcut modifier is held and returns with the server grabbed. Along
    // the way: a Shift-like modifier held, or another group, sends characters through the
    // spares; Caps Lock is unlocked (and locked again at the end); latches are dropped.
    void awaitTypingState(bool typedSome) {
        const auto deadline = Clock::now() + heldModifierLimit_;
        for (;;) {
            XGrabServer(display_);
            XkbStateRec state{};
            if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) {
                XUngrabServer(display_);
                failWith(TextInsertionServiceError::Kind::eventCreationFailed);
            }
            if (!(state.base_mods & shortcutMask)) {
                if ((state.base_mods & ~(shortcutMask | LockMask)) || state.group != group_) spareOnly_ = true;
                if (state.locked_mods & LockMask) {
                    XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
                    relockCapsLock_ = true;
                }
                if (state.latched_mods) XkbLatchModifiers(display_, XkbUseCoreKbd, state.latched_mods, 0);
                return;
            }
            XUngrabServer(display_);
            XFlush(display_);
            if (Clock::now() >= deadline)
                failWith(typedSome ? TextInsertionServiceError::Kind::shortcutKeyHeldPartway
                                   : TextInsertionServiceError::Kind::shortcutKeyHeld);
            std::this_thread::sleep_for(heldModifierPoll);
        }
    }

    // Which key (and level) types each code point in the current group, and which keycodes
    // carry no symbol at all (the spares). The trigger key is left out of both.
    void readKeymap() {
        xkb_ = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        if (!xkb_) failWith(TextInsertionServiceError::Kind::eventCreationFailed);
        std::array<char, 32> keys{};
        XQueryKeymap(display_, keys.data());
        for (int keycode = xkb_->min_key_code; keycode <= xkb_->max_key_code; ++keycode) {
            if (keycode == triggerKeycode_) continue;
            bool empty = true;
            for (int i = 0; i < XkbKeyNumSyms(xkb_, keycode); ++i) empty = empty && XkbKeySymsPtr(xkb_, keycode)[i] == NoSymbol;
            if (empty) {
                if (!isDown(keys, keycode)) {
                    Spare spare{KeyCode(keycode)};
                    const XkbSymMapRec& entry = xkb_->map->key_sym_map[keycode];
                    std::copy(std::begin(entry.kt_index), std::end(entry.kt_index), spare.typeIndex);
                    spare.groupInfo = entry.group_info;
                    spare.width = entry.width;
                    spare.symbolCount = XkbKeyNumSyms(xkb_, keycode);
                    spares_.push_back(spare);
                }
                continue;
            }
            for (bool shifted : {false, true}) {
                unsigned consumed = 0;
                KeySym keysym = NoSymbol;
                unsigned mods = otherLockedMods_ | (shifted ? ShiftMask : 0);
                if (!XkbTranslateKeyCode(xkb_, KeyCode(keycode), XkbBuildCoreState(mods, group_), &consumed, &keysym))
                    continue;
                char32_t cp = codePointOf(keysym);
                if (!cp || keymap_.count(cp)) continue;
                // A shifted level is only ours when Shift is what selects it.
                if (shifted && !(consumed & ShiftMask)) continue;
                keymap_.emplace(cp, KeyStroke{KeyCode(keycode), shifted});
            }
        }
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

    // The key of the keymap that types keysym, unless the spares must type everything.
    std::optional<KeyStroke> ownKey(KeySym keysym) const {
        if (spareOnly_) return std::nullopt;
        auto it = keymap_.find(codePointOf(keysym));
        if (it == keymap_.end()) return std::nullopt;
        return it->second;
    }

    // Levels of the spares that can type now: both, unless Shift may be held by the user, when
    // only one-level spares are safe.
    int usableLevels() const { return spareOnly_ ? 1 : 2; }

    std::optional<Slot> slotBoundTo(KeySym keysym) {
        for (auto& spare : spares_) {
            if (spareOnly_ && spare.isTwoLevel()) continue;
            for (int level = 0; level < usableLevels(); ++level)
                if (spare.level[level] == keysym) return Slot{&spare, level};
        }
        return std::nullopt;
    }

    // Binds the symbols the text needs from position `from` on, as many distinct ones as the
    // spares' levels hold, in one keymap change. Symbols already bound stay where they are.
    // A level typed with since the last barrier gets a new symbol only after a barrier, so
    // the target has handled its keys under the old one.
    void bindSpares(const std::vector<char32_t>& text, size_t from) {
        if (spares_.empty()) failWith(TextInsertionServiceError::Kind::eventCreationFailed);
        const int levels = usableLevels();
        std::vector<KeySym> wanted;
        std::unordered_set<KeySym> unplaced;
        for (size_t j = from; j < text.size() && wanted.size() < spares_.size() * levels; ++j) {
            KeySym keysym = keysymFor(text[j]);
            if (!ownKey(keysym) && unplaced.insert(keysym).second) wanted.push_back(keysym);
        }
        std::vector<Slot> free;
        std::vector<Spare*> changed;
        bool needsBarrier = false;
        for (auto& spare : spares_) {
            // With Shift held by the user, a second level would answer every press: drop it.
            if (levels == 1 && spare.isTwoLevel()) {
                needsBarrier = needsBarrier || spare.usedSinceBarrier[1];
                spare.level[1] = NoSymbol;
                changed.push_back(&spare);
            }
            for (int level = 0; level < levels; ++level) {
                if (spare.level[level] != NoSymbol && unplaced.erase(spare.level[level])) continue;
                free.push_back(Slot{&spare, level});
            }
        }
        // Clean levels first (they need no barrier), first levels before second ones.
        std::stable_sort(free.begin(), free.end(), [](const Slot& a, const Slot& b) {
            bool aUsed = a.spare->usedSinceBarrier[a.level], bUsed = b.spare->usedSinceBarrier[b.level];
            return aUsed != bUsed ? !aUsed : a.level < b.level;
        });
        size_t next = 0;
        for (KeySym keysym : wanted) {
            if (!unplaced.count(keysym)) continue;
            Slot slot = free[next++];
            needsBarrier = needsBarrier || slot.spare->usedSinceBarrier[slot.level];
            slot.spare->level[slot.level] = keysym;
            if (std::find(changed.begin(), changed.end(), slot.spare) == changed.end()) changed.push_back(slot.spare);
        }
        if (needsBarrier) barrier();
        changeSpares(changed);
    }

    // One keymap change for all of them: the range from the first to the last spare, with
    // the keys between them sent back as they are.
    void changeSpares(const std::vector<Spare*>& changed) {
        if (changed.empty()) return;
        int first = 255, last = 0;
        for (Spare* spare : changed) {
            const int keycode = spare->keycode;
            XkbSymMapRec& entry = xkb_->map->key_sym_map[keycode];
            if (!spare->isBound()) {
                KeySym* syms = XkbResizeKeySyms(xkb_, keycode, spare->symbolCount);
                if (!syms && spare->symbolCount > 0) failWith(TextInsertionServiceError::Kind::eventCreationFailed);
                std::fill(syms, syms + spare->symbolCount, NoSymbol);
                std::copy(std::begin(spare->typeIndex), std::end(spare->typeIndex), entry.kt_index);
                entry.group_info = spare->groupInfo;
                entry.width = spare->width;
            } else {
                // One group; one level unless a second symbol is bound, so that Shift or AltGr
                // held on a real keyboard cannot change the symbol and no case is derived.
                const int width = spare->isTwoLevel() ? 2 : 1;
                KeySym* syms = XkbResizeKeySyms(xkb_, keycode, width);
                if (!syms) failWith(TextInsertionServiceError::Kind::eventCreationFailed);
                std::copy(spare->level, spare->level + width, syms);
                entry.kt_index[0] = width == 2 ? XkbTwoLevelIndex : XkbOneLevelIndex;
                entry.group_info = XkbSetNumGroups(entry.group_info, 1);
                entry.width = (unsigned char)width;
            }
            first = std::min(first, keycode);
            last = std::max(last, keycode);
        }
        XkbMapChangesRec change{};
        // The first key type goes along as read: XWayland checks the keys' widths only against
        // key types sent in the same request, and refuses a change of symbols alone (BadValue).
        change.changed = XkbKeyTypesMask | XkbKeySymsMask;
        change.first_type = 0;
        change.num_types = 1;
        change.first_key_sym = KeyCode(first);
        change.num_key_syms = (unsigned char)(last - first + 1);
        if (!XkbChangeMap(display_, xkb_, &change)) failWith(TextInsertionServiceError::Kind::eventCreationFailed);
        anyBound_ = true;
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
        for (auto& spare : spares_) spare.usedSinceBarrier[0] = spare.usedSinceBarrier[1] = false;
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
    // and the released Shift keys as they were. insert() returns after the barrier, so the
    // target has the whole text by then.
    void restore() {
        if (restored_) return;
        restored_ = true;
        XUngrabServer(display_);
        barrier();
        if (anyBound_) {
            std::vector<Spare*> changed;
            for (auto& spare : spares_) {
                if (!spare.isBound()) continue;
                spare.level[0] = spare.level[1] = NoSymbol;
                changed.push_back(&spare);
            }
            try {
                changeSpares(changed);
            } catch (...) {
            }
        }
        if (relockCapsLock_) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
        for (KeyCode keycode : toPressAgain_) XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
        XSync(display_, False);
    }

    Display* display_;
    Window root_;
    const int triggerKeycode_;
    const std::chrono::milliseconds heldModifierLimit_;
    XkbDescPtr xkb_ = nullptr;
    Window target_ = None;
    bool targetAnswersPing_ = false;
    Atom pingAtom_ = None;
    Atom protocolsAtom_ = None;
    long pingSerial_ = 0;
    unsigned group_ = 0;
    unsigned otherLockedMods_ = 0;
    KeyCode shiftKey_ = 0;
    bool spareOnly_ = false;
    bool anyBound_ = false;
    bool relockCapsLock_ = false;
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
    std::shared_ptr<const SharedTriggerKey> triggerKey;
    std::chrono::milliseconds heldModifierLimit;
};

TextInsertionService::TextInsertionService(std::function<bool()> accessibilityGranted,
                                           std::shared_ptr<const SharedTriggerKey> triggerKey,
                                           std::chrono::milliseconds heldModifierLimit)
    : impl_(std::make_unique<Impl>()) {
    impl_->accessibilityGranted = std::move(accessibilityGranted);
    impl_->triggerKey = std::move(triggerKey);
    impl_->heldModifierLimit = heldModifierLimit;
}

TextInsertionService::~TextInsertionService() = default;

void TextInsertionService::insert(const std::string& text) {
    if (text.empty()) return;
    if (impl_->accessibilityGranted && !impl_->accessibilityGranted())
        failWith(TextInsertionServiceError::Kind::accessibilityPermissionMissing);

    std::lock_guard lock(typing);
    auto display = x11::openDisplay();
    if (!display) failWith(TextInsertionServiceError::Kind::eventSourceUnavailable);
    Typist typist(display.get(), impl_->triggerKey ? impl_->triggerKey->x11Keycode() : 0, impl_->heldModifierLimit);
    typist.prepare();
    typist.type(codePoints(text));
}

}  // namespace murmurly
