#pragma once
// Turns the trigger key's two edges into dictations: checks, recording, transcription,
// typing or the clipboard fallback, and a self-clearing error state for every failure.
// Dictations form a queue: a press records while earlier ones are still transcribed or
// typed, each is transcribed as soon as it is recorded, and their texts are delivered in
// the order spoken, each into the field focused when it is delivered. Where the segments
// setting is on, a recording goes to the engine in parts cut at its pauses while the key is
// still held, each part's request carrying the text before it; the parts' texts are joined
// and delivered once, whole.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/app_config.h"
#include "core/delivery_outcome.h"
#include "core/dictation_error.h"
#include "core/dictation_state.h"
#include "core/dictation_safekeeping.h"
#include "core/recorded_segment.h"
#include "core/service_values.h"

namespace murmurly {

class AudioCapturing;
class Transcribing;
class TranscriptDelivering;
class ClipboardWriting;
class PermissionProviding;
class Notifying;

// How long one recording may run: a warning first, then its end, where the transcription
// server's upload limit would otherwise refuse it (about 8.1 kB a second; 25 MB).
struct RecordingBounds {
    std::chrono::nanoseconds warnAfter = std::chrono::minutes(20);
    std::chrono::nanoseconds endAfter = std::chrono::minutes(45);
};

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
                         DictationSafekeeping safekeeping = {}, RecordingBounds bounds = {});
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

    // At most this many dictations wait for their text at once; a press beyond says so.
    static constexpr std::size_t maximumWaiting = 5;

    enum class RetryOutcome { sent, nothingKept, busy, failed };
    // Sends every kept recording that is not on its way already again, oldest first, as
    // dictations of the queue (busy: the queue is full), and delivers each transcript where
    // the focus is then; a kept file is deleted once its transcript is delivered, or when
    // sending it again cannot succeed (the user is told). sent: every one was delivered.
    asio::awaitable<RetryOutcome> retryKeptRecording();

    // The kept recordings that no dictation is sending now, oldest first: those a retry
    // offers. From any thread.
    std::vector<std::filesystem::path> keptAwaitingRetry();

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
    // meanwhile neither types nor copies it. A recording still running is finished and
    // kept, like every recording whose text was not delivered, for a retry after the next
    // start. Not from the executor's own thread.
    void shutdown();

