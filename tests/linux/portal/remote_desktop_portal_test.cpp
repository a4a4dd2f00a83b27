// The RemoteDesktop portal's question, against a stand-in portal on a private bus: what is
// kept of the answer for the next run, and how the wait for the user's answer ends when no
// answer can come.
#include "linux/portal/remote_desktop_portal.h"

#include <gtest/gtest.h>

#include <future>

#include "linux/dbus/session_bus.h"
#include "support/session_helpers.h"

namespace murmurly::testing {
namespace {

using namespace std::chrono_literals;

// Runs before the test below, which ends every bus wait of the process for good.
// What a portal may remember: a version 2 portal is asked to persist the session and given
// the token kept from an earlier run; what it answers decides what is kept for the next.
TEST(RemoteDesktopPortal, theTokenKeptFollowsThePortalsAnswer) {
    struct Case {
        const char* name;
        const char* version;
        const char* code;
        std::string kept;  // the token from an earlier run
        const char* selected;  // what SelectDevices got
        RemoteDesktopPortal::Answer answer;
        std::string keptAfter;
    };
    const std::vector<Case> cases = {
        {"first run on version 2", "2", "0", "", "selected persist_mode=2 restore_token=-",
         RemoteDesktopPortal::Answer::granted, "new-token"},
        {"later run on version 2", "2", "0", "old-token", "selected persist_mode=2 restore_token=old-token",
         RemoteDesktopPortal::Answer::granted, "new-token"},
        // A no withdraws what was remembered.
        {"refused on version 2", "2", "1", "old-token", "selected persist_mode=2 restore_token=old-token",
         RemoteDesktopPortal::Answer::refused, ""},
        // Version 1 knows neither option: they are not sent, and nothing it says is kept.
        {"version 1", "1", "0", "", "selected persist_mode=- restore_token=-", RemoteDesktopPortal::Answer::granted,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmptyBus bus;
        StandInService portal(bus.address(), {"portal", c.version, c.code, "new-token"});
        ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
        SessionBusConnections buses;
        auto remote = RemoteDesktopPortal::connect(buses, 2000);
        ASSERT_TRUE(remote);
        std::string why;
        ASSERT_TRUE(remote->offersKeyboard(2000, why)) << why;
        EXPECT_EQ(remote->version(), unsigned(std::stoi(c.version)));
        std::string token = c.kept;
        EXPECT_EQ(remote->requestKeyboard(10s, why, token), c.answer) << why;
        EXPECT_TRUE(portal.waitFor(c.selected, 2s));
        EXPECT_EQ(token, c.keptAfter);
    }
}

// The question is open (the stand-in printed "asked"); `end` ends it from outside. The wait
// for the answer must end within a moment, where it used to last the whole minute.
TEST(RemoteDesktopPortal, theQuestionEndsWhenNoAnswerCanCome) {
    struct Case {
        const char* name;
        RemoteDesktopPortal::Answer expected;
        std::function<void(StandInService&, SessionBusConnections&)> end;
    };
    const std::vector<Case> cases = {
        {"the portal dies while it asks", RemoteDesktopPortal::Answer::vanished,
         [](StandInService& portal, SessionBusConnections&) { portal.stop(); }},
        // The owner of the connections quits: every wait on them ends.
        {"the application quits while it asks", RemoteDesktopPortal::Answer::failed,
         [](StandInService&, SessionBusConnections& buses) { buses.abandonAll(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmptyBus bus;
        StandInService portal(bus.address(), {"portal"});
        ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
        SessionBusConnections buses;
        auto remote = RemoteDesktopPortal::connect(buses, 2000);
        ASSERT_TRUE(remote);
        std::string why;
        ASSERT_TRUE(remote->offersKeyboard(2000, why)) << why;
        auto answer = std::async(std::launch::async, [&] { return remote->requestKeyboard(60s, why); });
        ASSERT_TRUE(portal.waitFor("asked", 10s));
        const auto start = std::chrono::steady_clock::now();
        c.end(portal, buses);
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
        EXPECT_LT(secondsSince(start), 2.0);
        EXPECT_EQ(answer.get(), c.expected) << why;
        EXPECT_FALSE(remote->hasKeyboard());
    }
}

}  // namespace
}  // namespace murmurly::testing
