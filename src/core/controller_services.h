#pragma once
// Everything the controller is built from: the configuration, the services it drives, the
// stores of the first launch's flag, and what it needs of the platform.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/controller_ports.h"
#include "core/transcriber_factory.h"
#include "core/app_config.h"
#include "core/dictation_safekeeping.h"
#include "core/main_queue.h"
#include "core/main_thread_relay.h"
#include "core/user_settings.h"

namespace murmurly {

class APIKeyStoring;
class ConfigurationPresenting;
class PreferencesStoring;
class PermissionProviding;
class Notifying;
class FnKeyMonitoring;
class AudioCapturing;
class TranscriptDelivering;
class ClipboardWriting;
class Chiming;
class RecordingHUDControlling;
class HTTPSession;
class ModelLibrary;

// What the controller needs of the platform besides the services.
struct ControllerPlatform {
    std::shared_ptr<MainQueue> mainQueue;
    std::shared_ptr<HTTPSession> httpSession;
    std::shared_ptr<SettingsOpening> settingsOpener;
    std::shared_ptr<ApplicationTerminating> terminator;
    // Builds the transcription client from the configuration and httpSession.
    TranscriberFactory makeTranscriber = makeOpenAITranscriptionClient;
    // Runs a job that may block for a while (the key store, permission requests) off the
    // main thread. Unset, such jobs run at once on the calling thread.
    BackgroundRunner background{};
};

struct ControllerServices {
    // None: loaded from apiKeyStore.
    std::optional<AppConfig> config;
    std::shared_ptr<APIKeyStoring> apiKeyStore;
    std::shared_ptr<ConfigurationPresenting> configurationPresenter;
    // The settings file the configuration window changes (none: it offers only starting at login).
    std::optional<SettingsFile> settingsFile{};
    // The flag that the configuration window has opened once, in appDefaults; before it
    // exists, the earlier program's flag (in appDefaults, else in its own suite) is copied.
    std::shared_ptr<PreferencesStoring> appDefaults;
    std::string firstLaunchConfigurationKey;
    std::string legacyFirstLaunchConfigurationKey;
    std::string legacyBundleIdentifier;
    std::shared_ptr<PermissionProviding> permissionService;
    std::shared_ptr<Notifying> notifier;
    std::shared_ptr<FnKeyMonitoring> fnMonitor;
    std::shared_ptr<AudioCapturing> audioCapture;
    std::shared_ptr<TranscriptDelivering> delivery;
    std::shared_ptr<ClipboardWriting> clipboard;
    std::shared_ptr<Chiming> chimeService;
    std::shared_ptr<RecordingHUDControlling> hud;
    // The local engine's models (none: the views offer no download).
    std::shared_ptr<ModelLibrary> modelLibrary;
    // The recordings kept after a failed upload and the transcripts of this run (none: neither).
    DictationSafekeeping safekeeping{};
    ControllerPlatform platform{};
};

}  // namespace murmurly
