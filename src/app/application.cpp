#include "app/application.h"

#include <QApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "app/desktop_services.h"
#include "app/hub_model_library.h"
#include "app/local_engine.h"
#include "ui/configuration_window_controller.h"
#include "core/menu_bar_controller.h"
#include "app/qt_main_queue.h"
#include "app/qt_platform_actions.h"
#include "app/quit_on_display_loss.h"
#include "ui/recording_hud_window_controller.h"
#include "linux/dbus/remote_control.h"
#include "ui/tray_item.h"
#include "linux/pulse/audio_capture_service.h"
#include "linux/evdev/descriptor_watcher.h"
#include "linux/evdev/fn_key_monitor.h"
#include "linux/evdev/trigger_key_name.h"
#include "linux/x11/shared_trigger_key.h"
#include "core/delivery_router.h"
#include "core/failed_recording_store.h"
#include "core/transcript_delivery.h"
#include "app/delivery_paths.h"
#include "app/standard_error_sink.h"
#include "linux/atspi/focus_resolver.h"
#include "linux/x11/text_insertion_service.h"
#include "core/api_key_store.h"
#include "core/app_identity.h"
#include "core/bounded_worker.h"
#include "core/owned_thread.h"
#include "linux/x11/clipboard_service.h"
#include "linux/x11/compositing_manager.h"
#include "linux/dbus/notification_service.h"
#include "linux/dbus/permission_service.h"
#include "linux/pulse/system_chime_service.h"
#include "linux/http/curl_http_session.h"

namespace murmurly {
namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM, SIGINT and SIGHUP (a logout sends SIGTERM first) end the event loop normally, so
// the recording in progress is finished and kept with every dictation still on its way, and
// the next start offers them.
void quitOnTerminationSignals(QApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
}

// The capture service as the controller sees it. Where a library ends the process itself
// (Qt, when the display went away before the quit), the recording in progress is finished and
// kept all the same, and no later stop() hands out another.
class ExitSafeAudioCapture : public AudioCapturing {
public:
    ExitSafeAudioCapture(std::shared_ptr<AudioCaptureService> service, std::shared_ptr<RecordingKeeping> kept)
        : service_(std::move(service)), kept_(std::move(kept)) {}

    void start() override { service_->start(); }
    std::filesystem::path stop() override { return service_->stop(); }
    float currentLevel() override { return service_->currentLevel(); }
    std::optional<std::vector<float>> currentBands() override { return service_->currentBands(); }
    std::string cutShortReason() override { return service_->cutShortReason(); }
    void setSegmentHandler(SegmentHandler handler) override { service_->setSegmentHandler(std::move(handler)); }

    // The process ends at once. A recording that cannot be kept stays in the temporary
    // folder, where the next start finds it.
    void keepAllAtExit() {
        service_->finishRecordingAtExit([kept = kept_](const std::filesystem::path& file) {
            try {
                if (kept) kept->keep(file);
            } catch (const Failure<RecordingKeepingError>&) {
            }
        });
    }

private:
    std::shared_ptr<AudioCaptureService> service_;
    std::shared_ptr<RecordingKeeping> kept_;
};

// The session with its transfers' idle time-out replaced, for MURMURLY_TRANSCRIPTION_IDLE_TIMEOUT_MS:
// tests of a server that never answers need not wait the whole minute.
class IdleTimeoutSession : public HTTPSession {
public:
    IdleTimeoutSession(std::shared_ptr<HTTPSession> inner, std::chrono::milliseconds idle)
        : inner_(std::move(inner)), idle_(idle) {}
    asio::awaitable<std::pair<std::string, HTTPResponse>> data(HTTPRequest request) override {
        request.idleTimeout = idle_;
        co_return co_await inner_->data(std::move(request));
    }
    void prepareConnection(const std::string& url) override { inner_->prepareConnection(url); }

private:
    std::shared_ptr<HTTPSession> inner_;
    std::chrono::milliseconds idle_;
};

std::shared_ptr<HTTPSession> transcriptionSession(std::shared_ptr<HTTPSession> shared) {
    const char* text = std::getenv("MURMURLY_TRANSCRIPTION_IDLE_TIMEOUT_MS");
    if (!text || !*text) return shared;
    long long ms = 0;
    const char* end = text + std::strlen(text);
    const auto [rest, error] = std::from_chars(text, end, ms);
    if (error != std::errc() || rest != end || ms <= 0) return shared;
    return std::make_shared<IdleTimeoutSession>(shared, std::chrono::milliseconds(ms));
}

}  // namespace