private:
    struct Executor;
    struct PartInbox;
    // A recording sent in parts while it goes on (executor only): the parts that came and
    // wait for the one before them to be transcribed, and the text of those transcribed.
    struct PartedRecording {
        std::deque<RecordedSegment> waiting;
        std::filesystem::path sending;  // the part whose request is under way
        std::string text;               // the parts' texts so far, joined
        bool lastCame = false;          // the last part came: no more follow
        // Its parts cannot make the whole text (one could not be written, or the last never
        // came): the whole file goes instead. cancelled: the recording is not sent at all.
        bool incomplete = false;
        bool cancelled = false;
        std::exception_ptr failure;  // a part failed, after its second try where that may mend it
        std::exception_ptr heardNothing;  // a part in which the engine heard no words
        bool finished = false;            // no more requests: text or failure is final
        std::shared_ptr<asio::steady_timer> wake;  // the sender sleeps on it for the next part
        std::vector<std::weak_ptr<asio::steady_timer>> finishWaiters;
    };
    // One recorded dictation, from the end of its recording until its text is delivered or
    // its failure shown.
    struct Dictation {
        std::filesystem::path file;
        bool kept = false;       // file is in the kept-recordings folder
        std::string whyNotKept;  // when a folder was there but could not take it: the sentence saying so
        bool retry = false;      // sent again from the kept folder
        bool inserting = false;  // its turn has come and its text is being delivered
        bool failing = false;    // its failure is shown; it leaves the queue after the display
        std::shared_ptr<PartedRecording> parts;  // sent in parts while it was recorded
    };

    asio::awaitable<void> runLatestFnEvent();
    // Sends the parts of the recording in order as they come, each with the text before it,
    // until the last one, a failure, or the recording is given up.
    asio::awaitable<void> sendParts(std::shared_ptr<PartedRecording> parts);
    void receivePart(const std::shared_ptr<PartedRecording>& parts, RecordedSegment part);
    static void wake(PartedRecording& parts);
    // The joined text of the parts, once the last is in; the whole file's transcript where
    // the parts cannot make it. Throws the failure of a part.
    asio::awaitable<std::string> textOfParts(std::shared_ptr<PartedRecording> parts, std::filesystem::path whole);
    // Deletes the parts' files not sent yet (quitting: their whole file is kept).
    void dropPartFiles();
    // The release's steps from stopping the capture on: discard, or transcribe and deliver.
    // bounded: the recording reached its length bound (never too short, then).
    asio::awaitable<void> finishRecording(WallClock::time_point startedAt, bool bounded = false);
    // Puts a recorded dictation at the end of the queue.
    std::shared_ptr<Dictation> enqueue(std::filesystem::path file, bool kept, std::string whyNotKept, bool retry);
    // Transcribes it at once, waits for its turn, then delivers its text or shows its failure;
    // true when the text was delivered.
    asio::awaitable<bool> runDictation(std::shared_ptr<Dictation> dictation);
    // Until the dictation is the oldest on its way and no recording runs (the trigger key may
    // be held down: typing then would press shortcuts).
    asio::awaitable<void> waitForTurn(const std::shared_ptr<Dictation>& dictation);
    void wakeTurnWaiters();
    void finished(const std::shared_ptr<Dictation>& dictation);
    // Warns, then ends the recording of this generation at its length bound.
    asio::awaitable<void> watchRecordingLength(uint64_t generation);
    void tell(const std::string& body, const std::string& pillText);
    // The state the queue is in now, reported when it differs from the last one.
    DictationState currentQueueState() const;
    void refreshState();
    asio::awaitable<void> ensureReadyToRecord();
    asio::awaitable<void> transitionToError(DictationError error);
    // The transcript of url; a failure that sending again may mend gets one more try after
    // the retry pause.
    asio::awaitable<std::string> transcribeWithOneRetry(std::filesystem::path url, std::string textBefore = {});
    // Types text into the focused field along the delivery's plan, or copies it with the
    // notice where nothing there takes it; a delivery that failed leaves it on the clipboard
    // too (the outcome's `copied`). Delivered (true): the recording may go. Failed with
    // nothing sent also when quitting took the transcript's way (shuttingDown_).
    DeliveryOutcome deliverTranscript(const std::string& text);
    // Puts the transcript on the clipboard, in the form any application may read, and tells
    // in the outcome where it can be pasted.
    DeliveryOutcome copyToClipboard(const std::string& text, DeliveryOutcome outcome);
    // The error a delivery that failed shows: what went wrong, then where the text is now.
    static DictationError deliveryError(const DeliveryOutcome& failed);
    // The error state for a release's or a retry's failure, with note (Murmurly's own) after it.
    asio::awaitable<void> showFailure(DictationError error, std::string note);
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
    RecordingBounds bounds_;

    DictationState state_ = DictationState::idle();
    // The recording now running (executor only; shutdown() reads it once the executor is gone).
    bool recording_ = false;
    // The parts of the recording now running, when it is sent in parts (executor only), and
    // every recording whose parts are still being sent.
    std::shared_ptr<PartedRecording> recordingParts_;
    std::set<std::shared_ptr<PartedRecording>> partedRecordings_;
    // Where the capture's thread hands parts to the executor; closed before it stops.
    std::shared_ptr<PartInbox> partInbox_;
    WallClock::time_point recordingStartedAt_{};
    uint64_t recordingGeneration_ = 0;
    // The dictations recorded and not yet delivered, oldest first (executor only).
    std::deque<std::shared_ptr<Dictation>> inFlight_;
    // Timers that waiters for their turn and error displays sleep on (executor only).
    std::vector<std::weak_ptr<asio::steady_timer>> turnWaiters_;
    std::vector<std::weak_ptr<asio::steady_timer>> errorDisplays_;
    // The error shown now, and the number of the display that shows it.
    std::optional<std::string> errorShown_;
    uint64_t errorNumber_ = 0;
    // The kept files of the dictations on their way (any thread, under its mutex).
    std::mutex inFlightKeptMutex_;
    std::set<std::filesystem::path> inFlightKept_;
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
