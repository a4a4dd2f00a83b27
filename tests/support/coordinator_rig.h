#pragma once
// A DictationCoordinator wired to the fakes, with a manual wall clock and a recorded
// sequence of the states and events it reports.
#include <asio/co_spawn.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

#include "core/dictation_coordinator.h"
#include "support/fake_services.h"
#include "support/temp_dir.h"

namespace murmurly::testing {

class CoordinatorRig : public CoordinatorFakes {
public:
    explicit CoordinatorRig(std::chrono::milliseconds errorDisplay = std::chrono::milliseconds(50),
                            std::string apiKey = "sk-test") {
        key = std::move(apiKey);
        AppConfig config;
        config.keyProvider = [this] {
            std::lock_guard g(keyMutex);
            return key;
        };
        config.keyPendingProvider = [this] { return keyPending.load(); };
        make(std::move(config), errorDisplay);
    }
    // With a configuration of the test's (its key store, say) and, when given, a transcription
    // client instead of the fake one.
    CoordinatorRig(AppConfig config, std::chrono::milliseconds errorDisplay,
                   std::shared_ptr<Transcribing> client = nullptr) {
        make(std::move(config), errorDisplay, std::move(client));
    }

    // Makes the coordinator again with what outlives a failed dictation.
    void remake(DictationSafekeeping kept) {
        coordinator.reset();
        safekeeping = std::move(kept);
        make(madeWith.config, madeWith.errorDisplay, madeWith.client);
    }

    void make(AppConfig config, std::chrono::milliseconds errorDisplay, std::shared_ptr<Transcribing> client = nullptr) {
        madeWith = {config, errorDisplay, client};
        if (!client) client = transcriber;
        coordinator = std::make_unique<DictationCoordinator>(
            audio, client, delivery, clipboard, permissions, notifier, config, 0.15,
            static_cast<uint64_t>(std::chrono::nanoseconds(errorDisplay).count()),
            [this](const DictationState& s) {
                std::lock_guard g(m);
                states.push_back(s);
                log->add(std::string("state:") + toString(s.kind()));
                cv.notify_all();
            },
            [this](const DictationEvent& e) {
                std::lock_guard g(m);
                events.push_back(e);
                log->add("event:" + e.text);
                cv.notify_all();
            },
            [this] {
                std::lock_guard g(clockMutex);
                return clock;
            },
            safekeeping, bounds);
    }

    // Runs the operation on the coordinator and waits until it has finished.
    void run(asio::awaitable<void> op) { start(std::move(op)).get(); }
    // Starts the operation on the coordinator; the future is ready when it has finished.
    std::future<void> start(asio::awaitable<void> op) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        asio::co_spawn(coordinator->executor(), std::move(op), [done](std::exception_ptr e) {
            if (e) done->set_exception(e);
            else done->set_value();
        });
        return future;
    }
    void press() { run(coordinator->handleFnPressed()); }
    void release() { run(coordinator->handleFnReleased()); }
    DictationState current() {
        std::promise<DictationState> p;
        asio::co_spawn(coordinator->executor(), coordinator->currentState(),
                       [&p](std::exception_ptr, DictationState s) { p.set_value(s); });
        return p.get_future().get();
    }

    void advance(std::chrono::milliseconds d) {
        std::lock_guard g(clockMutex);
        clock += d;
    }
    void setKey(std::string k) {
        std::lock_guard g(keyMutex);
        key = std::move(k);
    }

    // Waits until at least n states have been reported (or fails after 5 s).
    std::vector<DictationState> waitForStates(size_t n) {
        std::unique_lock g(m);
        cv.wait_for(g, std::chrono::seconds(5), [&] { return states.size() >= n; });
        return states;
    }
    std::vector<DictationState::Kind> stateKinds() {
        std::lock_guard g(m);
        std::vector<DictationState::Kind> kinds;
        for (auto& s : states) kinds.push_back(s.kind());
        return kinds;
    }
    std::vector<std::string> notifications() {
        std::vector<std::string> out;
        for (auto& e : log->entries())
            if (e.rfind("notify:", 0) == 0) out.push_back(e.substr(7));
        return out;
    }


    std::mutex m;
    std::condition_variable cv;
    std::vector<DictationState> states;
    std::vector<DictationEvent> events;

    std::mutex keyMutex;
    std::string key;
    // As the key store says while the keyring has not answered.
    std::atomic<bool> keyPending{false};
    std::mutex clockMutex;
    WallClock::time_point clock = WallClock::time_point(std::chrono::seconds(1'700'000'000));

    // Set before make(): what outlives a failed dictation (nothing is kept by default, and the
    // second try comes at once).
    DictationSafekeeping safekeeping{nullptr, nullptr, std::chrono::milliseconds(1)};
    // Set before make(): how long a recording may run.
    RecordingBounds bounds;
    struct {
        AppConfig config;
        std::chrono::milliseconds errorDisplay{};
        std::shared_ptr<Transcribing> client;
    } madeWith;

    std::unique_ptr<DictationCoordinator> coordinator;  // last: stopped first
};

}  // namespace murmurly::testing
