// The session-bus connection's bounds, against buses that never answer.
#include "linux/dbus/session_bus.h"

#include <gtest/gtest.h>

#include <future>

#include "support/session_helpers.h"

namespace murmurly::testing {
namespace {

// Connecting, authenticating included, gives up after its bound wherever the other end
// keeps silent; it used to wait forever for a bus that accepted and never answered.
TEST(SessionBus, connectingGivesUpAfterItsBound) {
    SilentSocket silent;
    const auto start = std::chrono::steady_clock::now();
    SessionBusConnections buses;
    EXPECT_EQ(buses.connect("unix:path=" + silent.path(), 300), nullptr);
    EXPECT_LT(secondsSince(start), 2.0);
}

// One owner's quit ends the waits of its own connections, at once and for good, and leaves
// every other owner's connections to the same bus working.
TEST(SessionBus, quittingCutsTheWaitsOfItsOwnConnectionsOnly) {
    EmptyBus bus;
    SessionBusConnections quitting, staying;
    auto waiting = quitting.connect(bus.address(), 2000);
    auto other = staying.connect(bus.address(), 2000);
    ASSERT_TRUE(waiting && other);
    auto signal = std::async(std::launch::async, [&] {
        return DBusMessagePtr(waiting->waitForSignal("org.example.Never", "Comes", "/", 30000));
    });
    ASSERT_EQ(signal.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    const auto start = std::chrono::steady_clock::now();
    quitting.abandonAll();
    ASSERT_EQ(signal.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(signal.get(), nullptr);
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_EQ(quitting.connect(bus.address(), 2000), nullptr);

    EXPECT_TRUE(other->nameHasOwner("org.freedesktop.DBus", 2000));
    EXPECT_NE(staying.connect(bus.address(), 2000), nullptr);
}

}  // namespace
}  // namespace murmurly::testing
