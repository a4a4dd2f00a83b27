// Notifications against the session's real notification server (dunst), read back from
// its history.
#include "linux/dbus/notification_service.h"
#include "linux/dbus/session_bus_connections.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/owned_thread.h"
#include "support/session_helpers.h"

namespace murmurly::testing {
namespace {

struct Shown {
    std::string app, summary, body;
    long id;
};

// Everything the server has shown so far: closes what is on screen (so it moves to the
// history) and reads the history.
std::vector<Shown> shownNotifications() {
    for (int i = 0; i < 20; ++i) {
        output("dunstctl close-all");
        const auto counts = output("dunstctl count displayed; dunstctl count waiting");
        if (counts == "0\n0\n") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto history = nlohmann::json::parse(output("dunstctl history"));
    std::vector<Shown> shown;
    for (const auto& n : history["data"][0]) {
        shown.push_back({n["appname"]["data"], n["summary"]["data"], n["body"]["data"], n["id"]["data"]});
    }
    return shown;
}

// The id of the newest notification shown so far (0 for none): other tests in the session
// may have shown some with the same summary.
long newestShownId() {
    long newest = 0;
    for (const auto& n : shownNotifications()) newest = std::max(newest, n.id);
    return newest;
}

// The notifications with this summary shown after the one with id `since`, waiting up to
// 5 s for `count` of them.
std::vector<Shown> waitForShown(const std::string& summary, size_t count, long since) {
    std::vector<Shown> matching;
    for (int i = 0; i < 100; ++i) {
        matching.clear();
        for (auto& n : shownNotifications())
            if (n.summary == summary && n.id > since) matching.push_back(n);
        if (matching.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return matching;
}

TEST(NotificationService, everyCallIsANewNotificationFromMurmurly) {
    const long since = newestShownId();
    NotificationService service(std::make_shared<SessionBusConnections>());
    ASSERT_TRUE(service.isAvailable());
    service.notify("Murmurly", "No editable field focused. Transcript copied to clipboard.");
    // The coordinator calls from a thread of its own.
    std::thread([&] { service.notify("Murmurly", "No editable field focused. Transcript copied to clipboard."); }).join();

    const auto shown = waitForShown("Murmurly", 2, since);
    ASSERT_EQ(shown.size(), 2u);
    for (const auto& n : shown) {
        EXPECT_EQ(n.app, "Murmurly");
        EXPECT_EQ(n.body, "No editable field focused. Transcript copied to clipboard.");
    }
    EXPECT_NE(shown[0].id, shown[1].id);
}

TEST(NotificationService, sendsWhatIsStillQueuedWhenItGoes) {
    const long since = newestShownId();
    const int threads = OwnedThread::running();
    {
        NotificationService service(std::make_shared<SessionBusConnections>());
        for (int i = 0; i < 3; ++i) service.notify("Murmurly Error", "Audio recording is not active.");
    }
    EXPECT_EQ(OwnedThread::running(), threads) << "its worker outlived it";
    EXPECT_EQ(waitForShown("Murmurly Error", 3, since).size(), 3u);
}

TEST(NotificationService, askingForAuthorizationReturnsAtOnce) {
    NotificationService service(std::make_shared<SessionBusConnections>());
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(io, service.requestAuthorization(), [&](std::exception_ptr e) { finished = !e; });
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(finished);
}

TEST(NotificationService, isSilentWithoutANotificationServer) {
    const auto before = shownNotifications().size();
    struct Case {
        const char* name;
        std::function<std::string()> address;
    };
    EmptyBus empty;
    const std::vector<Case> cases = {
        {"no session bus", [] { return deadSocketAddress(); }},
        {"a bus without a notification server", [&] { return empty.address(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<NotificationService> service;
        {
            ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.address());
            const auto start = std::chrono::steady_clock::now();
            service = std::make_unique<NotificationService>(std::make_shared<SessionBusConnections>());
            EXPECT_LT(secondsSince(start), 1.5);  // nothing waited for
        }
        EXPECT_FALSE(service->isAvailable());
        service->notify("Murmurly Error", "nobody hears this");
        asio::io_context io;
        asio::co_spawn(io, service->requestAuthorization(), [](std::exception_ptr) {});
        io.run();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(shownNotifications().size(), before);
}

// Nothing waits on a peer that keeps silent: not the constructor (on the GUI thread), not a
// notice, and not quitting, which drops what the peer never took. A silent server used to
// cost 2 s at construction and 5 s for each queued notice at the end.
TEST(NotificationService, neverWaitsOnASilentPeer) {
    EmptyBus bus;
    StandInService server(bus.address(), {"silent", "org.freedesktop.Notifications"});
    SilentSocket silentBus;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a notification server that never answers", bus.address()},
        {"a bus that never answers", "unix:path=" + silentBus.path()},
    };
    for (const auto& [name, address] : cases) {
        SCOPED_TRACE(name);
        ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", address);
        const int threads = OwnedThread::running();
        const auto start = std::chrono::steady_clock::now();
        {
            NotificationService service(std::make_shared<SessionBusConnections>());
            EXPECT_LT(secondsSince(start), 0.5);  // the constructor asks nobody
            for (int i = 0; i < 10; ++i) service.notify("Murmurly Error", "The transcription server did not answer.");
            EXPECT_LT(secondsSince(start), 0.5);
        }
        EXPECT_LT(secondsSince(start), 2.0);  // where it took 2 s + 10 x 5 s
        EXPECT_EQ(OwnedThread::running(), threads) << "its worker outlived it";
    }
}

}  // namespace
}  // namespace murmurly::testing
