// The session-bus connection's bounds, against buses that never answer.
#include "linux/dbus/session_bus.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace murmurly::testing
