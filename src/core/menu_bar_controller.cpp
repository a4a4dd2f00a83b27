#include "core/menu_bar_controller.h"

#include <asio/co_spawn.hpp>
#include <stdexcept>
#include <utility>

#include "core/api_key_presence.h"
#include "core/api_key_store.h"
#include "core/audio_capturing.h"
#include "core/chiming.h"
#include "core/clipboard_writing.h"
#include "core/configuration_presenting.h"
#include "core/dictation_coordinator.h"
#include "core/first_launch_flag.h"
#include "core/fn_key_monitoring.h"
#include "core/menu_bar_controller_test_access.h"
#include "core/model_library.h"
#include "core/notifying.h"
#include "core/openai_transcription_client.h"
#include "core/permission_providing.h"
#include "core/permission_status.h"
#include "core/recording_hud_controlling.h"
#include "core/recording_hud_presenter.h"
#include "core/transcript_delivering.h"
#include "core/trigger_key_control.h"

namespace murmurly {

namespace {

using Kind = DictationState::Kind;

constexpr double kMinimumPressDuration = 0.15;                  // seconds
constexpr uint64_t kErrorDisplayDuration = 1'200'000'000;        // nanoseconds

const char* const kErrorTitle = "Murmurly Error";
const char* const kApplicationTitle = "Murmurly";

}  // namespace

struct MenuBarController::Impl {
    // The members are built in the order they are declared, each from those above it, and
    // nothing else orders the construction: the services and the configuration first (every
    // part is made from them); the state before the parts that publish into it; the relay
    // before the parts that hand work back through it; the transcriber before the key's
    // presence (its answers load the local model) and the coordinator (which runs it); the
    // coordinator last. Nothing comes back from another thread before create() has set
    // self: until then the relay drops it.
    ControllerServices services;
    AppConfig config;
    ControllerState state;
    // Set by create() once the controller is owned. Everything that comes back from another
    // thread (the coordinator's reports, answers, change handlers) goes through relay, which
    // drops it when the controller has gone or ended, so no job keeps the controller alive.
    std::shared_ptr<std::weak_ptr<MenuBarController>> self = std::make_shared<std::weak_ptr<MenuBarController>>();
    MainThreadRelay relay;
    std::shared_ptr<RecordingHUDPresenter> hudPresenter;
    // The coordinator's transcriber too, for loading and letting go of the local model.
    std::shared_ptr<Transcribing> transcriber;
    APIKeyPresence keyPresence;
    PermissionStatus permissions;
    TriggerKeyControl triggerKey;
    UserSettings settings;
    FirstLaunchFlag firstLaunch;
    ModelDownloadState modelDownload;
    // The pill shows the engine's status ("Loading model…") instead of "Transcribing".
    bool engineStatusInPill = false;
    bool started = false;
    // After shutdown(): reports still on their way to the main thread change nothing.
    bool ended = false;
    // Jobs that went to the coordinator's executor and are not yet back (main thread).
    int pendingJobs = 0;
    // Last: destroyed (and its thread joined) before the parts its reports reach.
    std::unique_ptr<DictationCoordinator> coordinator;

    explicit Impl(ControllerServices given)
        : services(std::move(given)),
          config(services.config ? *services.config : AppConfig::load(services.apiKeyStore)),
          relay([queue = services.platform.mainQueue, self = self](std::function<void()> job) {
              queue->post([self, job = std::move(job)] {
                  auto controller = self->lock();
                  if (controller && !controller->impl_->ended) job();
              });
          }),
          hudPresenter(RecordingHUDPresenter::create(services.hud, services.audioCapture, services.platform.mainQueue)),
          transcriber(services.platform.makeTranscriber(config, services.platform.httpSession)),
          // With engine auto, the key's answer decides whether the local model is needed.
          keyPresence(state, config, services.apiKeyStore, relay, services.platform.background,
                      [this] {
                          if (started) transcriber->prepareEngine();
                      }),
          permissions(state, services.permissionService, services.platform.settingsOpener, relay,
                      services.platform.background),
          triggerKey(state, services.fnMonitor, [this](DictationState shown) { show(std::move(shown)); }),
          settings(services.settingsFile, [this] { engineSettingsChanged(); }),
          firstLaunch(services.appDefaults, services.firstLaunchConfigurationKey,
                      services.legacyFirstLaunchConfigurationKey, services.legacyBundleIdentifier),
          coordinator(std::make_unique<DictationCoordinator>(
              services.audioCapture, transcriber, services.delivery, services.clipboard, services.permissionService,
              services.notifier, config, kMinimumPressDuration, kErrorDisplayDuration,
              [relay = relay, self = self](const DictationState& reported) {
                  relay([self, reported] { self->lock()->impl_->show(reported); });
              },
              [relay = relay, self = self](const DictationEvent& event) {
                  relay([self, event] { self->lock()->impl_->showEvent(event); });
              },
              &WallClock::now, services.safekeeping)) {
        // The first values are read before their changes are followed, so a change that
        // comes meanwhile is published after them, not overwritten by them.
        permissions.refresh();
        keyPresence.follow();
        services.fnMonitor->onEvent = [self = self](FnKeyEvent event) {
            if (auto controller = self->lock()) controller->handleFnEvent(event);
        };
        // The key stopped being watched after the start: the error state and one notice.
        services.fnMonitor->onLost = [self = self](const std::string& why) {
            auto controller = self->lock();
            if (!controller || controller->impl_->ended) return;
            controller->impl_->services.notifier->notify(kErrorTitle, controller->impl_->triggerKey.lost(why));
        };
        permissions.follow();
        // The local engine's loading shows in the status from the main thread.
        transcriber->setEngineStatusHandler([this, relay = relay] { relay([this] { engineStatusChanged(); }); });
        // A transcript added on the coordinator's thread shows in the views from the main thread.
        if (services.safekeeping.history)
            services.safekeeping.history->setOnChange([this, relay = relay] { relay([this] { state.notify(); }); });
    }

