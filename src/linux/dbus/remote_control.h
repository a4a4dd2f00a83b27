#pragma once
// One instance per session, and remote control of it: the running instance owns a name on
// the session bus and answers "show configuration", "press", "release", "toggle", "retry"
// (send the kept recording again) and "last" (the latest transcript).
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace murmurly {

class SessionBusConnections;

enum class RemoteCommand { showConfiguration, press, release, toggle, retry, lastTranscript };

// What the instance answers a command: refused (with the reason as text), or done (with
// what to print, if anything).
struct RemoteReply {
    bool done = true;
    std::string text;
};

// "press" -> press, ...; none for any other word.
std::optional<RemoteCommand> remoteCommandFromName(const std::string& name);

class RemoteControlServer {
public:
    explicit RemoteControlServer(std::function<RemoteReply(RemoteCommand)> handler);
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

// How long a command may take at most, the bus's own answers included.
inline constexpr std::chrono::seconds kRemoteCommandTimeout{2};

// Sends a command to the running instance and prints its answer's text, if any, to out. 0
// on success; otherwise prints why to err and returns 1 (no running instance, it refused,
// or it did not answer within kRemoteCommandTimeout) or 2 (no session bus, or one that did
// not answer within kRemoteCommandTimeout). Needs no Qt application.
int sendRemoteCommand(RemoteCommand command, SessionBusConnections& buses, std::ostream& out, std::ostream& err);
// Whether a session bus can be reached at all.
bool sessionBusAvailable();

}  // namespace murmurly
