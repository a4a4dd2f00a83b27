#include "linux/portal/portal_paste_path.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/app_identity.h"
#include "core/code_points.h"
#include "linux/wayland/data_control_clipboard.h"
#include "linux/portal/remote_desktop_portal.h"
#include "linux/atspi/typed_text_check.h"
#include "linux/x11/clipboard_loan.h"

namespace murmurly {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int connectMs = 1000;
// The first question to the portal may start it (about half a second here).
constexpr int firstAskMs = 3000;
// How long the user has to answer the desktop's question.
constexpr auto answerWait = 90s;
// After the question, the focus goes back to the window the user was in.
constexpr auto focusReturnWait = 3s;
// Keys sent without pause have cut the target's connection on mutter and KWin.
constexpr auto keyPace = 10ms;
// The paste keys reach the window, which then asks for the clipboard's data.
constexpr auto readWait = 3s;
// After the first read the window may ask for more formats before the clipboard goes back.
constexpr auto readSettle = 300ms;

}  // namespace

struct PortalPastePath::Impl {
    std::shared_ptr<FocusAnswering> resolver;
    std::shared_ptr<DataControlClipboard> dataControlClipboard;
    std::shared_ptr<SessionBusConnections> buses;
    std::shared_ptr<PreferencesStoring> grants;
    std::mutex mutex;
    std::unique_ptr<RemoteDesktopPortal> portal;
    std::optional<bool> offered;  // the portal's answer about its keyboard, once known
    std::string offeredWhy;
    // The user (or the desktop) said no, or ended the session: not asked again in this run.
    std::string refusal;
    // Whether the compositor keeps a clipboard of its own for native windows (KDE Plasma,
    // wlroots) that we lend through data control, once known.
    std::optional<bool> dataControl;

    RemoteDesktopPortal* connected() {
        if (!portal) portal = RemoteDesktopPortal::connect(*buses, connectMs, kBundleIdentifier);
        return portal.get();
    }

    bool reaches(std::string& why) {
        // Where the compositor keeps a clipboard of its own for native windows, ours on
        // XWayland reaches them only while an X window is active: the compositor's own is
        // lent instead.
        if (!dataControl) dataControl = dataControlClipboard && DataControlClipboard::offered();
        if (!refusal.empty()) {
            why = refusal + " (asked once per run)";
            return false;
        }
        // The user's clipboard given back is served by this process: it must outlive the paste.
        if (!ClipboardLoan::available()) {
            why = "pasting needs the running application's clipboard";
            return false;
        }
        if (!offered) {
            RemoteDesktopPortal* p = connected();
            if (!p) {
                why = "the session bus does not answer";
                return false;
            }
            offered = p->offersKeyboard(firstAskMs, offeredWhy);
        }
        if (!*offered) why = offeredWhy;
        return *offered;
    }

