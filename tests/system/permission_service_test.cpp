// The permission mapping with the session's services present and taken away one by one.
#include "system/permission_service.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "session_helpers.h"

namespace murmurly::testing {
namespace {

using PS = PermissionState;

// org.a11y.Status property of the session's AT-SPI bus, read by dbus-send.
std::string a11yProperty(const std::string& name) {
    const auto reply = output(
        "dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Get "
        "string:org.a11y.Status string:" + name + " 2>&1");
    // A failed call prints an error instead of a value, and that text lacks "boolean true" too, so
    // a property that cannot be read counts as "false".
    return reply.find("boolean true") != std::string::npos ? "true" : "false";
}
// With --print-reply dbus-send waits for the answer, so the switch has been handled when this
// returns. The outcome is discarded: a Set that failed shows only in the expectations that follow.
void setIsEnabled(bool value) {
    output(std::string("dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                       "org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled "
                       "variant:boolean:") + (value ? "true" : "false") + " >/dev/null 2>&1");
}

// Looks only for the directory; where it exists, the input monitoring expectations below are left
// out.
bool keyboardDevicesPresent() { return std::filesystem::exists("/dev/input"); }

struct MicrophoneAnswer {
    bool granted = false;
    bool tickedWhileWaiting = false;  // a 50 ms timer on the same thread fired before the answer
};

// Runs the microphone request on a one-thread executor.
MicrophoneAnswer requestMicrophone(PermissionService& service) {
    asio::io_context io;
    std::optional<bool> answer;
    // ticked is the live flag and tickedBeforeAnswer its copy from the moment of the answer. The
    // timer's handler ignores its error code and so sets ticked on cancellation too; with an
    // answer after 10 ms the copy stays false although ticked ends up true.
    bool ticked = false, tickedBeforeAnswer = false;
    asio::steady_timer tick(io, std::chrono::milliseconds(50));
    tick.async_wait([&](std::error_code) { ticked = true; });
    asio::co_spawn(io, service.requestMicrophoneAccess(), [&](std::exception_ptr e, bool granted) {
        if (!e) answer = granted;
        tickedBeforeAnswer = ticked;
        // Without this, io.run() would go on until the 50 ms are over even when the answer came at
        // once.
        tick.cancel();
    });
    io.run();
    // Still empty when the request ended with an exception, which fails the test here instead of
    // passing for a refusal.
    EXPECT_TRUE(answer.has_value());
    return {answer.value_or(false), tickedBeforeAnswer};
}

class PermissionServiceTest : public ::testing::Test {
protected:
    void TearDown() override { setIsEnabled(true); }  // as the session started
    PermissionService service;
};

TEST_F(PermissionServiceTest, everythingPresentReadsGranted) {
    EXPECT_EQ(service.snapshot(), (PermissionSnapshot{PS::granted, PS::granted, PS::granted}));
    EXPECT_TRUE(requestMicrophone(service).granted);
    EXPECT_TRUE(service.requestAccessibilityAccess());
    EXPECT_TRUE(service.requestInputMonitoringAccess());
}

TEST_F(PermissionServiceTest, noSoundServerLeavesTheMicrophoneUndetermined) {
    ScopedEnv pulse("PULSE_SERVER", "unix:/nonexistent/murmurly-test/native");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service.snapshot().microphone, PS::notDetermined);
    EXPECT_FALSE(requestMicrophone(service).granted);
    EXPECT_LT(secondsSince(start), 3.0);
}

TEST_F(PermissionServiceTest, aSoundServerThatNeverAnswersIsGivenUpOn) {
    SilentSocket silent;
    ScopedEnv pulse("PULSE_SERVER", "unix:" + silent.path());
    EXPECT_EQ(service.snapshot().microphone, PS::notDetermined);
    // The request waits for it without holding up its thread.
    const auto answer = requestMicrophone(service);
    EXPECT_FALSE(answer.granted);
    // A request that blocked the io_context's only thread would keep the timer's handler from
    // running before the answer, even with the 50 ms long past.
    EXPECT_TRUE(answer.tickedWhileWaiting);
}

TEST_F(PermissionServiceTest, accessibilityFollowsTheDesktopSwitchAndTheRequestTurnsItOn) {
    setIsEnabled(false);
    EXPECT_EQ(service.snapshot().accessibility, PS::denied);  // read afresh, nothing cached
    EXPECT_TRUE(service.requestAccessibilityAccess());
    EXPECT_EQ(a11yProperty("IsEnabled"), "true");
    EXPECT_EQ(a11yProperty("ScreenReaderEnabled"), "false");  // never the screen reader
    EXPECT_EQ(service.snapshot().accessibility, PS::granted);
}

TEST_F(PermissionServiceTest, missingDesktopPiecesDenyWhatNeedsThem) {
    struct Case {
        const char* name;
        // Each case changes one variable: a bus value replaces the session bus address and leaves
        // DISPLAY alone, otherwise display is applied, where nullopt stands for no DISPLAY.
        std::optional<std::string> display, bus;
        PS accessibility, inputMonitoring;
    };
    EmptyBus empty;
    const std::vector<Case> cases = {
        {"no X display", std::nullopt, std::nullopt, PS::denied, PS::denied},
        {"an X display nobody serves", std::string(":987"), std::nullopt, PS::denied, PS::denied},
        {"no session bus", std::nullopt, deadSocketAddress(), PS::denied, PS::granted},
        {"a bus without AT-SPI", std::nullopt, empty.address(), PS::denied, PS::granted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that one case's environment ends before the next begins.
        std::optional<ScopedEnv> display, bus;
        if (!c.bus) display.emplace("DISPLAY", c.display);
        if (c.bus) bus.emplace("DBUS_SESSION_BUS_ADDRESS", *c.bus);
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
    std::vector<std::thread> threads;
    // Sized before the first thread starts: each thread writes only the element of its own i, so
    // the vector needs no lock and never moves under them. The joins come before seen is read.
    std::vector<PermissionSnapshot> seen(6);
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = service.snapshot(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, (PermissionSnapshot{PS::granted, PS::granted, PS::granted}));
}

}  // namespace
}  // namespace murmurly::testing
