#pragma once
// A real MenuBarController on the Qt event loop, with fakes for the services, for the
// tests of the views that observe it.
#include <QApplication>
#include <QTimer>
#include <atomic>
#include <mutex>
#include <optional>

#include "linux/evdev/trigger_key_name.h"
#include "ui/configuration_window_controller.h"
#include "core/menu_bar_controller.h"
#include "ui/recording_hud_window_controller.h"
#include "core/failed_recording_store.h"
#include "core/transcript_history.h"
#include "core/fn_key_monitoring.h"
#include "support/fake_services.h"
#include "support/temp_dir.h"
#include "core/api_key_store.h"
#include "core/chiming.h"
#include "core/http_session.h"

namespace murmurly::testing {

// The main thread's queue over the Qt event loop.
class QtMainQueue : public MainQueue {
public:
    void post(std::function<void()> job) override {
        // The queued connection makes the job wait for a later turn of the loop even when post is
        // called on the main thread, so a job never runs inside the call that posted it.
        QMetaObject::invokeMethod(qApp, std::move(job), Qt::QueuedConnection);
    }
    // The returned timer and the pending shot share one flag on the heap. Cancelling does not stop
    // the shot, which still fires but finds the flag set and skips the job. Dropping the returned
    // pointer cancels nothing, because the lambda holds the flag itself.
    std::shared_ptr<Timer> startTimer(std::chrono::nanoseconds delay, std::function<void()> job) override {
        auto timer = std::make_shared<QtTimer>();
        auto cancelled = timer->cancelled;
        // The cast truncates: 1.9 ms becomes 1 ms, and anything under a millisecond becomes 0,
        // which fires as soon as the loop gets to it. With qApp as the context the job runs in the
        // application's thread, and not at all once the application object is gone.
        QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(delay), qApp,
                           [cancelled, job = std::move(job)] {
                               if (!*cancelled) job();
                           });
        return timer;
    }

private:
    struct QtTimer : Timer {
        std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
        void cancel() override { *cancelled = true; }
    };
};

// The trigger key: any "KEY_" name but those listed in refused.
class FakeKeyMonitor : public FnKeyMonitoring {
public:
    // A test that assigns this directly bypasses the checks of setTriggerKey.
    std::string key = "KEY_FN";
    std::vector<std::string> refused;
    bool failStart = false;
    bool running = false;

    void start() override {
        if (failStart) fail(FnKeyMonitorError{FnKeyMonitorError::Kind::inputMonitoringPermissionMissing});
        running = true;
    }
    void stop() override { running = false; }
    std::string triggerKeyName() const override { return key; }
    void setTriggerKey(const std::string& name) override {
        // Searching with rfind from position 0 can match only at the start, so this is a prefix
        // test: "KEY_F13" passes and "MY_KEY_A" does not. Names in refused must match exactly. The
        // key is assigned after the check, so a refused name leaves the earlier one in place.
        if (name.rfind("KEY_", 0) != 0 || std::find(refused.begin(), refused.end(), name) != refused.end())
            fail(FnKeyMonitorError{FnKeyMonitorError::Kind::eventTapCreationFailed, "No keyboard reports " + name + "."});
        key = name;
    }
};

class FakeChime : public Chiming {
public:
    int plays = 0;
    void playStartChime() override { ++plays; }
};

// Every request fails, as with no network, unless a test lines up answers: a transcript,
// or (empty) a connection that failed on the way.
class UnreachableHTTPSession : public HTTPSession {
public:
    // Answers join the end of the queue and each request takes one from the front. After lining up
    // "hi" and an empty one, the first request gets status 200 with {"text":"hi"}, the second a
    // transient transfer error, and the third, finding the queue empty, the plain runtime error.
    void lineUp(std::vector<std::optional<std::string>> answers) {
        std::lock_guard lock(mutex_);
        answers_.insert(answers_.end(), answers.begin(), answers.end());
    }
    std::atomic<int> requests{0};