    // After the desktop's question closed: waits until `element` has the focus again.
    bool focusReturnsTo(const FocusedElement& element) {
        const auto deadline = Clock::now() + focusReturnWait;
        while (Clock::now() < deadline) {
            const FocusAnswer now = resolver->focusAnswer();
            if (now.element && now.element->sameAs(element)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Throws Failure<DeliveryPathError> telling the user what became of the desktop's question when it
    // did not grant the keyboard.
    void ready(const FocusAnswer& answer) {
        std::string why;
        if (!reaches(why)) failDelivery(why, false);
        if (portal->hasKeyboard()) return;
        using Answer = RemoteDesktopPortal::Answer;
        const std::string kept = grants ? grants->string(kRemoteDesktopRestoreTokenKey) : std::string();
        std::string token = kept;
        const Answer given = portal->requestKeyboard(answerWait, why, token);
        if (grants && token != kept) grants->set(kRemoteDesktopRestoreTokenKey, token);
        if (given == Answer::vanished) {
            // The portal died; the bus starts a new one on the next question.
            offered.reset();
            failDelivery(why, false, "The desktop's keyboard service stopped before it answered.");
        }
        if (given != Answer::granted) {
            refusal = why;
            failDelivery(why, false,
                                  given == Answer::refused      ? "Keyboard access was refused."
                                  : given == Answer::unanswered ? "The desktop did not answer the keyboard request."
                                                                : "The desktop could not give keyboard access.");
        }
        // The question had the focus; the keys must go to the field the text is for.
        if (!answer.element) {
            std::this_thread::sleep_for(500ms);
        } else if (!focusReturnsTo(*answer.element)) {
            failDelivery("the focus did not come back to the field after the desktop's question", false);
        }
    }

    // Sends the keys down in order and up in reverse, paced. Returns how many presses went
    // through before a refusal (all of them when nothing failed).
    size_t chord(const std::vector<int>& keys) {
        size_t pressed = 0;
        for (int key : keys) {
            if (!portal->key(key, true)) break;
            ++pressed;
            std::this_thread::sleep_for(keyPace);
        }
        for (size_t i = pressed; i-- > 0;) {
            portal->key(keys[i], false);
            std::this_thread::sleep_for(keyPace);
        }
        return pressed;
    }

    // Ctrl+V (Ctrl+Shift+V in a terminal); throws when the desktop ended the session.
    void pasteKeys(bool terminal) {
        std::vector<int> keys{KEY_LEFTCTRL, KEY_V};
        if (terminal) keys.insert(keys.begin() + 1, KEY_LEFTSHIFT);
        if (chord(keys) < keys.size()) {
            refusal = "the desktop ended the RemoteDesktop session";
            // V is the last key: without it the modifiers pasted nothing.
            failDelivery(refusal, false);
        }
    }

    // The paste through the compositor's clipboard, confirmed by reading the field back (a
    // read of the clipboard alone could be another window's). The user's clipboard comes
    // back when the loan ends, on every way out.
    Arrival pasteFromCompositorClipboard(const FocusAnswer& answer, const std::string& text) {
        auto loan = dataControlClipboard->lend(text);
        if (!loan) failDelivery("the compositor's clipboard could not be lent for the paste", false);
        pasteKeys(answer.terminal);
        const auto wait = std::max<std::chrono::milliseconds>(typedTextWait(decodeUTF8(text).size()), readWait);
        const TextCheck check = waitForTypedText(answer, text, wait);
        const bool read = loan->reads() > 0;
        if (check == TextCheck::shown) {
            std::this_thread::sleep_for(readSettle);  // the window may ask for more formats
            return Arrival::confirmed;
        }
        if (check == TextCheck::cannotCheck && read) return Arrival::unconfirmable;
        if (!read) failDelivery("the focused window did not read the clipboard after the paste keys", false);
        failDelivery("the field did not show the pasted text", true);
    }
};

PortalPastePath::PortalPastePath(std::shared_ptr<FocusAnswering> resolver,
                                 std::shared_ptr<DataControlClipboard> clipboard,
                                 std::shared_ptr<SessionBusConnections> buses,
                                 std::shared_ptr<PreferencesStoring> grants)
    : impl_(std::make_unique<Impl>()) {
    impl_->buses = std::move(buses);
    impl_->resolver = std::move(resolver);
    impl_->dataControlClipboard = std::move(clipboard);
    impl_->grants = std::move(grants);
}
PortalPastePath::~PortalPastePath() = default;

std::string PortalPastePath::name() const { return "paste through the RemoteDesktop portal"; }

bool PortalPastePath::reaches(const FocusAnswer& answer, std::string& why) {
    if (answer.side != FocusSide::waylandWindow) {
        why = "not a native Wayland window";
        return false;
    }
    return portalOffers(why);
}

bool PortalPastePath::portalOffers(std::string& why) {
    std::lock_guard lock(impl_->mutex);
    return impl_->reaches(why);
}

void PortalPastePath::ready(const FocusAnswer& answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->ready(answer);
}

Arrival PortalPastePath::deliver(const FocusAnswer& answer, const std::string& text) {
    if (text.empty()) return Arrival::confirmed;
    std::lock_guard lock(impl_->mutex);
    Impl& p = *impl_;
    p.ready(answer);

    if (*p.dataControl) return p.pasteFromCompositorClipboard(answer, text);

    const bool terminal = answer.terminal;
    auto loan = ClipboardLoan::lend(text);
    if (!loan) failDelivery("the clipboard could not be lent for the paste", false);
    const int readsBefore = loan->reads();
    p.pasteKeys(terminal);
    const auto deadline = Clock::now() + readWait;
    while (loan->reads() == readsBefore && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (loan->reads() == readsBefore)
        failDelivery("the focused window did not read the clipboard after the paste keys", true);
    std::this_thread::sleep_for(readSettle);
    return Arrival::confirmed;
}

}  // namespace murmurly
