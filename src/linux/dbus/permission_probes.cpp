/*
 * Answers one-shot questions about the sound server, the X display, the session bus and the input
 * devices, each over a connection or descriptor opened for that question and let go afterwards.
 * The sound probe turns a PulseAudio main loop by hand until a deadline, and its two callbacks
 * report through a state object on the probe's own stack. The display and AT-SPI checks run as
 * jobs on bounded workers and fall back to a default when no value comes back; bus names and
 * keyboards are checked on the calling thread.
 */
#include "linux/dbus/permission_probes.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <linux/input.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "core/app_identity.h"
#include "core/bounded_worker.h"
#include "linux/dbus/session_bus.h"
#include "linux/x11/x11_connection.h"

namespace murmurly {

namespace {

using Clock = std::chrono::steady_clock;

struct SoundProbeState {
    SoundServerProbe* result;
    bool withSource;
    bool done = false;
};

// PulseAudio calls this with eol 0 for the source found, then once more with a positive eol and no
// source. An unknown name or an error gives a negative eol at once, so done is set while
// sourceExists stays false.
void onSourceInfo(pa_context*, const pa_source_info* source, int eol, void* data) {
    auto* s = static_cast<SoundProbeState*>(data);
    if (source && eol == 0) s->result->sourceExists = true;
    if (eol) s->done = true;
}

// Second step of the chain: the default source's name from the server starts the lookup that ends
// in onSourceInfo(). Each path that starts no lookup sets done itself, or the probe's loop would
// run on to its deadline.
void onServerInfo(pa_context* context, const pa_server_info* info, void* data) {
    auto* s = static_cast<SoundProbeState*>(data);
    if (!info || !info->default_source_name) {
        s->done = true;
        return;
    }
    s->result->defaultSource = info->default_source_name;
    pa_operation* op = pa_context_get_source_info_by_name(context, info->default_source_name, &onSourceInfo, data);
    if (op) {
        pa_operation_unref(op);
    } else {
        s->done = true;
    }
}

// The kernel packs key bits into longs, lowest bit first. KEY_Z is 44: with 64-bit longs that is
// bit 44 of word 0, with 32-bit longs bit 12 of word 1.
bool testBit(const unsigned long* bits, int bit) {
    constexpr int width = 8 * sizeof(unsigned long);
    return (bits[bit / width] >> (bit % width)) & 1UL;
}

}  // namespace

SoundServerProbe probeSoundServer(bool mayStart, std::chrono::milliseconds limit, bool withSource) {
    SoundServerProbe result;
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return result;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), kApplicationName);
    SoundProbeState state{&result, withSource};
    bool asked = false;
    if (context &&
        pa_context_connect(context, nullptr, mayStart ? PA_CONTEXT_NOFLAGS : PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const pa_context_state_t s = pa_context_get_state(context);
            if (s == PA_CONTEXT_READY) {
                result.state = PermissionState::granted;
                if (!withSource || state.done) break;
                // The loop comes through here on each pass while the context is ready, so asked
                // keeps the server query to one.
                if (!asked) {
                    asked = true;
                    pa_operation* op = pa_context_get_server_info(context, &onServerInfo, &state);
                    if (!op) break;
                    pa_operation_unref(op);
                }
            } else if (!PA_CONTEXT_IS_GOOD(s)) {
                // A connection lost during the source query does not undo the granted already
                // recorded: the server did accept it. Otherwise only an access error counts as a
                // refusal.
                if (result.state != PermissionState::granted)
                    result.state = pa_context_errno(context) == PA_ERR_ACCESS ? PermissionState::denied
                                                                               : PermissionState::notDetermined;
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            // Leaving here also keeps a negative time from reaching pa_mainloop_prepare(), which
            // takes it as no time-out at all. The count is in microseconds: 5 s left is passed as
            // 5000000.
            if (left.count() <= 0) break;
            if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0)
                break;
        }
    }
    if (context) {
        // The context uses the loop's API, so it has to go before the loop is freed.
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    return result;
}

namespace {
constexpr auto probeStopWait = std::chrono::milliseconds(200);
}  // namespace

