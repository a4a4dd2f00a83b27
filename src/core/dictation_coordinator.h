#pragma once
// Turns the trigger key's two edges into one dictation: checks, recording, transcription,
// typing or the clipboard fallback, and a self-clearing error state for every failure.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/app_config.h"
#include "core/delivery_outcome.h"
#include "core/dictation_error.h"
#include "core/dictation_state.h"
#include "core/dictation_safekeeping.h"
#include "core/service_values.h"

namespace murmurly {

class AudioCapturing;
class Transcribing;
class TranscriptDelivering;
class ClipboardWriting;
class PermissionProviding;
class Notifying;

class DictationCoordinator {
public:
    using StateCallback = std::function<void(const DictationState&)>;
    using EventCallback = std::function<void(const DictationEvent&)>;
    using Clock = std::function<WallClock::time_point()>;

    // Starts the coordinator's own serial executor (one thread). Calls no service.
    DictationCoordinator(std::shared_ptr<AudioCapturing> audioCapture,
                         std::shared_ptr<Transcribing> transcriptionClient,
                         std::shared_ptr<TranscriptDelivering> delivery,
                         std::shared_ptr<ClipboardWriting> clipboard,
                         std::shared_ptr<PermissionProviding> permissionService,
                         std::shared_ptr<Notifying> notifier, AppConfig config, double minimumPressDuration,
                         uint64_t errorDisplayDuration, StateCallback stateDidChange,
                         EventCallback eventDidOccur, Clock now = &WallClock::now,
                         DictationSafekeeping safekeeping = {});
    // Stops the executor; operations still suspended are abandoned.
    ~DictationCoordinator();

    DictationCoordinator(const DictationCoordinator&) = delete;
    DictationCoordinator& operator=(const DictationCoordinator&) = delete;

    // The serial executor. Every operation below must be spawned onto it
    // (asio::co_spawn(coordinator.executor(), coordinator.handleFnPressed(), ...)).
    asio::any_io_executor executor() const;

    asio::awaitable<DictationState> currentState();
    asio::awaitable<void> handleFnPressed();
    asio::awaitable<void> handleFnReleased();

    // Hands-free: two taps, each shorter than the minimum press, whose presses come within
    // this long of each other lock the second tap's recording on; the next press ends it.
    static constexpr std::chrono::milliseconds doubleTapWindow{400};

    enum class RetryOutcome { sent, nothingKept, busy, failed };
    // Sends the newest kept recording again, while idle, and delivers its transcript as a
    // dictation would (where the focus is now); the kept file is deleted once the transcript
    // is delivered, or when sending it again cannot succeed.
    asio::awaitable<RetryOutcome> retryKeptRecording();

    // Hands one trigger key edge to the executor, from any thread. Edges that have not
    // started yet are coalesced: only the key's latest state is acted on, so a burst of
    // edges queues at most one job, a press released before it ran starts nothing, and a
    // release that came while a press was still preparing its recording ends that recording
    // as soon as it starts. True when this edge queued a new job; onDone then runs on the
    // executor once that job has finished (false: the edge joined the job already queued).
    bool submitFnEvent(FnKeyEvent event, std::function<void()> onDone = {});

    // Ends a running error display at once (the state then returns to idle).
    void cancelErrorDisplay();

    // Stops the executor and joins its thread (after the handler running now, if any):
    // operations still suspended never resume, and a dictation whose transcript arrives
    // meanwhile neither types nor copies it. Not from the executor's own thread.
    void shutdown();

private:
    struct Executor;

    asio::awaitable<void> runLatestFnEvent();
    // The release's steps from stopping the capture on: discard, or transcribe and deliver.
    asio::awaitable<void> finishRecording(WallClock::time_point startedAt);
    asio::awaitable<void> ensureReadyToRecord();
    void cleanupRecordingURL();
    asio::awaitable<void> transitionToError(DictationError error);
    // The transcript of url; a failure that sending again may mend gets one more try after
    // the retry pause.
    asio::awaitable<std::string> transcribeWithOneRetry(std::filesystem::path url);
    // Types text into the focused field along the delivery's plan, or copies it with the
    // notice where nothing there takes it; a delivery that failed leaves it on the clipboard
    // too (the outcome's `copied`). Delivered (true): the recording may go. Failed with
    // nothing sent also when quitting took the transcript's way (shuttingDown_).
    DeliveryOutcome deliverTranscript(const std::string& text);
    // Puts the transcript on the clipboard, in the form any application may read, and tells
    // in the outcome where it can be pasted.
    DeliveryOutcome copyToClipboard(const std::string& text, DeliveryOutcome outcome);
    static bool retryingCanMend(std::exception_ptr error);
    // The error a delivery that failed shows: what went wrong, then where the text is now.
    static DictationError deliveryError(const DeliveryOutcome& failed);
    // The error state for a release's or a retry's failure, with note (Murmurly's own) after it.
    asio::awaitable<void> showFailure(DictationError error, std::string note);
    static DictationError mapError(std::exception_ptr error);
    void setState(DictationState state);
    static void deleteFile(const std::filesystem::path& path);

    std::unique_ptr<Executor> executor_;
    std::shared_ptr<AudioCapturing> audioCapture_;
    std::shared_ptr<Transcribing> transcriptionClient_;
    std::shared_ptr<TranscriptDelivering> delivery_;
    std::shared_ptr<ClipboardWriting> clipboard_;
    std::shared_ptr<PermissionProviding> permissionService_;
    std::shared_ptr<Notifying> notifier_;
    AppConfig config_;
    double minimumPressDuration_;
    uint64_t errorDisplayDuration_;
    StateCallback stateDidChange_;
    EventCallback eventDidOccur_;
    Clock now_;
    DictationSafekeeping safekeeping_;

    DictationState state_ = DictationState::idle();
    std::optional<std::filesystem::path> recordingURL_;
    // Set while a press is between its state check and its outcome, so that a second
    // press arriving during the microphone request cannot start a second recorder.
    bool pressInProgress_ = false;
    std::atomic<bool> shuttingDown_{false};

    // The newest edge submitted and not yet taken by its job (at most one job waits).
    std::mutex waitingEdgeMutex_;
    std::optional<FnKeyEvent> waitingEdge_;
    // The key's state as of the newest edge taken (executor only).
    bool keyDown_ = false;

    // Hands-free (executor only): when the trigger went down for the recording now running,
    // when the last too-short tap's press was, and whether the recording is locked on.
    WallClock::time_point pressedAt_{};
    std::optional<WallClock::time_point> lastShortTapPressedAt_;
    bool locked_ = false;
};

}  // namespace murmurly