    // As an asio coroutine the body starts only when awaited: until then nothing is counted or
    // taken from the queue, and failures surface at the await, not at the call.
    asio::awaitable<std::pair<std::string, HTTPResponse>> data(HTTPRequest) override {
        // Counted before the outcome is known, so failed requests are included.
        ++requests;
        // Two levels of absence: the outer optional is empty when nothing was lined up, the inner
        // one when a failed connection was.
        std::optional<std::optional<std::string>> next;
        {
            // The lock covers only the queue and is released before any throw or return. The front
            // is copied out first because erase destroys it.
            std::lock_guard lock(mutex_);
            if (!answers_.empty()) {
                next = answers_.front();
                answers_.erase(answers_.begin());
            }
        }
        if (!next) throw std::runtime_error("Could not connect to server");
        if (!*next) fail(HTTPTransferError{7, "Couldn't connect to server", /*transient=*/true});
        HTTPResponse response;
        response.statusCode = 200;
        response.headers = {{"Content-Type", "application/json"}};
        co_return std::pair<std::string, HTTPResponse>{"{\"text\":\"" + **next + "\"}", response};
    }

private:
    std::mutex mutex_;
    std::vector<std::optional<std::string>> answers_;
};

class RecordingSettingsOpener : public SettingsOpening {
public:
    std::vector<std::string> opened;
    // Reports success for any target and keeps them in call order, repeats included.
    bool open(const std::string& target) override {
        opened.push_back(target);
        return true;
    }
};

class RecordingTerminator : public ApplicationTerminating {
public:
    int calls = 0;
    // Only counts, so the test process lives on and can check that quitting was asked for.
    void terminate() override { ++calls; }
};

// Members are initialised in the order declared, and several use earlier ones: log comes before
// the fakes that write to it, dir before audio, keptDir before kept. Destruction runs in reverse,
// so the rig lets go of the controller before the folders are removed.
struct ControllerRig {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    TempDir dir;
    std::shared_ptr<InMemoryCredentials> credentials = std::make_shared<InMemoryCredentials>();
    std::shared_ptr<InMemoryPreferences> defaults = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<APIKeyStore> keyStore;
    std::shared_ptr<ConfigurationWindowController> presenter = std::make_shared<ConfigurationWindowController>(keyNameFromX11Keycode);
    std::shared_ptr<FakePermissionService> permissions = std::make_shared<FakePermissionService>(log);
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>(log);
    std::shared_ptr<FakeKeyMonitor> monitor = std::make_shared<FakeKeyMonitor>();
    std::shared_ptr<FakeAudioCapture> audio = std::make_shared<FakeAudioCapture>(log, dir.path());
    std::shared_ptr<FakeChime> chime = std::make_shared<FakeChime>();
    std::shared_ptr<RecordingHUDWindowController> hud = std::make_shared<RecordingHUDWindowController>();
    std::shared_ptr<RecordingSettingsOpener> settings = std::make_shared<RecordingSettingsOpener>();
    std::shared_ptr<RecordingTerminator> terminator = std::make_shared<RecordingTerminator>();
    std::shared_ptr<UnreachableHTTPSession> http = std::make_shared<UnreachableHTTPSession>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>(log);
    // Failed uploads' recordings, in a folder of the test's; the transcripts of the run.
    TempDir keptDir;
    std::shared_ptr<FailedRecordingStore> kept = std::make_shared<FailedRecordingStore>(keptDir.path() / "kept");
    std::shared_ptr<TranscriptHistory> history = std::make_shared<TranscriptHistory>();
    std::shared_ptr<MenuBarController> controller;