PermissionProbes::PermissionProbes(std::shared_ptr<SessionBusConnections> buses)
    : buses_(std::move(buses)), display_(probeStopWait, "display probe"), bus_(probeStopWait, "bus probe") {}

DisplayFacts PermissionProbes::display() {
    return display_
        .run<DisplayFacts>(std::chrono::seconds(2),
                            [] {
                                // Built inside the job and returned by value: a job whose caller
                                // gave up after two seconds can still finish without touching that
                                // caller's stack.
                                DisplayFacts facts;
                                Display* display = x11connection::open();
                                if (!display) return facts;
                                facts.reachable = true;
                                int opcode = 0, event = 0, error = 0;
                                facts.xtest = XQueryExtension(display, "XTEST", &opcode, &event, &error);
                                if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
                                    // In and out: the version this client speaks goes in, and the
                                    // one the server settles on comes back, hence the second look
                                    // at major.
                                    int major = 2, minor = 0;
                                    facts.xinput2 = XIQueryVersion(display, &major, &minor) == Success && major >= 2;
                                }
                                XCloseDisplay(display);
                                return facts;
                            })
        .value_or(DisplayFacts{});
}

BusNamesProbe PermissionProbes::busNames(const std::vector<std::string>& names, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    const auto left = [&] {
        // Never below 1 ms, so calls made after the deadline get a tiny time-out rather than zero
        // or a negative one. With a limit of 500 ms and 620 ms gone, left() gives 1.
        return int(std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    };
    BusNamesProbe probe;
    const auto address = SessionBus::address();
    auto bus = address ? buses_->open(*address) : nullptr;
    if (!bus) return probe;
    if (!bus->hello(left())) {
        probe.bus = BusNamesProbe::Bus::silent;
        return probe;
    }
    probe.bus = BusNamesProbe::Bus::answered;
    for (const std::string& name : names)
        if (bus->nameHasOwner(name, left()) || bus->isActivatable(name, left())) probe.available.insert(name);
    return probe;
}

std::optional<bool> PermissionProbes::atspiEnabled(int timeoutMs) {
    // The bound covers the whole job, while connecting and reading may each take timeoutMs. With
    // 2000, a connection made after 1500 ms leaves about 1000 ms for the read before the caller
    // gets none. The job holds its own reference to the connections, as it may outlast the
    // caller's wait.
    return bus_
        .run<std::optional<bool>>(std::chrono::milliseconds(timeoutMs + 500),
                                  [timeoutMs, buses = buses_]() -> std::optional<bool> {
                                      auto bus = buses->connect(timeoutMs);
                                      if (!bus) return std::nullopt;
                                      return bus->booleanProperty("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status",
                                                                  "IsEnabled", timeoutMs);
                                  })
        .value_or(std::nullopt);
}

bool PermissionProbes::enableAtspi(int timeoutMs) {
    return bus_
        .run<bool>(std::chrono::milliseconds(timeoutMs + 500),
                   [timeoutMs, buses = buses_] {
                       auto bus = buses->connect(timeoutMs);
                       return bus && bus->setBooleanProperty("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status",
                                                             "IsEnabled", true, timeoutMs);
                   })
        .value_or(false);
}

bool probeKeyboardReadable() {
    std::error_code ec;
    std::filesystem::directory_iterator it("/dev/input", ec), end;
    // A missing or unreadable directory sets ec and the result is false; an error while stepping
    // ends the search the same way.
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("event", 0) != 0) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        unsigned long keys[KEY_MAX / (8 * sizeof(unsigned long)) + 1] = {};
        // Asking for a letter at each end of the alphabet plus space and enter passes over devices
        // that report just a few keys, such as power buttons and mice.
        const bool keyboard = ::ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys) >= 0 && testBit(keys, KEY_A) &&
                              testBit(keys, KEY_Z) && testBit(keys, KEY_SPACE) && testBit(keys, KEY_ENTER);
        ::close(fd);
        if (keyboard) return true;
    }
    return false;
}

}  // namespace murmurly
