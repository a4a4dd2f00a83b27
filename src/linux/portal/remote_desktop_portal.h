#pragma once
// A keyboard session of the desktop's RemoteDesktop portal (xdg-desktop-portal): the way a
// normal client may send key events on GNOME and KDE, once the user allowed it. Used by one
// thread at a time; every call is bounded.
#include <chrono>
#include <memory>
#include <string>

namespace murmurly {

class SessionBusConnections;

class RemoteDesktopPortal {
public:
    // A private connection to the session bus, made through buses; null when no bus answers.
    static std::unique_ptr<RemoteDesktopPortal> connect(SessionBusConnections& buses, int timeoutMs);
    // Ends the session, if one was started.
    ~RemoteDesktopPortal();
    RemoteDesktopPortal(const RemoteDesktopPortal&) = delete;
    RemoteDesktopPortal& operator=(const RemoteDesktopPortal&) = delete;

    // Whether a portal runs (or can be started) that lets a session send keyboard events.
    // The first call may start the portal, hence its own time limit.
    bool offersKeyboard(int timeoutMs, std::string& why);

    // vanished: the portal left the bus while asked (it died); the wait ends then.
    enum class Answer { granted, refused, unanswered, vanished, failed };
    // Creates a session and asks the user, through the portal's own dialog, to let it send
    // key events; waits at most answerWait for the answer (an unanswered question is
    // withdrawn), less when the portal leaves the bus or the connections' owner
    // quits (SessionBusConnections::abandonAll). The reason on `why` when not granted.
    Answer requestKeyboard(std::chrono::milliseconds answerWait, std::string& why);
    bool hasKeyboard() const { return started_; }

    // Presses or releases one key, given by its Linux input code (KEY_*). False when the
    // portal refused it (the session was ended by the user or the desktop).
    bool key(int code, bool pressed);

private:
    struct Impl;
    explicit RemoteDesktopPortal(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    bool started_ = false;
};

}  // namespace murmurly
