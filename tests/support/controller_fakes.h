/*
 * Stands in for the controller's collaborators by writing calls as text entries into one shared
 * log, so a test can check their order across different objects. Public fields hold the state the
 * calls left behind, and some of them are set by the test beforehand to make a call fail. Control
 * also runs the other way: the key monitor's send and lose invoke the callbacks installed on it.
 * The key store is the exception, with a mutex and no log.
 */
#pragma once
// Fakes of what the menu bar controller alone talks to: the pill, the chime, the key
// monitor, the configuration window, the settings opener and the application's end.
// They log into the shared CallLog of fake_services.h; all are called on the main thread.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/configuration_presenting.h"
#include "core/menu_bar_controller.h"
#include "core/recording_hud_controlling.h"
#include "core/fn_key_monitoring.h"
#include "support/fake_services.h"
#include "core/api_key_store.h"
#include "core/chiming.h"

namespace murmurly::testing {

class FakeHUD : public RecordingHUDControlling {
public:
    explicit FakeHUD(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    void show() override {
        visible = true;
        log_->add("hud.show");
    }
    void hide() override {
        visible = false;
        log_->add("hud.hide");
    }
    // Only a message puts its text in the entry: "Hi" gives "hud.mode:message:Hi". Visibility is
    // left alone, so a mode can be set while hidden.
    void setMode(const RecordingHUDMode& m) override {
        mode = m;
        switch (m.kind) {
        case RecordingHUDMode::Kind::recording: log_->add("hud.mode:recording"); break;
        case RecordingHUDMode::Kind::transcribing: log_->add("hud.mode:transcribing"); break;
        case RecordingHUDMode::Kind::message: log_->add("hud.mode:message:" + m.text); break;
        }
    }
    // The entry carries no number, which keeps the log comparable as text; the values are in
    // levels, in order of arrival.
    void update(float level) override {
        levels.push_back(level);
        log_->add("hud.level");
    }
    void update(const std::vector<float>& b) override {
        bands.push_back(b);
        log_->add("hud.bands");
    }

    bool visible = false;
    RecordingHUDMode mode = RecordingHUDMode::recording();
    std::vector<float> levels;
    std::vector<std::vector<float>> bands;

private:
    std::shared_ptr<CallLog> log_;
};

class FakeChime : public Chiming {
public:
    explicit FakeChime(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void playStartChime() override { log_->add("chime"); }

private:
    std::shared_ptr<CallLog> log_;
};

class FakeFnMonitor : public FnKeyMonitoring {
public:
    explicit FakeFnMonitor(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    // Stays in force until the test resets it, so repeated starts keep failing.
    std::optional<FnKeyMonitorError> startFailure;
    std::set<std::string> unwatchableKeys;  // setTriggerKey fails for these
    bool running = false;
    std::string key = "KEY_FN";

    // Logged before the failure check, so a refused start still shows in the log while running
    // keeps its earlier value.
    void start() override {
        log_->add("monitor.start");
        if (startFailure) fail(*startFailure);
        running = true;
    }
    void stop() override {
        log_->add("monitor.stop");
        running = false;
    }
    // Not logged, so asking for the name doesn't disturb an expected sequence of calls.
    std::string triggerKeyName() const override { return key; }
    // A refused key leaves the old one in place: with KEY_A unwatchable, the log gains
    // "monitor.setTriggerKey:KEY_A" and key is still KEY_FN.
    void setTriggerKey(const std::string& name) override {
        log_->add("monitor.setTriggerKey:" + name);
        if (unwatchableKeys.count(name)) {
            fail(FnKeyMonitorError{FnKeyMonitorError::Kind::eventTapCreationFailed, "no keyboard reports " + name});
        }
        key = name;
    }

    // What the monitor does on a key edge.
    void send(FnKeyEvent event) {
        // Does nothing when no callback is set. It doesn't look at running, so a test can also
        // deliver an edge after stop.
        if (onEvent) onEvent(event);
    }
    // What the monitor does when the desktop stops watching the key for it.
    void lose(const std::string& why) {
        // Leaves running as it is; only the callback learns of the loss.
        if (onLost) onLost(why);
    }

private:
    std::shared_ptr<CallLog> log_;
};

class FakePresenter : public ConfigurationPresenting {
public:
    explicit FakePresenter(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void show(MenuBarController& controller) override {
        shownFor = &controller;
        log_->add("configuration.show");
    }
    void showAskingForTriggerKey(MenuBarController& controller) override {
        shownFor = &controller;
        log_->add("configuration.askForTriggerKey");
    }
    // Not owned, and null until something is shown. Both show calls set it, so only the log tells
    // which one was made.
    MenuBarController* shownFor = nullptr;

private:
    std::shared_ptr<CallLog> log_;
};

class FakeSettingsOpener : public SettingsOpening {
public:
    explicit FakeSettingsOpener(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    std::set<std::string> refused;  // targets that fail to open
    // A refused target is logged as well, so the log shows attempts and not successes.
    bool open(const std::string& target) override {
        log_->add("open:" + target);
        return !refused.count(target);
    }

private:
    std::shared_ptr<CallLog> log_;
};

class FakeTerminator : public ApplicationTerminating {
public:
    explicit FakeTerminator(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    // Only logs, so the test process goes on and can check what happened around it.
    void terminate() override { log_->add("terminate"); }

private:
    std::shared_ptr<CallLog> log_;
};

// Empty until a key is saved. Both methods take the lock, and the getter returns a copy made while
// holding it, so a save on another thread can't change the string during the read.
class FakeKeyStore : public APIKeyStoring {
public:
    std::string currentAPIKey() override {
        std::lock_guard g(m_);
        return key_;
    }
    void saveAPIKey(const std::string& key) override {
        std::lock_guard g(m_);
        key_ = key;
    }

private:
    std::mutex m_;
    std::string key_;
};

}  // namespace murmurly::testing
