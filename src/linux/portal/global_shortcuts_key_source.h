#pragma once
// The trigger key through the desktop's GlobalShortcuts portal (GNOME 48, KDE Plasma):
// the desktop itself watches the key and tells us its press and release, so nothing needs
// the keyboard devices or a compositor binding. Runs on the thread of the watcher's loop.
#include <functional>
#include <memory>
#include <string>

#include "core/service_values.h"

namespace murmurly {

class SessionBusConnections;

class DescriptorWatching;

class GlobalShortcutsKeySource {
public:
    // The shortcut's id in the portal for a trigger ("push-to-talk-F8"), the same in every run:
    // the desktop remembers the user's approval of it. The key is part of it because GNOME
    // and KDE keep the first key bound to an id and ignore a later preferred trigger.
    static std::string shortcutId(const std::string& trigger);
    // The session's handle token, also the same in every run: KDE keeps a binding per
    // session token, and a new token's binding of a key already bound stays inactive.
    static constexpr const char* sessionToken = "murmurly_trigger";

    struct Offer {
        bool offered = false;
        std::string why;  // when not offered
    };
    // Whether the session bus has a portal with GlobalShortcuts (asking it may start it).
    static Offer probe(SessionBusConnections& buses, int timeoutMs);

    // Registers the application with the portal, creates the session and asks the desktop
    // to bind `trigger` (the portal's trigger text, "F8"); the desktop may ask the user first
    // (GNOME, once). The answer and the key's edges arrive on the watcher's loop. nullptr,
    // with the reason in `why`, when no portal takes a session.
    static std::unique_ptr<GlobalShortcutsKeySource> start(SessionBusConnections& buses,
                                                           std::shared_ptr<DescriptorWatching> watcher,
                                                           const std::string& trigger, std::string& why);
    // Ends the session: the desktop stops reporting the key.
    ~GlobalShortcutsKeySource();
    GlobalShortcutsKeySource(const GlobalShortcutsKeySource&) = delete;
    GlobalShortcutsKeySource& operator=(const GlobalShortcutsKeySource&) = delete;

    // One edge per change, strictly alternating, pressed first; a key held when the session
    // ends (the portal left, the desktop closed it) is released.
    std::function<void(FnKeyEvent)> onEvent;
    // The desktop answered the binding: `bound` with its own description of the key
    // ("Press <Shift><Control>F12", "Ctrl+Shift+F12"), or not, with the reason.
    std::function<void(bool bound, const std::string& text)> onBinding;
    // The session ended (the portal left the bus, the desktop closed it): why.
    std::function<void(const std::string& why)> onEnded;

    // Reads what the connection already holds: call once after setting the callbacks.
    void readQueued();

    // keyless: the desktop registered the shortcut without a key (Plasma 5), which the user
    // may give it in the desktop's settings.
    enum class State { asking, bound, keyless, refused, ended };
    State state() const;
    // The desktop's description of the bound key, or why it is not bound.
    std::string status() const;

private:
    struct Impl;
    explicit GlobalShortcutsKeySource(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
