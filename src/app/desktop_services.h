#pragma once
// The desktop's long-lived connections and threads, owned in one place: the application
// and every command make one, hand its parts to the adapters that need them, and stop them
// all, in one order, when it goes.
#include <memory>

#include "core/app_config.h"

namespace murmurly {

class APIKeyStore;
class AccessibilityClient;
class CurlHTTPSession;
class DataControlClipboard;
class PermissionProbes;
class PreferencesStoring;
class SessionBusConnections;

// How config() gets the key: now (waiting on the keyring, for the commands that run once),
// or in the background, following the keyring's changes (for the application, whose GUI
// thread must never wait on another process), or not from the keyring at all (the
// environment's key only, where the session bus does not answer).
enum class KeyRead { now, inBackground, withoutKeyring };

// Owns the session-bus connections of our own (libdbus: notifications, permissions, the
// portal, remote commands), the HTTP session (libcurl and its transfer pool), the API key
// store (the secret store's connection and its worker), the permission probes' workers,
// the AT-SPI thread (the focus resolver's) and the compositor's data-control clipboard (its
// connection and thread).
//
// The order it stops them in, and why:
// 1. every wait on the session bus is cut short: a thread stuck on a peer that does not
//    answer (a portal's question, a silent keyring) then fails at once, so nothing below
//    is held up by it;
// 2. transfers in flight are cut off and waited for: their replies would go nowhere, and
//    each is handed to its caller's executor (the coordinator's), which must still exist;
// 3. the AT-SPI thread ends (bounded): it must not run while static objects go;
// 4. the key store, whose worker may be on the secret store (its bus cut in 1);
// 5. the probes' workers, which wait for a probe only a moment (each is bounded);
// 6. the data-control clipboard last: what it serves (the user's clipboard given back after
//    a paste) stays on the compositor's clipboard only while it runs.
// quit() takes steps 1 and 2, for the owner to call while the adapters it handed parts to
// still exist (after the controller's shutdown); the destructor takes them all.
class DesktopServices {
public:
    DesktopServices();
    ~DesktopServices();
    DesktopServices(const DesktopServices&) = delete;
    DesktopServices& operator=(const DesktopServices&) = delete;

    // Where the adapters that speak libdbus make their connections.
    std::shared_ptr<SessionBusConnections> buses() const { return buses_; }
    std::shared_ptr<CurlHTTPSession> httpSession() const { return http_; }
    // The key store: the desktop's secret store, the standard preferences as import
    // sources, the OPENAI_API_KEY fallback. It reads nothing until config() or refresh()
    // asks it to.
    std::shared_ptr<APIKeyStore> apiKeyStore() const { return keys_; }
    std::shared_ptr<PermissionProbes> probes() const { return probes_; }
    // The AT-SPI client (its thread starts at the first question): for the focus resolver
    // and what `check` asks the accessibility bus.
    std::shared_ptr<AccessibilityClient> accessibility() const { return accessibility_; }
    // The compositor's own clipboard, for the delivery paths' pastes into native windows.
    std::shared_ptr<DataControlClipboard> dataControlClipboard() const { return dataControl_; }

    // The configuration over this key store; OPENAI_BASE_URL, when set, names the endpoint;
    // model, language and prompt come from the standard preferences and MURMURLY_MODEL,
    // MURMURLY_LANGUAGE and MURMURLY_PROMPT at each request, the engine and the local model
    // from the settings and MURMURLY_ENGINE and MURMURLY_LOCAL_MODEL, and hands-free from
    // the settings.
    AppConfig config(KeyRead keyRead = KeyRead::inBackground) const;

    // Step 1 of the order above, for a quit that must not wait on the bus any longer:
    // every session-bus wait of the process ends now, and no new connection is made.
    void abandonBusWaits();
    // Steps 1 and 2: nothing waits on the bus or the network from here.
    void quit();

private:
    std::shared_ptr<SessionBusConnections> buses_;
    std::shared_ptr<CurlHTTPSession> http_;
    std::shared_ptr<APIKeyStore> keys_;
    std::shared_ptr<PermissionProbes> probes_;
    std::shared_ptr<AccessibilityClient> accessibility_;
    std::shared_ptr<DataControlClipboard> dataControl_;
};

// The standard preferences store ($XDG_CONFIG_HOME/murmurly/murmurly.conf).
std::shared_ptr<PreferencesStoring> standardPreferences();

}  // namespace murmurly
