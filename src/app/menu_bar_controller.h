#pragma once
// The application's state object: owns the services and the coordinator, turns trigger
// key edges into dictations, drives the pill and the chime, and offers the views their
// status, the permission test, the settings links and quitting. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "core/dictation_state.h"
#include "core/main_queue.h"
#include "core/service_values.h"

namespace murmurly {

class APIKeyStoring;
class ConfigurationPresenting;
class PreferencesStoring;
class PermissionProviding;
class Notifying;
class FnKeyMonitoring;
class AudioCapturing;
class TextInserting;
class FocusResolving;
class ClipboardWriting;
class Chiming;
class RecordingHUDControlling;
class HTTPSession;
class Transcribing;
class DictationCoordinator;

// The privacy settings a user may need to open, each with its targets in the order tried.
enum class SettingsPane { microphone, accessibility, inputMonitoring };
// Targets: a desktop settings panel (a command line, "exec:" + program and arguments
// separated by U+001F) or a URL (a help page of ours).
// For the desktop named by XDG_CURRENT_DESKTOP and our installed help page.
std::vector<std::string> settingsLinks(SettingsPane pane);
// For the given desktop list (as in XDG_CURRENT_DESKTOP, colon-separated) and help page:
// the desktop's own panel where it has one, then the help page.
std::vector<std::string> settingsLinks(SettingsPane pane, std::string_view desktops, std::string_view helpPage);
// The help page that explains how to grant the three permissions (the installed README).
std::string permissionsHelpPage();

// Opens one settings target; false when it could not be opened.
class SettingsOpening {
public:
    virtual ~SettingsOpening() = default;
    virtual bool open(const std::string& target) = 0;
};

// Ends the application.
class ApplicationTerminating {
public:
    virtual ~ApplicationTerminating() = default;
    virtual void terminate() = 0;
};

// The transcription client over the shared HTTP session (an OpenAITranscriptionClient).
std::shared_ptr<Transcribing> makeOpenAITranscriptionClient(const AppConfig& config,
                                                            std::shared_ptr<HTTPSession> session);

// What the controller needs of the platform besides the services.
struct ControllerPlatform {
    using TranscriberFactory =
        std::function<std::shared_ptr<Transcribing>(const AppConfig&, std::shared_ptr<HTTPSession>)>;

    std::shared_ptr<MainQueue> mainQueue;
    std::shared_ptr<HTTPSession> httpSession;
    std::shared_ptr<SettingsOpening> settingsOpener;
    std::shared_ptr<ApplicationTerminating> terminator;
    // Builds the transcription client from the configuration and httpSession.
    TranscriberFactory makeTranscriber = makeOpenAITranscriptionClient;
    // Runs a job that may block for a while (the key store, permission requests) off the
    // main thread. Unset, such jobs run at once on the calling thread.
    std::function<void(std::function<void()>)> background;
};

class MenuBarController : public std::enable_shared_from_this<MenuBarController> {
public:
    // Builds the controller in the documented order and, when autoStart, schedules
    // startIfNeeded() on the main queue.
    static std::shared_ptr<MenuBarController> create(
        std::optional<AppConfig> config, std::shared_ptr<APIKeyStoring> apiKeyStore,
        std::shared_ptr<ConfigurationPresenting> configurationPresenter,
        std::shared_ptr<PreferencesStoring> appDefaults, std::string firstLaunchConfigurationKey,
        std::string legacyFirstLaunchConfigurationKey, std::string legacyBundleIdentifier,
        std::shared_ptr<PermissionProviding> permissionService, std::shared_ptr<Notifying> notifier,
        std::shared_ptr<FnKeyMonitoring> fnMonitor, std::shared_ptr<AudioCapturing> audioCapture,
        std::shared_ptr<TextInserting> textInserter, std::shared_ptr<FocusResolving> focusResolver,
        std::shared_ptr<ClipboardWriting> clipboard, std::shared_ptr<Chiming> chimeService,
        std::shared_ptr<RecordingHUDControlling> hud, bool autoStart, ControllerPlatform platform);
    ~MenuBarController();

    // Published fields: every assignment notifies the observers.
    const DictationState& dictationState() const;
    const PermissionSnapshot& permissionSnapshot() const;
    const std::optional<std::string>& monitorErrorMessage() const;
    bool apiKeyConfigured() const;
    void setAPIKeyConfigured(bool configured);

    // Observers are called on the main thread after any published field changed.
    using ObserverToken = uint64_t;
    ObserverToken addObserver(std::function<void()> observer);
    void removeObserver(ObserverToken token);

    std::string statusText() const;
    bool hasRequiredPermissions() const;
    const AppConfig& config() const;
    APIKeyStoring& apiKeyStore() const;

    void startIfNeeded();
    // Shows the last known permissions at once (the permission service keeps them
    // current) and renews the key's presence in the background; never waits.
    void refreshStatus();
    void showConfiguration();
    void testPermissions();
    void openSystemSettings(SettingsPane pane);
    void quitApp();
    // Ends the dictation machinery for good, once the event loop is over: the poll and the
    // message timer stop, the pill hides, the key monitor stops, and the coordinator's
    // thread is joined, so nothing is typed or copied after this returns. Operations still
    // suspended (a transfer in flight) never resume. Main thread.
    void shutdown();

    // The same path the key monitor's events take (also used by remote control).
    void handleFnEvent(FnKeyEvent event);

    // The push-to-talk key, for the configuration window.
    std::string triggerKeyName() const;
    // Saves and applies a new key; the error's description when it cannot be used.
    std::optional<std::string> changeTriggerKey(const std::string& evdevName);

private:
    struct Impl;
    friend struct MenuBarControllerTestAccess;
    explicit MenuBarController(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Reaches the controller's relays and job count from the unit tests.
struct MenuBarControllerTestAccess {
    // What the coordinator's callbacks do: hand a state or event to the relay.
    static void publishState(MenuBarController& controller, const DictationState& state);
    static void publishEvent(MenuBarController& controller, const DictationEvent& event);
    // Trigger key and permission-test jobs started and not yet back on the main thread.
    static int pendingJobs(const MenuBarController& controller);
};

}  // namespace murmurly
