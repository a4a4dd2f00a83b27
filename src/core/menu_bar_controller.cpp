#include "core/menu_bar_controller.h"

#include <asio/co_spawn.hpp>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "core/configuration_presenting.h"
#include "core/menu_bar_controller_test_access.h"
#include "core/recording_hud_presenter.h"
#include "core/recording_hud_controlling.h"
#include "core/audio_capturing.h"
#include "core/dictation_coordinator.h"
#include "core/failure.h"
#include "core/fn_key_monitoring.h"
#include "core/transcript_delivering.h"
#include "core/api_key_store.h"
#include "core/clipboard_writing.h"
#include "core/preferences_storing.h"
#include "core/notifying.h"
#include "core/permission_providing.h"
#include "core/chiming.h"
#include "core/engine_choice.h"
#include "core/model_library.h"
#include "core/openai_transcription_client.h"

namespace murmurly {

namespace {

using Kind = DictationState::Kind;

constexpr double kMinimumPressDuration = 0.15;                  // seconds
constexpr uint64_t kErrorDisplayDuration = 1'200'000'000;        // nanoseconds

const char* const kErrorTitle = "Murmurly Error";
const char* const kApplicationTitle = "Murmurly";

// A settings target we can hand to the opener: "exec:" with a program, or a URL with a
// scheme and something after it.
bool isUsableTarget(const std::string& target) {
    if (target.rfind("exec:", 0) == 0) {
        const std::string program = target.substr(5, target.find('\x1f') == std::string::npos
                                                         ? std::string::npos
                                                         : target.find('\x1f') - 5);
        return !program.empty();
    }
    const size_t colon = target.find(':');
    if (colon == 0 || colon == std::string::npos || colon + 1 == target.size()) return false;
    if (!std::isalpha(static_cast<unsigned char>(target[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(target[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

struct MenuBarController::Impl {
    // Hand the coordinator's reports to the main thread; they hold the controller weakly.
    class DictationStateSink {
    public:
        explicit DictationStateSink(std::shared_ptr<MainQueue> queue) : queue_(std::move(queue)) {}
        std::weak_ptr<MenuBarController> controller;

        void publish(const DictationState& state) {
            queue_->post([controller = controller, state] {
                auto self = controller.lock();
                if (!self || self->impl_->ended) return;
                Impl& impl = *self->impl_;
                const DictationState old = impl.dictationState;
                impl.setDictationState(state);
                impl.handleStateTransition(old, state);
            });
        }

    private:
        std::shared_ptr<MainQueue> queue_;
    };

    class DictationEventSink {
    public:
        explicit DictationEventSink(std::shared_ptr<MainQueue> queue) : queue_(std::move(queue)) {}
        std::weak_ptr<MenuBarController> controller;

        void publish(const DictationEvent& event) {
            queue_->post([controller = controller, event] {
                auto self = controller.lock();
                if (!self || self->impl_->ended) return;
                if (event.kind == DictationEvent::Kind::clipboardFallbackNotice ||
                    event.kind == DictationEvent::Kind::notice) {
                    self->impl_->hudPresenter->showMessage(event.text);
                } else if (event.kind == DictationEvent::Kind::recordingLocked) {
                    self->impl_->hudPresenter->showLocked();
                } else if (event.kind == DictationEvent::Kind::textSoFar) {
                    self->impl_->hudPresenter->showTextSoFar(event.text);
                }
            });
        }

    private:
        std::shared_ptr<MainQueue> queue_;
    };

    // Never default-built: that would link the default transcription client.
    explicit Impl(ControllerPlatform givenPlatform) : platform(std::move(givenPlatform)) {}

    MenuBarController* owner = nullptr;
    ControllerPlatform platform;

    // Published.
    DictationState dictationState;
    PermissionSnapshot permissionSnapshot;
    std::optional<std::string> monitorErrorMessage;
    bool apiKeyConfigured = false;

    // Stored.
    std::shared_ptr<PermissionProviding> permissionService;
    std::shared_ptr<Notifying> notifier;
    std::shared_ptr<FnKeyMonitoring> fnMonitor;
    std::shared_ptr<Chiming> chimeService;
    std::shared_ptr<RecordingHUDPresenter> hudPresenter;
    std::shared_ptr<APIKeyStoring> apiKeyStore;
    std::shared_ptr<ConfigurationPresenting> configurationPresenter;
    std::shared_ptr<PreferencesStoring> appDefaults;
    std::string firstLaunchConfigurationKey;
    std::string legacyFirstLaunchConfigurationKey;
    std::string legacyBundleIdentifier;
    DictationSafekeeping safekeeping;
    std::shared_ptr<ClipboardWriting> clipboard;
    std::shared_ptr<DictationStateSink> stateSink;
    std::shared_ptr<DictationEventSink> eventSink;
    // After the sinks: destroyed (and its thread joined) before them.
    std::unique_ptr<DictationCoordinator> coordinator;
    // The coordinator's transcriber too, for loading and letting go of the local model.
    std::shared_ptr<Transcribing> transcriber;
    std::shared_ptr<ModelLibrary> modelLibrary;
    ModelDownloadState modelDownload;
    // The pill shows the engine's status ("Loading model…") instead of "Transcribing".
    bool engineStatusInPill = false;
    bool started = false;
    // After shutdown(): reports still on their way to the main thread change nothing.
    bool ended = false;
    AppConfig config;

    std::vector<std::pair<ObserverToken, std::function<void()>>> observers;
    ObserverToken nextObserverToken = 1;
    // Jobs that went to the coordinator's executor and are not yet back (main thread).
    int pendingJobs = 0;
    // The key's presence is read in the background: one reading at a time, another after
    // it when asked meanwhile. An answer set directly (after a save) outdates readings
    // that began before it.
    bool keyCheckRunning = false;
    bool keyCheckAgain = false;
    uint64_t keyAnswerGeneration = 0;

    MainQueue& mainQueue() { return *platform.mainQueue; }

    void notifyObservers() {
        // A copy: an observer may add or remove observers.
        const auto current = observers;
        for (const auto& [token, observer] : current) observer();
    }
    void setDictationState(DictationState state) {
        dictationState = std::move(state);
        notifyObservers();
    }
    void setPermissionSnapshot(PermissionSnapshot snapshot) {
        permissionSnapshot = snapshot;
        notifyObservers();
    }
    void setMonitorErrorMessage(std::optional<std::string> message) {
        monitorErrorMessage = std::move(message);
        notifyObservers();
    }
    void setAPIKeyConfigured(bool configured) {
        apiKeyConfigured = configured;
        notifyObservers();
    }

    void refreshStatus() {
        setPermissionSnapshot(permissionService->snapshot());
        renewKeyPresence();
    }

    void renewKeyPresence() {
        if (!platform.background) {
            setAPIKeyConfigured(config.hasAPIKey());
            return;
        }
        if (keyCheckRunning) {
            keyCheckAgain = true;
            return;
        }
        keyCheckRunning = true;
        platform.background([weak = owner->weak_from_this(), config = config, queue = platform.mainQueue,
                             generation = keyAnswerGeneration] {
            const bool has = config.hasAPIKey();
            queue->post([weak, has, generation] {
                auto self = weak.lock();
                if (!self) return;
                Impl& impl = *self->impl_;
                impl.keyCheckRunning = false;
                if (generation == impl.keyAnswerGeneration) impl.setAPIKeyConfigured(has);
                // With engine auto, the key's answer decides whether the local model is needed.
                if (impl.started) impl.transcriber->prepareEngine();
                if (std::exchange(impl.keyCheckAgain, false)) impl.renewKeyPresence();
            });
        });
    }

    // Off the main thread when the platform can; what follows runs on the main thread.
    void inBackground(std::function<void()> job, std::function<void(MenuBarController&)> then) {
        auto run = [job = std::move(job), then = std::move(then), weak = owner->weak_from_this(),
                    queue = platform.mainQueue] {
            job();
            queue->post([weak, then] {
                if (auto self = weak.lock()) then(*self);
            });
        };
        if (platform.background) {
            platform.background(std::move(run));
        } else {
            run();
        }
    }

    void startIfNeeded() {
        if (started) return;
        started = true;

        // Notification authorization, after this start has returned; its outcome is
        // of no interest. It runs on the coordinator's executor, the only one we have.
        mainQueue().post([weak = owner->weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            auto notifier = self->impl_->notifier;
            asio::co_spawn(self->impl_->coordinator->executor(), notifier->requestAuthorization(),
                           [notifier](std::exception_ptr) {});
        });

        refreshStatus();
        offerKeptRecordings();
        transcriber->prepareEngine();
        migrateFirstLaunchFlagIfNeeded();
        if (!appDefaults->boolean(firstLaunchConfigurationKey)) {
            appDefaults->setBool(firstLaunchConfigurationKey, true);
            configurationPresenter->show(*owner);
        }
        startMonitor();
    }

    // Recordings whose text never arrived (a quit, a crash, a failure) wait in the kept
    // folder: say so once at the start, and how to send them.
    void offerKeptRecordings() {
        const std::size_t kept = coordinator->keptAwaitingRetry().size();
        if (kept == 0) return;
        notifier->notify(kApplicationTitle,
                         (kept == 1 ? std::string("1 recording was") : std::to_string(kept) + " recordings were") +
                             " not transcribed before and " + (kept == 1 ? "is" : "are") +
                             " kept: choose \"Retry\" in Murmurly's menu, or run \"murmurly retry\".");
    }

    // Starts the key monitor; a failure becomes the error state and one notification.
    void startMonitor() {
        std::string message;
        try {
            fnMonitor->start();
            setMonitorErrorMessage(std::nullopt);
            return;
        } catch (const Failure<FnKeyMonitorError>& failure) {
            message = failure.error().description();
        } catch (...) {
            message = describe(std::current_exception());
        }
        setMonitorErrorMessage(message);
        const DictationState old = dictationState;
        const DictationState failed = DictationState::error(message);
        setDictationState(failed);
        handleStateTransition(old, failed);
        notifier->notify(kErrorTitle, message);
    }

    void migrateFirstLaunchFlagIfNeeded() {
        if (appDefaults->object(firstLaunchConfigurationKey)) return;
        if (appDefaults->object(legacyFirstLaunchConfigurationKey)) {
            appDefaults->setBool(firstLaunchConfigurationKey, appDefaults->boolean(legacyFirstLaunchConfigurationKey));
            return;
        }
        auto legacySuite = appDefaults->openSuite(legacyBundleIdentifier);
        if (!legacySuite) return;
        if (legacySuite->object(legacyFirstLaunchConfigurationKey)) {
            appDefaults->setBool(firstLaunchConfigurationKey, legacySuite->boolean(legacyFirstLaunchConfigurationKey));
        }
    }

    // Runs one trigger key edge on the coordinator, then refreshes the status on the main
    // thread. Edges that arrive while an earlier one still waits join it (the coordinator acts
    // on the key's latest state), so a burst of edges costs one job, not one per edge. The job
    // holds the controller weakly: quitting ends the controller and the coordinator whatever
    // jobs are still under way, and a job never keeps them alive.
    void handleFnEvent(FnKeyEvent event) {
        if (ended) return;
        const bool queued = coordinator->submitFnEvent(event, [weak = owner->weak_from_this(), queue = platform.mainQueue] {
            queue->post([weak] {
                auto self = weak.lock();
                if (!self || self->impl_->ended) return;
                --self->impl_->pendingJobs;
                self->refreshStatus();
            });
        });
        if (queued) ++pendingJobs;
    }

    bool retryKeptRecording(std::string& why) {
        if (ended) return false;
        if (coordinator->keptAwaitingRetry().empty()) {
            why = "No recording is waiting to be sent again.";
            return false;
        }
        ++pendingJobs;
        asio::co_spawn(coordinator->executor(), coordinator->retryKeptRecording(),
                       [weak = owner->weak_from_this(), queue = platform.mainQueue](std::exception_ptr,
                                                                                    DictationCoordinator::RetryOutcome) {
                           queue->post([weak] {
                               auto self = weak.lock();
                               if (!self || self->impl_->ended) return;
                               --self->impl_->pendingJobs;
                               self->refreshStatus();
                           });
                       });
        return true;
    }

    // The microphone request waits on the coordinator's executor without blocking it; the
    // other two may block for a while, so they run in the background, never on the main
    // thread.
    void testPermissions() {
        ++pendingJobs;
        asio::co_spawn(coordinator->executor(), permissionService->requestMicrophoneAccess(),
                       [weak = owner->weak_from_this(), queue = platform.mainQueue](std::exception_ptr, bool) {
                           queue->post([weak] {
                               auto self = weak.lock();
                               if (!self) return;
                               Impl& impl = *self->impl_;
                               impl.inBackground(
                                   [service = impl.permissionService] {
                                       service->requestAccessibilityAccess();
                                       service->requestInputMonitoringAccess();
                                   },
                                   [](MenuBarController& controller) {
                                       --controller.impl_->pendingJobs;
                                       controller.refreshStatus();
                                   });
                           });
                       });
    }

    // Only the cases of the two states count, never their payloads. A recording starts
    // with the chime, then the pill.
    void handleStateTransition(const DictationState& from, const DictationState& to) {
        if (to.kind() == Kind::recording && from.kind() != Kind::recording) chimeService->playStartChime();
        hudPresenter->stateChanged(from.kind(), to.kind());
        // A transcription that waits for the local model to load says so in the pill.
        if (to.kind() == Kind::transcribing && from.kind() != Kind::transcribing) {
            if (const std::string status = transcriber->engineStatus(); !status.empty()) {
                hudPresenter->showMessage(status);
                engineStatusInPill = true;
            }
        }
    }

    // The engine's status changed (main thread): the pill goes back to "Transcribing" once
    // the model has loaded.
    void engineStatusChanged() {
        if (engineStatusInPill && transcriber->engineStatus().empty()) {
            engineStatusInPill = false;
            if (dictationState.kind() == Kind::transcribing) hudPresenter->stateChanged(Kind::idle, Kind::transcribing);
        }
        notifyObservers();
    }

    bool hasRequiredPermissions() const {
        return permissionSnapshot.microphone == PermissionState::granted &&
               permissionSnapshot.accessibility == PermissionState::granted &&
               permissionSnapshot.inputMonitoring == PermissionState::granted && !monitorErrorMessage;
    }

    void openSystemSettings(SettingsPane pane) {
        if (!platform.settingsOpener) return;
        for (const auto& target : settingsLinks(pane)) {
            if (!isUsableTarget(target)) continue;
            if (platform.settingsOpener->open(target)) return;
        }
    }

    void quitApp() {
        stopPresenting();
        if (platform.terminator) platform.terminator->terminate();
    }

    void stopPresenting() {
        hudPresenter->stop();
        fnMonitor->stop();
    }

    // The coordinator first: the quicker it stops, the less of a late answer can slip
    // through; the windows go after it.
    void shutdown() {
        ended = true;
        if (modelLibrary) modelLibrary->cancel();
        permissionService->setChangeHandler(nullptr);
        fnMonitor->onEvent = nullptr;
        coordinator->shutdown();
        stopPresenting();
    }

    std::optional<std::string> changeTriggerKey(const std::string& evdevName) {
        try {
            fnMonitor->setTriggerKey(evdevName);
        } catch (const Failure<FnKeyMonitorError>& failure) {
            return failure.error().description();
        } catch (...) {
            return describe(std::current_exception());
        }
        // The monitor may have failed to start with the old key: give the new one its chance.
        if (!monitorErrorMessage) return std::nullopt;
        try {
            fnMonitor->start();
        } catch (const Failure<FnKeyMonitorError>& failure) {
            setMonitorErrorMessage(failure.error().description());
            return monitorErrorMessage;
        } catch (...) {
            setMonitorErrorMessage(describe(std::current_exception()));
            return monitorErrorMessage;
        }
        const std::string oldMessage = *monitorErrorMessage;
        setMonitorErrorMessage(std::nullopt);
        // Leave the error shown for the failed start, unless the coordinator reported since.
        if (dictationState == DictationState::error(oldMessage)) {
            const DictationState old = dictationState;
            setDictationState(DictationState::idle());
            handleStateTransition(old, dictationState);
        }
        return std::nullopt;
    }
};

std::shared_ptr<MenuBarController> MenuBarController::create(ControllerServices services, bool autoStart) {
    ControllerPlatform& platform = services.platform;
    if (!platform.mainQueue) throw std::invalid_argument("MenuBarController needs a main queue");
    if (!platform.makeTranscriber) throw std::invalid_argument("MenuBarController needs a transcriber factory");

    // 1. The initial values are the Impl's member initialisers.
    auto impl = std::make_unique<Impl>(std::move(platform));
    // 2.
    impl->config = services.config ? std::move(*services.config) : AppConfig::load(services.apiKeyStore);
    // 3.
    impl->apiKeyStore = std::move(services.apiKeyStore);
    impl->configurationPresenter = std::move(services.configurationPresenter);
    impl->appDefaults = std::move(services.appDefaults);
    impl->firstLaunchConfigurationKey = std::move(services.firstLaunchConfigurationKey);
    impl->legacyFirstLaunchConfigurationKey = std::move(services.legacyFirstLaunchConfigurationKey);
    impl->legacyBundleIdentifier = std::move(services.legacyBundleIdentifier);
    impl->permissionService = std::move(services.permissionService);
    impl->notifier = std::move(services.notifier);
    impl->fnMonitor = std::move(services.fnMonitor);
    impl->chimeService = std::move(services.chimeService);
    impl->hudPresenter =
        RecordingHUDPresenter::create(std::move(services.hud), services.audioCapture, impl->platform.mainQueue);
    // 4.
    impl->stateSink = std::make_shared<Impl::DictationStateSink>(impl->platform.mainQueue);
    impl->eventSink = std::make_shared<Impl::DictationEventSink>(impl->platform.mainQueue);
    // 5. The key store may take its time: with a background, the presence follows at once.
    impl->permissionSnapshot = impl->permissionService->snapshot();
    if (!impl->platform.background) impl->apiKeyConfigured = impl->config.hasAPIKey();
    // 6.
    auto transcriptionClient = impl->platform.makeTranscriber(impl->config, impl->platform.httpSession);
    impl->transcriber = transcriptionClient;
    impl->safekeeping = std::move(services.safekeeping);
    impl->modelLibrary = std::move(services.modelLibrary);
    impl->clipboard = services.clipboard;
    // 7.
    impl->coordinator = std::make_unique<DictationCoordinator>(
        std::move(services.audioCapture), std::move(transcriptionClient), std::move(services.delivery),
        std::move(services.clipboard), impl->permissionService, impl->notifier,
        impl->config, kMinimumPressDuration, kErrorDisplayDuration,
        [sink = std::weak_ptr(impl->stateSink)](const DictationState& state) {
            if (auto s = sink.lock()) s->publish(state);
        },
        [sink = std::weak_ptr(impl->eventSink)](const DictationEvent& event) {
            if (auto s = sink.lock()) s->publish(event);
        },
        &WallClock::now, impl->safekeeping);

    std::shared_ptr<MenuBarController> controller(new MenuBarController(std::move(impl)));
    Impl& i = *controller->impl_;
    i.owner = controller.get();
    // 8.
    i.stateSink->controller = controller;
    i.eventSink->controller = controller;
    // 9.
    i.fnMonitor->onEvent = [weak = std::weak_ptr(controller)](FnKeyEvent event) {
        if (auto self = weak.lock()) self->handleFnEvent(event);
    };
    // The permission service's watches report changes on their own thread.
    i.permissionService->setChangeHandler([weak = std::weak_ptr(controller), queue = i.platform.mainQueue] {
        queue->post([weak] {
            if (auto self = weak.lock()) self->impl_->setPermissionSnapshot(self->impl_->permissionService->snapshot());
        });
    });
    if (i.platform.background) i.renewKeyPresence();
    // The key store reads the keyring in the background: its answers (and the keyring's
    // changes) renew the presence.
    if (i.apiKeyStore) {
        i.apiKeyStore->setChangeHandler([weak = std::weak_ptr(controller), queue = i.platform.mainQueue] {
            queue->post([weak] {
                if (auto self = weak.lock()) self->impl_->renewKeyPresence();
            });
        });
    }
    // The local engine's loading shows in the status from the main thread.
    i.transcriber->setEngineStatusHandler([weak = std::weak_ptr(controller), queue = i.platform.mainQueue] {
        queue->post([weak] {
            auto self = weak.lock();
            if (self && !self->impl_->ended) self->impl_->engineStatusChanged();
        });
    });
    // A transcript added on the coordinator's thread shows in the views from the main thread.
    if (i.safekeeping.history) {
        i.safekeeping.history->setOnChange([weak = std::weak_ptr(controller), queue = i.platform.mainQueue] {
            queue->post([weak] {
                if (auto self = weak.lock()) self->impl_->notifyObservers();
            });
        });
    }
    // 10.
    if (autoStart) {
        i.mainQueue().post([weak = std::weak_ptr(controller)] {
            if (auto self = weak.lock()) self->startIfNeeded();
        });
    }
    return controller;
}

MenuBarController::MenuBarController(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MenuBarController::~MenuBarController() {
    impl_->transcriber->setEngineStatusHandler(nullptr);
    if (impl_->safekeeping.history) impl_->safekeeping.history->setOnChange(nullptr);
    impl_->permissionService->setChangeHandler(nullptr);
    if (impl_->apiKeyStore) impl_->apiKeyStore->setChangeHandler(nullptr);
}

const DictationState& MenuBarController::dictationState() const { return impl_->dictationState; }
const PermissionSnapshot& MenuBarController::permissionSnapshot() const { return impl_->permissionSnapshot; }
const std::optional<std::string>& MenuBarController::monitorErrorMessage() const {
    return impl_->monitorErrorMessage;
}
bool MenuBarController::apiKeyConfigured() const { return impl_->apiKeyConfigured; }
void MenuBarController::setAPIKeyConfigured(bool configured) {
    ++impl_->keyAnswerGeneration;
    impl_->setAPIKeyConfigured(configured);
}

MenuBarController::ObserverToken MenuBarController::addObserver(std::function<void()> observer) {
    const ObserverToken token = impl_->nextObserverToken++;
    impl_->observers.emplace_back(token, std::move(observer));
    return token;
}

void MenuBarController::removeObserver(ObserverToken token) {
    std::erase_if(impl_->observers, [token](const auto& entry) { return entry.first == token; });
}

std::string MenuBarController::statusText() const {
    if (impl_->modelDownload.running) {
        const auto& d = impl_->modelDownload;
        const int percent = d.total ? static_cast<int>(100.0 * static_cast<double>(d.done) / static_cast<double>(d.total)) : 0;
        return "Downloading model\u2026 " + std::to_string(percent) + "%";
    }
    if (usesLocalEngine()) {
        if (std::string status = impl_->transcriber->engineStatus(); !status.empty()) return status;
        if (impl_->modelLibrary && !impl_->modelLibrary->isAvailable(impl_->config.engineSettings().localModel))
            return "Local model not downloaded";
    } else if (!impl_->apiKeyConfigured) {
        return "OpenAI key not configured";
    }
    return hasRequiredPermissions() ? "Ready" : "Not enough permissions";
}

std::string MenuBarController::onTheirWayText() const {
    const DictationState& state = impl_->dictationState;
    const std::size_t n =
        state.waiting() + (state.kind() == Kind::transcribing || state.kind() == Kind::inserting ? 1 : 0);
    if (n == 0) return {};
    return n == 1 ? "1 dictation on its way" : std::to_string(n) + " dictations on their way";
}

bool MenuBarController::usesLocalEngine() const { return impl_->config.usesLocalEngine(); }

void MenuBarController::engineSettingsChanged() {
    impl_->transcriber->prepareEngine();
    impl_->notifyObservers();
}

bool MenuBarController::hasModelLibrary() const { return impl_->modelLibrary != nullptr; }

bool MenuBarController::isModelAvailable(const std::string& model) const {
    return impl_->modelLibrary && impl_->modelLibrary->isAvailable(model);
}

void MenuBarController::downloadModel(const std::string& repository) {
    if (!impl_->modelLibrary || impl_->modelDownload.running) return;
    const auto publish = [weak = weak_from_this(), queue = impl_->platform.mainQueue](auto change) {
        queue->post([weak, change] {
            auto self = weak.lock();
            if (!self || self->impl_->ended) return;
            change(self->impl_->modelDownload, *self);
            self->impl_->notifyObservers();
        });
    };
    const bool started = impl_->modelLibrary->download(
        repository,
        [publish](std::uint64_t done, std::uint64_t total) {
            publish([done, total](ModelDownloadState& d, MenuBarController&) {
                d.done = done;
                d.total = total;
            });
        },
        [publish](std::optional<std::string> error) {
            publish([error](ModelDownloadState& d, MenuBarController& self) {
                d.running = false;
                d.error = error;
                if (!error) d.done = d.total;
                // The model is there now: it loads, when dictations use it.
                if (!error) self.impl_->transcriber->prepareEngine();
            });
        });
    if (!started) return;
    impl_->modelDownload = ModelDownloadState{repository, true, 0, 0, std::nullopt};
    impl_->notifyObservers();
}

void MenuBarController::cancelModelDownload() {
    if (impl_->modelLibrary) impl_->modelLibrary->cancel();
}

const ModelDownloadState& MenuBarController::modelDownload() const { return impl_->modelDownload; }

bool MenuBarController::hasRequiredPermissions() const { return impl_->hasRequiredPermissions(); }
const AppConfig& MenuBarController::config() const { return impl_->config; }
APIKeyStoring& MenuBarController::apiKeyStore() const { return *impl_->apiKeyStore; }

void MenuBarController::startIfNeeded() { impl_->startIfNeeded(); }
void MenuBarController::refreshStatus() { impl_->refreshStatus(); }
void MenuBarController::showConfiguration() { impl_->configurationPresenter->show(*this); }
void MenuBarController::testPermissions() { impl_->testPermissions(); }
void MenuBarController::openSystemSettings(SettingsPane pane) { impl_->openSystemSettings(pane); }
void MenuBarController::quitApp() { impl_->quitApp(); }
void MenuBarController::shutdown() { impl_->shutdown(); }
void MenuBarController::handleFnEvent(FnKeyEvent event) { impl_->handleFnEvent(event); }

bool MenuBarController::hasKeptRecording() const { return !impl_->coordinator->keptAwaitingRetry().empty(); }
bool MenuBarController::retryKeptRecording(std::string& why) { return impl_->retryKeptRecording(why); }
std::vector<TranscriptHistory::Entry> MenuBarController::recentTranscripts() const {
    return impl_->safekeeping.history ? impl_->safekeeping.history->entries() : std::vector<TranscriptHistory::Entry>{};
}
void MenuBarController::clearRecentTranscripts() {
    if (impl_->safekeeping.history) impl_->safekeeping.history->clear();
}
void MenuBarController::copyToClipboard(const std::string& text) {
    if (!impl_->clipboard) return;
    impl_->inBackground([clipboard = impl_->clipboard, text] { clipboard->write(text); }, [](MenuBarController&) {});
}

std::string MenuBarController::triggerKeyName() const { return impl_->fnMonitor->triggerKeyName(); }
std::optional<std::string> MenuBarController::changeTriggerKey(const std::string& evdevName) {
    return impl_->changeTriggerKey(evdevName);
}

void MenuBarControllerTestAccess::publishState(MenuBarController& controller, const DictationState& state) {
    controller.impl_->stateSink->publish(state);
}
void MenuBarControllerTestAccess::publishEvent(MenuBarController& controller, const DictationEvent& event) {
    controller.impl_->eventSink->publish(event);
}
int MenuBarControllerTestAccess::pendingJobs(const MenuBarController& controller) {
    return controller.impl_->pendingJobs;
}

}  // namespace murmurly