int runApplication(int argc, char** argv) {
    // Outlives everything below that was handed a part of it: it stops the desktop's
    // connections and threads last.
    DesktopServices desktop;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    QApplication::setDesktopFileName(QStringLiteral("app.murmurly.Murmurly"));
    app.setQuitOnLastWindowClosed(false);

    // One instance per session: a second start shows the first one's configuration window.
    std::weak_ptr<MenuBarController> weakController;
    // Shared, so that the state observer below can outlive this function safely.
    auto remote = std::make_shared<RemoteControlServer>([&weakController](RemoteCommand command) -> RemoteReply {
        auto controller = weakController.lock();
        if (!controller) return {false, "Murmurly is shutting down."};
        switch (command) {
            case RemoteCommand::showConfiguration: controller->showConfiguration(); break;
            case RemoteCommand::press: controller->handleFnEvent(FnKeyEvent::pressed); break;
            case RemoteCommand::release: controller->handleFnEvent(FnKeyEvent::released); break;
            case RemoteCommand::toggle:
                controller->handleFnEvent(controller->dictationState().kind() == DictationState::Kind::recording
                                              ? FnKeyEvent::released
                                              : FnKeyEvent::pressed);
                break;
            case RemoteCommand::retry: {
                try {
                    controller->retryKeptRecording();
                } catch (const Failure<RecordingKeepingError>& failure) {
                    return {false, failure.what()};
                }
                return {true, "Sending the kept recording again."};
            }
            case RemoteCommand::lastTranscript: {
                const auto recent = controller->recentTranscripts();
                if (recent.empty()) return {false, "No transcript yet in this run."};
                return {true, recent.front().text};
            }
        }
        return {};
    });
    if (!remote->claim() && sessionBusAvailable()) {
        return sendRemoteCommand(RemoteCommand::showConfiguration, *desktop.buses(), std::cout, std::cerr) == 0 ? 0 : 1;
    }
    quitOnTerminationSignals(app);
    // Every recording whose text has not arrived waits in the user's private cache folder until
    // it has: across a failure, a quit, a logout or a crash.
    auto keptRecordings = std::make_shared<FailedRecordingStore>(FailedRecordingStore::defaultFolder());
    // What a killed Murmurly left in the temporary folder is complete up to its last second:
    // kept like the rest, and offered at this start.
    AudioCaptureService::adoptLeftoverRecordings(
        [keptRecordings](const std::filesystem::path& file) {
            try {
                keptRecordings->keep(file);
                return true;
            } catch (const Failure<RecordingKeepingError>&) {
                return false;
            }
        });
    // The end of the desktop session takes the X server away: quit the same way. Where Qt
    // ends the process itself before the quit, the recording is kept all the same.
    auto audioCapture = std::make_shared<ExitSafeAudioCapture>(std::make_shared<AudioCaptureService>(), keptRecordings);
    QuitOnDisplayLoss displayQuit([] { QCoreApplication::quit(); }, [audioCapture] { audioCapture->keepAllAtExit(); });

    // The composition root, in order.
    auto apiKeyStore = desktop.apiKeyStore();
    auto configurationPresenter = std::make_shared<ConfigurationWindowController>(keyNameFromX11Keycode);
    auto appDefaults = standardPreferences();
    auto permissionService = std::make_shared<PermissionService>(desktop.probes());
    auto notifier = std::make_shared<NotificationService>(desktop.buses());
    // The monitor tells the typist which key is the trigger; the typist never sends it.
    auto triggerKey = std::make_shared<SharedTriggerKey>();
    auto fnMonitor =
        std::make_shared<FnKeyMonitor>(appDefaults, std::make_shared<QtDescriptorWatcher>(), nullptr, triggerKey,
                                       desktop.buses());
    auto clipboard = std::make_shared<ClipboardService>();
    // The coordinator asks the delivery for a plan and then hands it the text along that
    // plan: the resolver answers once where the focus is, the router picks the path that
    // reaches that field (AT-SPI insertion or XTEST for X windows; AT-SPI insertion, the
    // virtual keyboard or the portal's paste for native Wayland windows), and the path
    // delivers a safe form of the text into it and tells whether it arrived. A plan without
    // a path sends the transcript to the clipboard with the notice.
    auto resolver = std::make_shared<FocusResolver>(desktop.accessibility());
    auto typist = std::make_shared<TextInsertionService>(
        [permissionService] { return permissionService->accessibility() == PermissionState::granted; }, triggerKey);
    auto delivery = std::make_shared<TranscriptDelivery>(
        resolver,
        std::make_shared<DeliveryRouter>(desktopDeliveryPaths(resolver, typist, desktop, standardPreferences()),
                                         standardErrorSink()),
        standardErrorSink());
    auto chime = std::make_shared<SystemChimeService>(defaultStartChimePath());
    auto hud = std::make_shared<RecordingHUDWindowController>(compositingManagerRuns);

    ControllerServices services{.config = desktop.config(),
                                .apiKeyStore = apiKeyStore,
                                .configurationPresenter = configurationPresenter,
                                .settingsFile = SettingsFile{appDefaults, APIKeyStore::processEnvironment()},
                                .appDefaults = appDefaults,
                                .firstLaunchConfigurationKey = kFirstLaunchDefaultsKey,
                                .legacyFirstLaunchConfigurationKey = kLegacyFirstLaunchDefaultsKey,
                                .legacyBundleIdentifier = kLegacyBundleIdentifier,
                                .permissionService = permissionService,
                                .notifier = notifier,
                                .fnMonitor = fnMonitor,
                                .audioCapture = audioCapture,
                                .delivery = delivery,
                                .clipboard = clipboard,
                                .chimeService = chime,
                                .hud = hud,
                                .modelLibrary = std::make_shared<HubModelLibrary>(HubPlace::fromProcess()),
                                // The transcripts of this run stay in memory only.
                                .safekeeping = {keptRecordings, std::make_shared<TranscriptHistory>()}};
    ControllerPlatform& platform = services.platform;
    platform.mainQueue = std::make_shared<QtMainQueue>();
    platform.httpSession = transcriptionSession(desktop.httpSession());
    // Each dictation goes to the engine the settings choose: the cloud, or the local engine.
    platform.makeTranscriber = engineChoosingTranscriberFactory(desktopLocalEngineParts());
    platform.settingsOpener = std::make_shared<QtSettingsOpener>();
    platform.terminator = std::make_shared<QtApplicationTerminator>();
    // The key store and the permission requests answer on this thread, never on the GUI's.
    auto statusWorker = std::make_shared<BoundedWorker>(std::chrono::seconds(2), "status");
    platform.background = [statusWorker](std::function<void()> job) { statusWorker->post(std::move(job)); };

    auto controller = MenuBarController::create(std::move(services), /*autoStart=*/true);
    weakController = controller;

    controller->addObserver([weakRemote = std::weak_ptr<RemoteControlServer>(remote),
                             weak = std::weak_ptr<MenuBarController>(controller)] {
        auto c = weak.lock();
        auto r = weakRemote.lock();
        if (c && r) r->publishState(toString(c->dictationState().kind()));
    });

    TrayItem tray(controller);
    if (!TrayItem::isSystemTrayAvailable()) {
        notifier->notify(kApplicationName,
                         "No system tray is available. Murmurly is running; run \"murmurly\" again to open "
                         "its configuration window.");
    }

    const int status = app.exec();
    // Nothing of a dictation may happen once the windows are gone: the coordinator's
    // thread ends first, then a transfer in flight is cut off (its reply would go nowhere).
    // That thread may be waiting on a desktop service (the portal's question, a peer that
    // does not answer): once the controller has had a moment to tell it to stop (so it
    // leaves the transcript alone), every session-bus wait is cut short.
    {
        std::mutex mutex;
        std::condition_variable stopped;
        bool done = false;
        OwnedThread cutBusWaits("bus cut", [&] {
            std::unique_lock lock(mutex);
            if (!stopped.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; }))
                desktop.abandonBusWaits();
        });
        controller->shutdown();
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        stopped.notify_all();
        cutBusWaits.join();
    }
    // Nothing else waits on the bus from here (the notification worker drops what it cannot
    // send at once), and a transfer in flight is cut off while the coordinator it answers
    // still exists. The desktop's services stop the rest when they go, after the adapters
    // above: no thread of ours outlives this function, the process's static objects go next.
    desktop.quit();
    return status;
}

}  // namespace murmurly
