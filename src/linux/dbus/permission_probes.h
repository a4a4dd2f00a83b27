#pragma once
// The one-shot checks behind the permission states, shared by the permission service
// and `murmurly check`. Every one is bounded in time and may be called from any thread
// but the GUI thread's hot paths (each may take up to its bound).
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <vector>
#include <string>

#include "core/bounded_worker.h"
#include "core/service_values.h"

namespace murmurly {

class SessionBusConnections;

struct SoundServerProbe {
    // granted when the server accepts a connection, denied when it refuses one,
    // notDetermined when none answers within the bound.
    PermissionState state = PermissionState::notDetermined;
    // With withSource: the default source's name, and whether that source exists.
    std::string defaultSource;
    bool sourceExists = false;
};
// With mayStart, the client library may start a server (autospawn, as client.conf says).
SoundServerProbe probeSoundServer(bool mayStart, std::chrono::milliseconds limit, bool withSource = false);

struct DisplayFacts {
    bool reachable = false;
    bool xtest = false;
    bool xinput2 = false;  // what the key monitor's X11 source listens with
};

// What the session bus says about some names, all within one bound.
struct BusNamesProbe {
    // absent: no bus is configured or none listens there; silent: one accepted the
    // connection and did not answer in time.
    enum class Bus { absent, silent, answered };
    Bus bus = Bus::absent;
    std::set<std::string> available;  // owned now, or startable by the bus
};

// The checks that may meet a peer with no time-out of its own: opening a display whose
// server stopped answering, libdbus's authentication with a bus that accepts the
// connection and stays silent. Each kind runs on a worker of its own, so a hung server
// never costs more than that worker's bounded number of threads. The owner (the desktop's
// services) lets them go at its end: a probe still running then was given up by its caller
// and is left to end by itself (it touches only Xlib or libdbus and what it owns). The bus
// is reached through the owner's connections.
class PermissionProbes {
public:
    explicit PermissionProbes(std::shared_ptr<SessionBusConnections> buses);

    // The connections the probes (and the watches of the permission service) make.
    SessionBusConnections& buses() const { return *buses_; }

    // The X display of DISPLAY; all false when none answers within two seconds.
    DisplayFacts display();
    // org.a11y.Status.IsEnabled on the session bus; none when the bus does not answer.
    std::optional<bool> atspiEnabled(int timeoutMs = 2000);
    // Turns AT-SPI on (IsEnabled, never ScreenReaderEnabled); false when the bus refused.
    bool enableAtspi(int timeoutMs = 2000);
    // What the session bus says about some names, all within one bound.
    BusNamesProbe busNames(const std::vector<std::string>& names, std::chrono::milliseconds limit);

private:
    std::shared_ptr<SessionBusConnections> buses_;
    BoundedWorker display_;
    BoundedWorker bus_;
};

// A keyboard event device (one reporting letter keys) that this process may read.
bool probeKeyboardReadable();

}  // namespace murmurly
