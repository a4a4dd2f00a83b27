// The permission mapping with the session's services present and taken away one by one.
#include "linux/dbus/permission_probes.h"
#include "linux/dbus/session_bus_connections.h"
#include "linux/dbus/permission_service.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/session_helpers.h"
#include "support/eventually.h"

namespace murmurly::testing {
namespace {

using PS = PermissionState;

// org.a11y.Status property of the session's AT-SPI bus, read by dbus-send.
std::string a11yProperty(const std::string& name) {
    const auto reply = output(
        "dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Get "
        "string:org.a11y.Status string:" + name + " 2>&1");
    // Error text also ends up in the reply through 2>&1, so a call that failed reads "false" just
    // as a property that is off does; "true" is the answer that proves the property was read.
    return reply.find("boolean true") != std::string::npos ? "true" : "false";
}
// Sets the switch from outside the service under test, so the service can learn of it only by
// watching or reading the bus. The output is thrown away: a failed call shows up only in what the
// caller checks next.
void setIsEnabled(bool value) {
    output(std::string("dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                       "org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled "
                       "variant:boolean:") + (value ? "true" : "false") + " >/dev/null 2>&1");
}

// Looks only for the directory, not for a device this process can read. Where it exists, the test
// of missing desktop pieces leaves the input monitoring answers unchecked.
bool keyboardDevicesPresent() { return std::filesystem::exists("/dev/input"); }

struct MicrophoneAnswer {
    bool granted = false;
    bool tickedWhileWaiting = false;  // a 50 ms timer on the same thread fired before the answer
};

// Runs the microphone request on a one-thread executor.
MicrophoneAnswer requestMicrophone(PermissionService& service) {
    asio::io_context io;
    // Stays empty when the coroutine ends with an exception, which keeps a failed request apart
    // from a plain "not granted".
    std::optional<bool> answer;
    bool ticked = false, tickedBeforeAnswer = false;
    asio::steady_timer tick(io, std::chrono::milliseconds(50));
    tick.async_wait([&](std::error_code) { ticked = true; });
    asio::co_spawn(io, service.requestMicrophoneAccess(), [&](std::exception_ptr e, bool granted) {
        if (!e) answer = granted;
        // Copied before the cancel below: the timer's handler ignores its error code and sets
        // ticked on a cancelled wait too, so reading ticked after run() would give true every
        // time.
        tickedBeforeAnswer = ticked;
        tick.cancel();
    });
    // Returns once the request and the timer are both finished; cancelling the timer spares a
    // quick answer the rest of the 50 ms.
    io.run();
    EXPECT_TRUE(answer.has_value());
    return {answer.value_or(false), tickedBeforeAnswer};
}

// A sound server of our own on a private socket, started and stopped by the test.
class PrivateSoundServer {
public:
    PrivateSoundServer() : socket_((dir_.path() / "native").string()) {}
    void start() {
        const auto script = dir_.path() / "server.pa";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before the server is started to read it.
        std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_ << "\n";
        // Off the session bus, where the session's own server holds the sound server's name.
        ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/murmurly-test/bus");
        daemon_.emplace(std::vector<std::string>{"pulseaudio", "-n", "-F", script.string(), "--daemonize=no",
                                                 "--exit-idle-time=-1", "--use-pid-file=no"});
        // Waits up to 5 s (500 x 10 ms) for the socket to appear. Running out of time is not
        // reported here; the caller's first check of the microphone shows it.
        for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void stop() {
        daemon_.reset();
        // A socket file left behind would end the wait in the next start() at once, before the new
        // server listens.
        std::filesystem::remove(socket_);
    }
    // The same across stop() and start(), so a PULSE_SERVER set once still points at the restarted
    // server.
    std::string address() const { return "unix:" + socket_; }

private:
    // The order of these members matters: socket_ is built from dir_, and daemon_, declared last,
    // is destroyed first, while the directory still exists.
    TempDir dir_;
    std::string socket_;
    std::optional<Child> daemon_;
};

class PermissionServiceTest : public ::testing::Test {
protected:
    // The switch belongs to the whole session, so a test that ends with it off, even by a failed
    // assertion, would otherwise change what later tests read.
    void TearDown() override { setIsEnabled(true); }  // as the session started
};

TEST_F(PermissionServiceTest, everythingPresentReadsGranted) {
    PermissionService service(std::make_shared<PermissionProbes>(std::make_shared<SessionBusConnections>()));
    EXPECT_EQ(service.snapshot(), (PermissionSnapshot{PS::granted, PS::granted, PS::granted}));
    EXPECT_TRUE(requestMicrophone(service).granted);
    EXPECT_TRUE(service.requestAccessibilityAccess());
    EXPECT_TRUE(service.requestInputMonitoringAccess());
}

TEST_F(PermissionServiceTest, noSoundServerLeavesTheMicrophoneUndetermined) {
    // Declared before the service, so the variable is already in place when the service is built
    // and is restored only after the service is gone.
    ScopedEnv pulse("PULSE_SERVER", "unix:/nonexistent/murmurly-test/native");
    PermissionService service(std::make_shared<PermissionProbes>(std::make_shared<SessionBusConnections>()));
    EXPECT_EQ(service.snapshot().microphone, PS::notDetermined);
    EXPECT_FALSE(requestMicrophone(service).granted);
}

// A server that takes the connection and never says a word: the snapshot answers at once
// with what is known, and the request gives up without holding up its thread.
TEST_F(PermissionServiceTest, aSoundServerThatNeverAnswersIsGivenUpOn) {
    SilentSocket silent;
    ScopedEnv pulse("PULSE_SERVER", "unix:" + silent.path());
    PermissionService service(std::make_shared<PermissionProbes>(std::make_shared<SessionBusConnections>()));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(service.snapshot().microphone, PS::notDetermined);
    const auto answer = requestMicrophone(service);
    EXPECT_FALSE(answer.granted);
    // True only if the request took longer than the 50 ms timer and left the executor free to run
    // it in the meantime.
    EXPECT_TRUE(answer.tickedWhileWaiting);
}

TEST_F(PermissionServiceTest, theMicrophoneFollowsTheSoundServerAsItGoesAndComesBack) {
    PrivateSoundServer server;
    server.start();
    ScopedEnv pulse("PULSE_SERVER", server.address());
    PermissionService service(std::make_shared<PermissionProbes>(std::make_shared<SessionBusConnections>()));
    // Atomic because the handler may run on a thread other than the test's.
    std::atomic<int> told{0};
    service.setChangeHandler([&] { ++told; });
    ASSERT_EQ(service.snapshot().microphone, PS::granted);

    server.stop();
    EXPECT_TRUE(eventually([&] { return service.snapshot().microphone == PS::notDetermined; }));
    // A lower bound, since one change may be announced more than once.
    EXPECT_GE(told.load(), 1);
    server.start();
    EXPECT_TRUE(eventually([&] { return service.snapshot().microphone == PS::granted; }));
    EXPECT_GE(told.load(), 2);
}

TEST_F(PermissionServiceTest, accessibilityFollowsTheDesktopSwitchAndTheRequestTurnsItOn) {
    PermissionService service(std::make_shared<PermissionProbes>(std::make_shared<SessionBusConnections>()));
    ASSERT_EQ(service.snapshot().accessibility, PS::granted);
    std::atomic<int> told{0};
    service.setChangeHandler([&] { ++told; });
    setIsEnabled(false);
    EXPECT_TRUE(eventually([&] { return service.snapshot().accessibility == PS::denied; }))
        << "the watch hears the switch without being asked";
    EXPECT_GE(told.load(), 1);
    EXPECT_TRUE(service.requestAccessibilityAccess());
    EXPECT_EQ(a11yProperty("IsEnabled"), "true");
    EXPECT_EQ(a11yProperty("ScreenReaderEnabled"), "false");  // never the screen reader
    // Read without waiting: once the request has returned, the next snapshot must already show its
    // effect.
    EXPECT_EQ(service.snapshot().accessibility, PS::granted);
}

TEST_F(PermissionServiceTest, missingDesktopPiecesDenyWhatNeedsThem) {
    struct Case {
        const char* name;
        // An empty bus keeps the session's own. An empty display means "no DISPLAY" only where bus
        // is empty too; with a bus given, the display is left alone.
        std::optional<std::string> display, bus;
        PS accessibility, inputMonitoring;
    };
    // Both outlive the loop, because the cases hold only their addresses as strings.
    EmptyBus empty;
    SilentSocket silentBus;
    const std::vector<Case> cases = {
        {"no X display", std::nullopt, std::nullopt, PS::denied, PS::denied},
        {"an X display nobody serves", std::string(":987"), std::nullopt, PS::denied, PS::denied},
        {"no session bus", std::nullopt, deadSocketAddress(), PS::denied, PS::granted},
        {"a bus without AT-SPI", std::nullopt, empty.address(), PS::denied, PS::granted},
        {"a bus that never answers", std::nullopt, "unix:path=" + silentBus.path(), PS::denied, PS::granted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the service in each round, so the changed environment covers its whole
        // life and is put back before the next case.
        std::optional<ScopedEnv> display, bus;
        // For "no X display" both fields are empty, so DISPLAY is overridden with no value; for
        // "no session bus" the bus is set, so this line is skipped and the real display stays.
        if (!c.bus) display.emplace("DISPLAY", c.display);
        if (c.bus) bus.emplace("DBUS_SESSION_BUS_ADDRESS", *c.bus);
        PermissionService service(std::make_shared<PermissionProbes>(std::make_shared<SessionBusConnections>()));
        // The first readings may take their bounds on the watch's thread.
        eventually([&] { return service.snapshot().inputMonitoring == c.inputMonitoring || keyboardDevicesPresent(); },
                   std::chrono::seconds(5));
        // One snapshot serves the checks below. The wait above discards its result, so a reading
        // that never settled fails here, with the case's name in the trace.
        const auto snapshot = service.snapshot();
        EXPECT_EQ(snapshot.microphone, PS::granted);
        EXPECT_EQ(snapshot.accessibility, c.accessibility);
        EXPECT_FALSE(service.requestAccessibilityAccess());
        // A machine whose keyboards this process can read grants input monitoring anyway.
        if (!keyboardDevicesPresent()) {
            EXPECT_EQ(snapshot.inputMonitoring, c.inputMonitoring);
            EXPECT_EQ(service.requestInputMonitoringAccess(), c.inputMonitoring == PS::granted);
        }
    }
}

TEST_F(PermissionServiceTest, snapshotsCanBeTakenFromManyThreadsAtOnce) {
    PermissionService service(std::make_shared<PermissionProbes>(std::make_shared<SessionBusConnections>()));
    std::vector<std::thread> threads;
    // Sized before the threads start: each writes only its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<PermissionSnapshot> seen(6);
    // The index is captured by value, because the loop changes i while the threads are starting.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = service.snapshot(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, (PermissionSnapshot{PS::granted, PS::granted, PS::granted}));
}

}  // namespace
}  // namespace murmurly::testing
