#pragma once
// The application's state object: owns the services and the coordinator, turns trigger
// key edges into dictations, drives the pill and the chime, and offers the views their
// status and operations. It composes the parts that do each job: the published state and
// its observers (ControllerState), the API key's presence (APIKeyPresence), the permissions
// (PermissionStatus), the push-to-talk key (TriggerKeyControl), the settings the
// configuration window changes (UserSettings) and the first launch (FirstLaunchFlag).
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/controller_services.h"
#include "core/controller_state.h"
#include "core/settings_links.h"
#include "core/app_config.h"
#include "core/dictation_state.h"
#include "core/model_library.h"
#include "core/service_values.h"
#include "core/transcript_history.h"
#include "core/user_settings.h"

namespace murmurly {

class MenuBarController : public std::enable_shared_from_this<MenuBarController> {
public:
    // Builds the controller and, when autoStart, schedules startIfNeeded() on the main queue.
    static std::shared_ptr<MenuBarController> create(ControllerServices services, bool autoStart);
    ~MenuBarController();

    // Published fields: every assignment notifies the observers.
    const DictationState& dictationState() const;
    const PermissionSnapshot& permissionSnapshot() const;
    const std::optional<std::string>& monitorErrorMessage() const;
    bool apiKeyConfigured() const;
    // Publishes an answer known for certain; readings of the key store under way no longer count.
    void setAPIKeyConfigured(bool configured);
    // The key is in effect at once; the key store keeps it in the background, also after the
    // caller has gone, and done runs on the main thread with whether it was kept.
    void saveAPIKey(const std::string& key, std::function<void(bool kept)> done);

    // Observers are called on the main thread after any published field changed.
    using ObserverToken = ControllerState::ObserverToken;
    ObserverToken addObserver(std::function<void()> observer);
    void removeObserver(ObserverToken token);

    std::string statusText() const;
    // How many dictations are recorded and not yet in their field ("2 dictations on their
    // way"), for the tray and the status window; empty when none is.
    std::string onTheirWayText() const;

    // True when dictations go to the local engine now.
    bool usesLocalEngine() const;
    // The engine or the transcription settings were changed: the local model loads in the
    // background when it is now needed, and its memory is given back when it is not.
    void engineSettingsChanged();
    // The local engine's models: whether one is on this computer, and fetching one in the
    // background (published: modelDownload(); the local model loads once it is there).
    bool hasModelLibrary() const;
    bool isModelAvailable(const std::string& model) const;
    void downloadModel(const std::string& repository);
    void cancelModelDownload();
    const ModelDownloadState& modelDownload() const;
    bool hasRequiredPermissions() const;
    const AppConfig& config() const;
    // The transcription, engine, hands-free and login settings, as the configuration window
    // reads and changes them.
    UserSettings& settings();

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

    // Whether a kept recording (its upload failed, or Murmurly ended before its text
    // arrived) waits to be sent again.
    bool hasKeptRecording() const;
    // Sends the kept recordings again, oldest first, as dictations of the queue, and
    // delivers each transcript where the focus is then. Throws Failure<RecordingKeepingError>
    // when none is waiting, or Murmurly is quitting.
    void retryKeptRecording();
    // The transcripts of this run, newest first; Clear empties the list.
    std::vector<TranscriptHistory::Entry> recentTranscripts() const;
    void clearRecentTranscripts();
    // Puts a text on the clipboard as a transcript would go there (the compositor's own
    // clipboard too); in the background, never waiting.
    void copyToClipboard(const std::string& text);

    // The push-to-talk key's evdev name ("KEY_RIGHTCTRL"), as the settings keep it.
    std::string triggerKeyName() const;
    // Saves and applies a new key. Throws the key monitor's Failure<FnKeyMonitorError> when
    // it cannot be used, or when the monitor does not start with it.
    void changeTriggerKey(const std::string& evdevName);

private:
    struct Impl;
    friend struct MenuBarControllerTestAccess;
    explicit MenuBarController(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