    ~Impl() {
        transcriber->setEngineStatusHandler(nullptr);
        if (services.safekeeping.history) services.safekeeping.history->setOnChange(nullptr);
    }

    // A state the coordinator reported (or the key monitor's failure) goes on display. Only
    // the cases of the two states count, never their payloads. A recording starts with the
    // chime, then the pill.
    void show(DictationState to) {
        const DictationState from = state.dictation();
        state.setDictation(to);
        if (to.kind() == Kind::recording && from.kind() != Kind::recording) services.chimeService->playStartChime();
        hudPresenter->stateChanged(from.kind(), to.kind());
        // A transcription that waits for the local model to load says so in the pill.
        if (to.kind() == Kind::transcribing && from.kind() != Kind::transcribing) {
            if (const std::string status = transcriber->engineStatus(); !status.empty()) {
                hudPresenter->showMessage(status);
                engineStatusInPill = true;
            }
        }
    }

    void showEvent(const DictationEvent& event) {
        if (event.kind == DictationEvent::Kind::clipboardFallbackNotice || event.kind == DictationEvent::Kind::notice) {
            hudPresenter->showMessage(event.text);
        } else if (event.kind == DictationEvent::Kind::recordingLocked) {
            hudPresenter->showLocked();
        } else if (event.kind == DictationEvent::Kind::textSoFar) {
            hudPresenter->showTextSoFar(event.text);
        }
    }

    // Called from any thread when a job that went to the coordinator's executor is over: on
    // the main thread the job is counted off and the status refreshed.
    std::function<void()> jobDone() {
        return [this, relay = relay] {
            relay([this] {
                --pendingJobs;
                refreshStatus();
            });
        };
    }

    void refreshStatus() {
        permissions.refresh();
        keyPresence.renew();
    }

    void startIfNeeded() {
        if (started) return;
        started = true;

        // Notification authorization, after this start has returned; its outcome is
        // of no interest. It runs on the coordinator's executor, the only one we have.
        relay([this] {
            asio::co_spawn(coordinator->executor(), services.notifier->requestAuthorization(),
                           [notifier = services.notifier](std::exception_ptr) {});
        });

        refreshStatus();
        offerKeptRecordings();
        transcriber->prepareEngine();
        const bool firstStart = firstLaunch.claim();
        if (firstStart) services.configurationPresenter->show(*self->lock());
        if (auto failure = triggerKey.start()) {
            // At a first start where the default key (Fn, which most PC keyboards never
            // report) cannot be watched, the window asks for another key instead of a notice.
            if (firstStart && failure->keyUnseen && triggerKey.keyName() == "KEY_FN")
                services.configurationPresenter->showAskingForTriggerKey(*self->lock());
            else
                services.notifier->notify(kErrorTitle, failure->message);
        }
    }

    // Recordings whose text never arrived (a quit, a crash, a failure) wait in the kept
    // folder: say so once at the start, and how to send them.
    void offerKeptRecordings() {
        const std::size_t kept = coordinator->keptAwaitingRetry().size();
        if (kept == 0) return;
        services.notifier->notify(
            kApplicationTitle,
            (kept == 1 ? std::string("1 recording was") : std::to_string(kept) + " recordings were") +
                " not transcribed before and " + (kept == 1 ? "is" : "are") +
                " kept: choose \"Retry\" in Murmurly's menu, or run \"murmurly retry\".");
    }