    // key: the stored API key; environmentKey: OPENAI_API_KEY's value, if any.
    // store: the credential store to use instead of the in-memory one; config: the
    // controller's configuration (by default one over the key store).
    explicit ControllerRig(std::string key = "sk-stored", std::optional<std::string> environmentKey = std::nullopt,
                           PermissionSnapshot snapshot = {PermissionState::granted, PermissionState::granted,
                                                          PermissionState::granted},
                           std::shared_ptr<CredentialItemStoring> store = nullptr,
                           std::optional<AppConfig> config = std::nullopt,
                           std::shared_ptr<ModelLibrary> modelLibrary = nullptr) {
        std::map<std::string, std::string> environment;
        if (environmentKey) environment["OPENAI_API_KEY"] = *environmentKey;
        // The key goes into the in-memory credentials even when the caller brings a store. The key
        // store then reads the caller's, so the default "sk-stored" is not found there. An empty
        // key adds no item at all.
        if (!key.empty()) credentials->items["Murmurly.OpenAIAPIKey"] = key;
        // Must be taken before the next line fills store in; it later decides between the
        // immediate refresh and the background start.
        const bool inMemory = !store;
        if (inMemory) store = credentials;
        keyStore = std::make_shared<APIKeyStore>(store, defaults, "Murmurly.OpenAIAPIKey",
                                                 "Quillwave.OpenAIAPIKey", "org.murmurly.Murmurly",
                                                 "org.quillwave.Quillwave", "OPENAI_API_KEY", environment);
        // The in-memory store answers at once: as the app is once the keyring has answered.
        if (inMemory) keyStore->refresh();
        permissions->set(snapshot);
        config_ = std::move(config);
        modelLibrary_ = std::move(modelLibrary);
        // Not the first launch: the configuration window opens only when a test asks.
        defaults->setBool("Murmurly.DidShowConfigurationOnFirstLaunch", true);
        // Comes after the key, permissions, configuration and first-launch flag are in place, so
        // the controller finds them set when it is created.
        makeController();
        // A real store is read as the app reads it: in the background, following its changes.
        if (!inMemory) keyStore->start();
    }

    // A controller whose configuration window changes this settings file (the environment's
    // variables winning), in place of the one without.
    void useSettingsFile(std::shared_ptr<PreferencesStoring> preferences,
                         std::map<std::string, std::string> environment) {
        // Lets go of the old controller before the new one takes the same presenter, monitor and
        // other services. Their counts and lists carry over, and a test must read controller again
        // after this call, since a pointer copied earlier still refers to the old one.
        controller.reset();
        makeController(SettingsFile{std::move(preferences), std::move(environment)});
    }

private:
    // Kept as members because useSettingsFile builds a second controller from the same
    // configuration and model library.
    std::optional<AppConfig> config_;
    std::shared_ptr<ModelLibrary> modelLibrary_;

    void makeController(std::optional<SettingsFile> settingsFile = std::nullopt) {
        const std::optional<AppConfig>& config = config_;
        // The delivery fake and the main queue are made anew for each controller; the other
        // services are the rig's own. Designated initialisers must follow the order in which the
        // struct declares its fields, so a new entry has to go in at its declared place.
        controller = MenuBarController::create(
            ControllerServices{.config = config,
                               .apiKeyStore = keyStore,
                               .configurationPresenter = presenter,
                               .settingsFile = std::move(settingsFile),
                               .appDefaults = defaults,
                               .firstLaunchConfigurationKey = "Murmurly.DidShowConfigurationOnFirstLaunch",
                               .legacyFirstLaunchConfigurationKey = "Quillwave.DidShowConfigurationOnFirstLaunch",
                               .legacyBundleIdentifier = "org.quillwave.Quillwave",
                               .permissionService = permissions,
                               .notifier = notifier,
                               .fnMonitor = monitor,
                               .audioCapture = audio,
                               .delivery = std::make_shared<FakeDelivery>(log),
                               .clipboard = clipboard,
                               .chimeService = chime,
                               .hud = hud,
                               .modelLibrary = modelLibrary_,
                               .safekeeping = {kept, history, std::chrono::milliseconds(10)},
                               .platform = {.mainQueue = std::make_shared<QtMainQueue>(),
                                            .httpSession = http,
                                            .settingsOpener = settings,
                                            .terminator = terminator}},
            /*autoStart=*/false);
    }
};

}  // namespace murmurly::testing
