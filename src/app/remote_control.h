#pragma once
// One instance per session, and remote control of it: the running instance owns a name on
// the session bus and answers "show configuration", "press", "release" and "toggle".
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace murmurly {

enum class RemoteCommand { showConfiguration, press, release, toggle };

// "press" -> press, ...; none for any other word.
std::optional<RemoteCommand> remoteCommandFromName(const std::string& name);

class RemoteControlServer {
public:
    explicit RemoteControlServer(std::function<void(RemoteCommand)> handler);
    ~RemoteControlServer();
    // Takes the bus name; false when another instance holds it (or there is no bus).
    bool claim();
    // Tells listeners the dictation state's name ("idle", "recording", ...): answered by
    // State() and announced by the StateChanged signal.
    void publishState(const std::string& name);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sends a command to the running instance. 0 on success; otherwise prints why to err and
// returns 1 (no running instance) or 2 (no session bus).
int sendRemoteCommand(RemoteCommand command, std::ostream& err);
// Whether a session bus can be reached at all.
bool sessionBusAvailable();

}  // namespace murmurly