    // Runs one trigger key edge on the coordinator, then refreshes the status on the main
    // thread. Edges that arrive while an earlier one still waits join it (the coordinator acts
    // on the key's latest state), so a burst of edges costs one job, not one per edge.
    void handleFnEvent(FnKeyEvent event) {
        if (ended) return;
        if (coordinator->submitFnEvent(event, jobDone())) ++pendingJobs;
    }

    void retryKeptRecording() {
        if (ended) fail(RecordingKeepingError{RecordingKeepingError::Kind::quitting});
        if (coordinator->keptAwaitingRetry().empty()) fail(RecordingKeepingError{RecordingKeepingError::Kind::nothingWaiting});
        ++pendingJobs;
        asio::co_spawn(coordinator->executor(), coordinator->retryKeptRecording(),
                       [done = jobDone()](std::exception_ptr, DictationCoordinator::RetryOutcome) { done(); });
    }

    void testPermissions() {
        ++pendingJobs;
        permissions.test(coordinator->executor(), jobDone());
    }

    // The engine or the transcription settings were changed: the local model loads when
    // it is now needed, and goes when it is not.
    void engineSettingsChanged() {
        transcriber->prepareEngine();
        state.notify();
    }

    // The engine's status changed (main thread): the pill goes back to "Transcribing" once
    // the model has loaded.
    void engineStatusChanged() {
        if (engineStatusInPill && transcriber->engineStatus().empty()) {
            engineStatusInPill = false;
            if (state.dictation().kind() == Kind::transcribing)
                hudPresenter->stateChanged(Kind::idle, Kind::transcribing);
        }
        state.notify();
    }

    void stopPresenting() {
        hudPresenter->stop();
        triggerKey.stop();
    }

