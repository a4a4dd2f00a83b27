#pragma once
// Pasting through the clipboard with keys sent by the desktop's RemoteDesktop portal: the
// way into native Wayland fields that offer neither a virtual keyboard nor EditableText on
// GNOME and KDE (terminals, browsers, Qt 5 fields). The user is asked once; where the portal
// can remember the answer (version 2) a later run starts without asking. Their clipboard is
// put back after the paste. Where the compositor keeps a clipboard of its own
// for native windows (KDE Plasma), that one is lent through data control instead of ours.
#include <memory>
#include <string>

#include "core/delivery_path.h"
#include "core/preferences_storing.h"

namespace murmurly {

class DataControlClipboard;
class SessionBusConnections;

class PortalPastePath final : public DeliveryPath {
public:
    // The resolver tells when the focus is back in the field after the desktop's question;
    // clipboard is the compositor's own, lent where it keeps one for native windows; the
    // portal is reached through buses; `grants` keeps the portal's restore token between
    // runs (nullptr: asked every run).
    PortalPastePath(std::shared_ptr<FocusAnswering> resolver, std::shared_ptr<DataControlClipboard> clipboard,
                    std::shared_ptr<SessionBusConnections> buses, std::shared_ptr<PreferencesStoring> grants = nullptr);
    ~PortalPastePath() override;

    std::string name() const override;
    // A native Wayland window has the focus, a portal offers keyboard events, the user has
    // not said no in this run, and this process has a clipboard to paste from (the running
    // application, not the CLI). Asks nobody anything.
    bool reaches(const FocusAnswer& answer, std::string& why) override;
    // Whether a portal offers keyboard events, wherever the focus is.
    bool portalOffers(std::string& why);
    // The first time in a run: asks the user, through the desktop's own question, to let
    // Murmurly send keys (or restores the answer of an earlier run, asking nothing), and waits
    // until the focus is back in the answer's element. A no is
    // kept for the rest of the run. When the desktop did not grant the keys, throws
    // Failure<DeliveryPathError> whose notice says why (refused, unanswered, the portal went away).
    void ready(const FocusAnswer& answer) override;
    // Puts the text on the clipboard, presses Ctrl+V (Ctrl+Shift+V in a terminal), and
    // confirms once the focused application read the clipboard (on the compositor's own
    // clipboard: once the field reads back with the text); then puts the user's clipboard back.
    Arrival deliver(const FocusAnswer& answer, const std::string& text) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
