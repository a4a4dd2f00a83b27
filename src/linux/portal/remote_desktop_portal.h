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
    // With an appId (the installed .desktop file's base name) the connection is registered
    // with the portal under it first, so a session restored later is the same application's.
    static std::unique_ptr<RemoteDesktopPortal> connect(SessionBusConnections& buses, int timeoutMs,
                                                        const std::string& appId = {});
    // Ends the session, if one was started.
    ~RemoteDesktopPortal();
    RemoteDesktopPortal(const RemoteDesktopPortal&) = delete;
    RemoteDesktopPortal& operator=(const RemoteDesktopPortal&) = delete;

    // Whether a portal runs (or can be started) that lets a session send keyboard events.
    // The first call may start the portal, hence its own time limit.
    bool offersKeyboard(int timeoutMs, std::string& why);

    // vanished: the portal left the bus while asked (it died); the wait ends then.
    enum class Answer { granted, refused, unanswered, vanished, failed };
    // The interface's version, known after offersKeyboard() (0 before). Version 2 portals
    // can remember the user's answer across runs.
    unsigned version() const { return version_; }
    // How the portal asks after the first answer, for `murmurly check` (after offersKeyboard):
    // once per run (version 1), or once for good, under the registered application id.
    std::string remembering() const;

    // Creates a session and asks the user, through the portal's own dialog, to let it send
    // key events; waits at most answerWait for the answer (an unanswered question is
    // withdrawn), less when the portal leaves the bus or the connections' owner
    // quits (SessionBusConnections::abandonAll). The reason on `why` when not granted.
    // On a version 2 portal the answer is asked to be remembered: a non-empty restoreToken
    // (from an earlier run) lets the portal start the session without asking again. Once
    // granted, restoreToken holds the token the portal gave for the next run (GNOME 48 gives
    // the same again; empty when it gave none); a refusal empties it; otherwise it is left
    // as it was.
    // It is a grant: keep it private and never log it.
    Answer requestKeyboard(std::chrono::milliseconds answerWait, std::string& why, std::string& restoreToken);
    Answer requestKeyboard(std::chrono::milliseconds answerWait, std::string& why) {
        std::string none;
        return requestKeyboard(answerWait, why, none);
    }
    bool hasKeyboard() const { return started_; }

    // Presses or releases one key, given by its Linux input code (KEY_*). False when the
    // portal refused it (the session was ended by the user or the desktop).
    bool key(int code, bool pressed);

private:
    struct Impl;
    explicit RemoteDesktopPortal(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    bool started_ = false;
    unsigned version_ = 0;
    // Why the application id was not registered; empty when it was.
    std::string unregistered_;
};

}  // namespace murmurly