    // The coordinator first: the quicker it stops, the less of a late answer can slip
    // through; the windows go after it.
    void shutdown() {
        ended = true;
        if (services.modelLibrary) services.modelLibrary->cancel();
        permissions.stopFollowing();
        services.fnMonitor->onEvent = nullptr;
        services.fnMonitor->onLost = nullptr;
        coordinator->shutdown();
        stopPresenting();
    }
};

std::shared_ptr<MenuBarController> MenuBarController::create(ControllerServices services, bool autoStart) {
    if (!services.platform.mainQueue) throw std::invalid_argument("MenuBarController needs a main queue");
    if (!services.platform.makeTranscriber)
        throw std::invalid_argument("MenuBarController needs a transcriber factory");
    std::shared_ptr<MenuBarController> controller(new MenuBarController(std::make_unique<Impl>(std::move(services))));
    *controller->impl_->self = controller;
    if (autoStart) controller->impl_->relay([weak = std::weak_ptr(controller)] { weak.lock()->startIfNeeded(); });
    return controller;
}

MenuBarController::MenuBarController(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MenuBarController::~MenuBarController() = default;

const DictationState& MenuBarController::dictationState() const { return impl_->state.dictation(); }
const PermissionSnapshot& MenuBarController::permissionSnapshot() const { return impl_->state.permissions(); }
const std::optional<std::string>& MenuBarController::monitorErrorMessage() const {
    return impl_->state.monitorError();
}
bool MenuBarController::apiKeyConfigured() const { return impl_->state.apiKeyConfigured(); }
void MenuBarController::setAPIKeyConfigured(bool configured) { impl_->keyPresence.set(configured); }
void MenuBarController::saveAPIKey(const std::string& key, std::function<void(bool kept)> done) {
    impl_->keyPresence.save(key, std::move(done));
}

MenuBarController::ObserverToken MenuBarController::addObserver(std::function<void()> observer) {
    return impl_->state.addObserver(std::move(observer));
}
void MenuBarController::removeObserver(ObserverToken token) { impl_->state.removeObserver(token); }

std::string MenuBarController::statusText() const {
    if (impl_->modelDownload.running) {
        const auto& d = impl_->modelDownload;
        const int percent = d.total ? static_cast<int>(100.0 * static_cast<double>(d.done) / static_cast<double>(d.total)) : 0;
        return "Downloading model\u2026 " + std::to_string(percent) + "%";
    }
    if (usesLocalEngine()) {
        if (std::string status = impl_->transcriber->engineStatus(); !status.empty()) return status;
        if (impl_->services.modelLibrary &&
            !impl_->services.modelLibrary->isAvailable(impl_->config.engineSettings().localModel))
            return "Local model not downloaded";
    } else if (!impl_->state.apiKeyConfigured()) {
        return "OpenAI key not configured";
    }
    return hasRequiredPermissions() ? "Ready" : "Not enough permissions";
}

std::string MenuBarController::onTheirWayText() const {
    const DictationState& state = impl_->state.dictation();
    const std::size_t n =
        state.waiting() + (state.kind() == Kind::transcribing || state.kind() == Kind::inserting ? 1 : 0);
    if (n == 0) return {};
    return n == 1 ? "1 dictation on its way" : std::to_string(n) + " dictations on their way";
}

bool MenuBarController::usesLocalEngine() const { return impl_->config.usesLocalEngine(); }

void MenuBarController::engineSettingsChanged() { impl_->engineSettingsChanged(); }

bool MenuBarController::hasModelLibrary() const { return impl_->services.modelLibrary != nullptr; }

bool MenuBarController::isModelAvailable(const std::string& model) const {
    return impl_->services.modelLibrary && impl_->services.modelLibrary->isAvailable(model);
}

void MenuBarController::downloadModel(const std::string& repository) {
    Impl& impl = *impl_;
    if (!impl.services.modelLibrary || impl.modelDownload.running) return;
    // Progress and the end come from the download's thread.
    const auto publish = [&impl, relay = impl.relay](auto change) {
        relay([&impl, change] {
            change(impl.modelDownload);
            impl.state.notify();
        });
    };
    const bool started = impl.services.modelLibrary->download(
        repository,
        [publish](std::uint64_t done, std::uint64_t total) {
            publish([done, total](ModelDownloadState& d) {
                d.done = done;
                d.total = total;
            });
        },
        [publish, &impl](std::exception_ptr failure) {
            std::optional<std::string> error;
            if (failure) error = describe(failure);
            publish([error, &impl](ModelDownloadState& d) {
                d.running = false;
                d.error = error;
                if (!error) d.done = d.total;
                // The model is there now: it loads, when dictations use it.
                if (!error) impl.transcriber->prepareEngine();
            });
        });
    if (!started) return;
    impl.modelDownload = ModelDownloadState{repository, true, 0, 0, std::nullopt};
    impl.state.notify();
}

void MenuBarController::cancelModelDownload() {
    if (impl_->services.modelLibrary) impl_->services.modelLibrary->cancel();
}

const ModelDownloadState& MenuBarController::modelDownload() const { return impl_->modelDownload; }

bool MenuBarController::hasRequiredPermissions() const { return impl_->state.hasRequiredPermissions(); }
const AppConfig& MenuBarController::config() const { return impl_->config; }
UserSettings& MenuBarController::settings() { return impl_->settings; }

void MenuBarController::startIfNeeded() { impl_->startIfNeeded(); }
void MenuBarController::refreshStatus() { impl_->refreshStatus(); }
void MenuBarController::showConfiguration() { impl_->services.configurationPresenter->show(*this); }
void MenuBarController::testPermissions() { impl_->testPermissions(); }
void MenuBarController::openSystemSettings(SettingsPane pane) { impl_->permissions.openSettings(pane); }
void MenuBarController::quitApp() {
    impl_->stopPresenting();
    if (impl_->services.platform.terminator) impl_->services.platform.terminator->terminate();
}
void MenuBarController::shutdown() { impl_->shutdown(); }
void MenuBarController::handleFnEvent(FnKeyEvent event) { impl_->handleFnEvent(event); }

bool MenuBarController::hasKeptRecording() const { return !impl_->coordinator->keptAwaitingRetry().empty(); }
void MenuBarController::retryKeptRecording() { impl_->retryKeptRecording(); }
std::vector<TranscriptHistory::Entry> MenuBarController::recentTranscripts() const {
    const auto& history = impl_->services.safekeeping.history;
    return history ? history->entries() : std::vector<TranscriptHistory::Entry>{};
}
void MenuBarController::clearRecentTranscripts() {
    if (impl_->services.safekeeping.history) impl_->services.safekeeping.history->clear();
}
void MenuBarController::copyToClipboard(const std::string& text) {
    if (auto clipboard = impl_->services.clipboard)
        runInBackground(impl_->services.platform.background, [clipboard, text] { clipboard->write(text); });
}

std::string MenuBarController::triggerKeyName() const { return impl_->triggerKey.keyName(); }
void MenuBarController::changeTriggerKey(const std::string& evdevName) { impl_->triggerKey.change(evdevName); }

void MenuBarControllerTestAccess::publishState(MenuBarController& controller, const DictationState& state) {
    controller.impl_->relay([&controller, state] { controller.impl_->show(state); });
}
void MenuBarControllerTestAccess::publishEvent(MenuBarController& controller, const DictationEvent& event) {
    controller.impl_->relay([&controller, event] { controller.impl_->showEvent(event); });
}
int MenuBarControllerTestAccess::pendingJobs(const MenuBarController& controller) {
    return controller.impl_->pendingJobs;
}

}  // namespace murmurly
