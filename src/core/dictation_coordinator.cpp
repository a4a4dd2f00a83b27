#include "core/dictation_coordinator.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

#include "core/audio_capturing.h"
#include "core/failure_reading.h"
#include "core/local_transcription_client.h"
#include "core/message_sanitizer.h"
#include "core/segment_text.h"
#include "core/transcript_delivering.h"
#include "core/transcript_text.h"
#include "core/clipboard_writing.h"
#include "core/notifying.h"
#include "core/permission_providing.h"
#include "core/openai_transcription_client.h"
#include "core/owned_thread.h"

namespace murmurly {
namespace {

// What the notice says of a transcript put on the clipboard: where it can be pasted.
std::string copiedSentence(const ClipboardCopy& copy) {
    return copy.limitation.empty() ? "Transcript copied to clipboard." : copy.limitation;
}

// What the error adds when the recording waits to be sent again (still: it was sent again).
std::string keptSentence(bool still) {
    return std::string("The recording is ") + (still ? "still " : "") +
           "kept: choose \"Retry\" in Murmurly's menu, or run \"murmurly retry\".";
}

// "20 minutes", "90 seconds": a length as the notices say it.
std::string spokenLength(std::chrono::nanoseconds length) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length).count();
    if (seconds >= 60 && seconds % 60 == 0) {
        const auto minutes = seconds / 60;
        return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
    }
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// The engine heard no words in the recording: for one part of several, that part adds nothing.
bool heardNoWords(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Failure<OpenAITranscriptionError>& e) {
        return e.error().kind == OpenAITranscriptionError::Kind::emptyTranscript;
    } catch (const Failure<LocalEngineError>& e) {
        return e.error().kind == LocalEngineError::Kind::nothingHeard;
    } catch (...) {
        return false;
    }
}

void removeFile(const std::filesystem::path& path) {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

// The capture's thread posts each part to the executor through it, while it is open.
struct DictationCoordinator::PartInbox {
    std::mutex mutex;
    bool open = true;
    asio::any_io_executor executor;
};

struct DictationCoordinator::Executor {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    asio::steady_timer lengthTimer{context};
    OwnedThread thread{"coordinator", [this] { context.run(); }};

    ~Executor() { stop(); }

    // Can be called twice, as happens when shutdown() is followed by the destructor: the second
    // call finds the thread no longer joinable. Handlers still queued are not run; the join waits
    // for the one running now.
    void stop() {
        work.reset();
        context.stop();
        if (thread.joinable()) thread.join();
    }
};

DictationCoordinator::DictationCoordinator(
    std::shared_ptr<AudioCapturing> audioCapture, std::shared_ptr<Transcribing> transcriptionClient,
    std::shared_ptr<TranscriptDelivering> delivery, std::shared_ptr<ClipboardWriting> clipboard,
    std::shared_ptr<PermissionProviding> permissionService,
    std::shared_ptr<Notifying> notifier, AppConfig config, double minimumPressDuration,
    uint64_t errorDisplayDuration, StateCallback stateDidChange, EventCallback eventDidOccur, Clock now,
    DictationSafekeeping safekeeping, RecordingBounds bounds)
    : executor_(std::make_unique<Executor>()),
      audioCapture_(std::move(audioCapture)),
      transcriptionClient_(std::move(transcriptionClient)),
      delivery_(std::move(delivery)),
      clipboard_(std::move(clipboard)),
      permissionService_(std::move(permissionService)),
      notifier_(std::move(notifier)),
      config_(std::move(config)),
      minimumPressDuration_(minimumPressDuration),
      errorDisplayDuration_(errorDisplayDuration),
      stateDidChange_(std::move(stateDidChange)),
      eventDidOccur_(std::move(eventDidOccur)),
      now_(std::move(now)),
      safekeeping_(std::move(safekeeping)),
      bounds_(bounds),
      partInbox_(std::make_shared<PartInbox>()) {
    partInbox_->executor = executor_->context.get_executor();
}

DictationCoordinator::~DictationCoordinator() {
    {
        std::lock_guard lock(partInbox_->mutex);
        partInbox_->open = false;
    }
    // Join the executor's thread before the services go away, and let go of the parts (their
    // timers) while the executor's context is still there.
    executor_->stop();
    dropPartFiles();
    executor_.reset();
}

void DictationCoordinator::dropPartFiles() {
    for (const auto& parts : std::exchange(partedRecordings_, {})) {
        for (const RecordedSegment& part : parts->waiting) removeFile(part.file);
        removeFile(parts->sending);
    }
    recordingParts_.reset();
}

void DictationCoordinator::shutdown() {
    shuttingDown_ = true;
    {
        std::lock_guard lock(partInbox_->mutex);
        partInbox_->open = false;
    }
    executor_->stop();
    dropPartFiles();
    // The executor is gone: this thread alone touches the coordinator now. The dictations on
    // their way are kept already; the recording still running is finished and kept too.
    if (!recording_) return;
    recording_ = false;
    try {
        const std::filesystem::path url = audioCapture_->stop();
        const double held = std::chrono::duration<double>(now_() - recordingStartedAt_).count();
        if (held < minimumPressDuration_) {
            deleteFile(url);
        } else if (safekeeping_.keptRecordings) {
            // Where it cannot be kept it stays in the temporary folder, for the next start.
            try {
                safekeeping_.keptRecordings->keep(url);
            } catch (const Failure<RecordingKeepingError>&) {
            }
        }
    } catch (...) {
        // Nothing was recorded that could be kept.
    }
}

asio::any_io_executor DictationCoordinator::executor() const { return executor_->context.get_executor(); }

void DictationCoordinator::cancelErrorDisplay() {
    asio::post(executor_->context, [this] {
        for (const auto& display : errorDisplays_)
            if (auto timer = display.lock()) timer->cancel();
    });
}

bool DictationCoordinator::submitFnEvent(FnKeyEvent event, std::function<void()> onDone) {
    {
        std::lock_guard lock(waitingEdgeMutex_);
        const bool queued = waitingEdge_.has_value();
        waitingEdge_ = event;
        // The queued job reads the slot only when it starts, so overwriting it is enough: pressed,
        // released, pressed before that gives one job that sees pressed. The onDone passed with a
        // joining edge is dropped.
        if (queued) return false;
    }
    // onDone follows the whole job, including the transcription and any error display, and also
    // runs when the job ended with an exception.
    asio::co_spawn(executor(), runLatestFnEvent(), [onDone = std::move(onDone)](std::exception_ptr) {
        if (onDone) onDone();
    });
    return true;
}

asio::awaitable<void> DictationCoordinator::runLatestFnEvent() {
    FnKeyEvent event;
    {
        std::lock_guard lock(waitingEdgeMutex_);
        if (!waitingEdge_) co_return;
        event = *waitingEdge_;
        waitingEdge_.reset();
    }
    const bool wasDown = keyDown_;
    keyDown_ = event == FnKeyEvent::pressed;
    if (!keyDown_) {
        // A whole tap went by before its job ran (its press was folded into this release):
        // for a locked recording that tap is the one that ends it.
        if (!wasDown && locked_) co_await handleFnPressed();
        co_await handleFnReleased();
        co_return;
    }
    co_await handleFnPressed();
    // The key went up while this press was still getting ready: that release found no
    // recording to end, so end it now rather than record until the next press.
    if (!keyDown_ && recording_) co_await handleFnReleased();
}

// A coroutine, so that state_ is read on the executor it is spawned onto and not from the caller's
// thread.
asio::awaitable<DictationState> DictationCoordinator::currentState() { co_return state_; }

// The callback runs on the executor's thread before the caller goes on, so a slow one holds up the
// dictation.
void DictationCoordinator::setState(DictationState state) {
    state_ = std::move(state);
    if (stateDidChange_) stateDidChange_(state_);
}

DictationState DictationCoordinator::currentQueueState() const {
    // A dictation whose failure is shown is no longer on its way: it only holds its turn.
    std::size_t onTheirWay = 0;
    std::shared_ptr<Dictation> first;
    for (const auto& dictation : inFlight_) {
        if (dictation->failing) continue;
        if (!first) first = dictation;
        ++onTheirWay;
    }
    if (recording_) return DictationState::recording(recordingStartedAt_, onTheirWay);
    if (errorShown_) return DictationState::error(*errorShown_, onTheirWay);
    if (first) {
        return first->inserting ? DictationState::inserting(onTheirWay - 1) : DictationState::transcribing(onTheirWay - 1);
    }
    return DictationState::idle();
}

void DictationCoordinator::refreshState() {
    DictationState now = currentQueueState();
    if (now != state_) setState(std::move(now));
}

void DictationCoordinator::tell(const std::string& body, const std::string& pillText) {
    notifier_->notify("Murmurly", body);
    if (eventDidOccur_) eventDidOccur_(DictationEvent::notice(pillText));
}

asio::awaitable<void> DictationCoordinator::handleFnPressed() {
    if (locked_ && recording_) {
        // The tap that ends a locked recording; its release then finds nothing to end.
        locked_ = false;
        co_await finishRecording(recordingStartedAt_);
        co_return;
    }
    if (recording_ || pressInProgress_) co_return;
    if (inFlight_.size() >= maximumWaiting) {
        // Said, never dropped silently: the user would speak into nothing.
        const std::string n = std::to_string(inFlight_.size());
        tell(n + " dictations are still on their way, so this press was not recorded. Speak again once the "
                 "next one has arrived.",
             "Still sending " + n + " dictations: wait a moment.");
        co_return;
    }
    pressInProgress_ = true;
    pressedAt_ = now_();

    std::exception_ptr failure;
    try {
        co_await ensureReadyToRecord();
        transcriptionClient_->prepareConnection();  // the upload after release finds it open
        std::shared_ptr<PartedRecording> parts;
        if (config_.segmentMode() == SegmentMode::automatic) {
            parts = std::make_shared<PartedRecording>();
            // The capture may outlive the coordinator: its handler holds nothing of the
            // coordinator's but the inbox.
            audioCapture_->setSegmentHandler([this, inbox = partInbox_,
                                              weak = std::weak_ptr<PartedRecording>(parts)](RecordedSegment part) {
                std::lock_guard lock(inbox->mutex);
                if (!inbox->open) {
                    removeFile(part.file);
                    return;
                }
                asio::post(inbox->executor, [this, weak, part = std::move(part)]() mutable {
                    if (auto parts = weak.lock()) receivePart(parts, std::move(part));
                    else removeFile(part.file);
                });
            });
        } else {
            audioCapture_->setSegmentHandler({});
        }
        audioCapture_->start();
        if (parts) {
            recordingParts_ = parts;
            partedRecordings_.insert(parts);
            asio::co_spawn(executor(), sendParts(parts), asio::detached);
        }
        recording_ = true;
        recordingStartedAt_ = now_();
        refreshState();
        // While the user speaks: where the text would go, brought up to date at the release.
        delivery_->anticipate();
        asio::co_spawn(executor(), watchRecordingLength(++recordingGeneration_), asio::detached);
    } catch (...) {
        failure = std::current_exception();
    }
    pressInProgress_ = false;
    if (!failure) co_return;

    DictationError error = DictationError::audioFailure(describe(failure));
    try {
        std::rethrow_exception(failure);
    } catch (const Failure<DictationError>& e) {
        error = e.error();
    } catch (...) {
    }
    co_await transitionToError(std::move(error));
}

asio::awaitable<void> DictationCoordinator::watchRecordingLength(uint64_t generation) {
    auto& timer = executor_->lengthTimer;
    std::error_code cancelled;
    timer.expires_after(bounds_.warnAfter);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    if (cancelled || !recording_ || generation != recordingGeneration_) co_return;
    tell("This recording has run for " + spokenLength(bounds_.warnAfter) + ". It ends by itself at " +
             spokenLength(bounds_.endAfter) + ", the longest the transcription server takes.",
         "Recording for " + spokenLength(bounds_.warnAfter) + ": it ends at " + spokenLength(bounds_.endAfter) + ".");
    timer.expires_after(bounds_.endAfter - bounds_.warnAfter);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    if (cancelled || !recording_ || generation != recordingGeneration_) co_return;
    locked_ = false;
    tell("The recording reached " + spokenLength(bounds_.endAfter) +
             ", the longest the transcription server takes, and was ended: what was said is being transcribed. "
             "Press the key again to go on.",
         "Recording ended at " + spokenLength(bounds_.endAfter) + ".");
    co_await finishRecording(recordingStartedAt_, /*bounded=*/true);
}

asio::awaitable<void> DictationCoordinator::ensureReadyToRecord() {
    // Both answer from memory: the press never waits on the keyring. The local engine needs no key.
    if (!config_.usesLocalEngine() && !config_.hasAPIKey())
        fail(config_.apiKeyPending() ? DictationError::apiKeyNotYetRead() : DictationError::missingAPIKey());

    const PermissionSnapshot snapshot = permissionService_->snapshot();
    if (snapshot.microphone != PermissionState::granted) {
        if (!co_await permissionService_->requestMicrophoneAccess()) {
            // Not determined means no sound server answered at all: that is no refusal.
            if (snapshot.microphone == PermissionState::notDetermined) {
                fail(DictationError::audioFailure(
                    "The sound server (PulseAudio or PipeWire) is not running or does not answer."));
            }
            fail(DictationError::permissionDenied("Microphone access is required."));
        }
    }
    if (snapshot.accessibility != PermissionState::granted) {
        if (!permissionService_->requestAccessibilityAccess()) {
            fail(DictationError::permissionDenied("Accessibility access is required for text insertion."));
        }
    }
    if (snapshot.inputMonitoring != PermissionState::granted) {
        if (!permissionService_->requestInputMonitoringAccess()) {
            fail(DictationError::permissionDenied("Input Monitoring access is required for Fn detection."));
        }
    }
}

asio::awaitable<void> DictationCoordinator::handleFnReleased() {
    if (!recording_) co_return;
    if (locked_) co_return;  // the key let go after the locking tap: the recording goes on
    const WallClock::time_point startedAt = recordingStartedAt_;

    if (config_.handsFree()) {
        const WallClock::time_point now = now_();
        const bool shortTap = std::chrono::duration<double>(now - startedAt).count() < minimumPressDuration_;
        if (shortTap && lastShortTapPressedAt_ && pressedAt_ - *lastShortTapPressedAt_ <= doubleTapWindow) {
            lastShortTapPressedAt_.reset();
            locked_ = true;
            if (eventDidOccur_) eventDidOccur_(DictationEvent::recordingLocked());
            co_return;
        }
        if (shortTap) lastShortTapPressedAt_ = pressedAt_;
        else lastShortTapPressedAt_.reset();
    }
    co_await finishRecording(startedAt);
}

asio::awaitable<void> DictationCoordinator::finishRecording(WallClock::time_point startedAt, bool bounded) {
    std::filesystem::path url;
    std::string cutShort;
    std::exception_ptr failure;
    recording_ = false;
    executor_->lengthTimer.cancel();
    try {
        url = audioCapture_->stop();
        cutShort = audioCapture_->cutShortReason();
    } catch (...) {
        failure = std::current_exception();
    }
    std::shared_ptr<PartedRecording> parts = std::exchange(recordingParts_, {});
    if (parts) {
        // The capture posted the last part before stop() returned: it is taken in first.
        co_await asio::post(executor_->context, asio::use_awaitable);
        if (failure) parts->cancelled = true;
        else if (!parts->lastCame) parts->incomplete = true;
        wake(*parts);
    }
    // Deliveries held back while the key was down may go now.
    wakeTurnWaiters();
    if (failure) {
        // Named values, not temporaries inside the co_await: GCC 12 frees those twice.
        DictationError error = readFailure(failure).error;
        std::string noNote;
        co_await showFailure(std::move(error), std::move(noNote));
        co_return;
    }

    const double held = std::chrono::duration<double>(now_() - startedAt).count();
    if (!bounded && held < minimumPressDuration_) {
        deleteFile(url);
        if (parts) {
            parts->cancelled = true;
            wake(*parts);
        }
        refreshState();
        co_return;
    }

    // From now until its text is delivered the recording waits in the kept folder, so a
    // failure, a quit or a crash never takes the words with it.
    bool kept = false;
    std::string whyNotKept;
    if (safekeeping_.keptRecordings) {
        try {
            url = safekeeping_.keptRecordings->keep(url);
            kept = true;
        } catch (const Failure<RecordingKeepingError>& failure) {
            whyNotKept = failure.what();
        }
    }
    auto dictation = enqueue(url, kept, std::move(whyNotKept), /*retry=*/false);
    dictation->parts = std::move(parts);
    if (!cutShort.empty()) tell(cutShort + " What was recorded until then is being sent.", "Recording cut short.");
    // Where the text will go is worked out while the server works on it.
    delivery_->anticipate();
    co_await runDictation(std::move(dictation));
}

std::shared_ptr<DictationCoordinator::Dictation> DictationCoordinator::enqueue(std::filesystem::path file, bool kept,
                                                                               std::string whyNotKept, bool retry) {
    auto dictation = std::make_shared<Dictation>();
    dictation->file = std::move(file);
    dictation->kept = kept;
    dictation->whyNotKept = std::move(whyNotKept);
    dictation->retry = retry;
    if (kept) {
        std::lock_guard lock(inFlightKeptMutex_);
        inFlightKept_.insert(dictation->file);
    }
    inFlight_.push_back(dictation);
    refreshState();
    return dictation;
}

void DictationCoordinator::finished(const std::shared_ptr<Dictation>& dictation) {
    std::erase(inFlight_, dictation);
    if (dictation->kept) {
        std::lock_guard lock(inFlightKeptMutex_);
        inFlightKept_.erase(dictation->file);
    }
    refreshState();
    wakeTurnWaiters();
}

asio::awaitable<void> DictationCoordinator::waitForTurn(const std::shared_ptr<Dictation>& dictation) {
    while (!(inFlight_.front() == dictation && !recording_)) {
        auto timer = std::make_shared<asio::steady_timer>(executor_->context, asio::steady_timer::time_point::max());
        turnWaiters_.push_back(timer);
        std::error_code woken;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
}

void DictationCoordinator::wakeTurnWaiters() {
    for (const auto& waiter : std::exchange(turnWaiters_, {}))
        if (auto timer = waiter.lock()) timer->cancel();
}

asio::awaitable<bool> DictationCoordinator::runDictation(std::shared_ptr<Dictation> dictation) {
    std::exception_ptr failure;
    std::string text;
    try {
        // A retry by hand is tried once; a new recording gets a second try by itself.
        const std::filesystem::path file = dictation->file;
        if (dictation->retry) {
            text = co_await transcriptionClient_->transcribe(file);
        } else if (dictation->parts) {
            text = co_await textOfParts(dictation->parts, file);
        } else {
            text = co_await transcribeWithOneRetry(file);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await waitForTurn(dictation);

    std::string note;
    if (!failure) {
        dictation->inserting = true;
        refreshState();
        const DeliveryOutcome outcome = deliverTranscript(text);
        if (!outcome.delivered() && shuttingDown_) co_return false;  // quitting: kept for next time
        // Delivered, or on the clipboard with the error that says so: the words are not lost
        // either way, and a retry would only deliver them twice.
        if (dictation->kept) safekeeping_.keptRecordings->discard(dictation->file);
        else deleteFile(dictation->file);
        if (outcome.delivered()) {
            finished(dictation);
            co_return true;
        }
        dictation->failing = true;  // waits out its error display, still first in the queue
        DictationError error = deliveryError(outcome);
        co_await showFailure(std::move(error), std::move(note));
        finished(dictation);
        co_return false;
    }

    // What the user said is not lost with a failed upload: it waits in the kept folder for a
    // retry.
    if (dictation->kept && dictation->retry && readFailure(failure).sendingAgainCannotSucceed) {
        safekeeping_.keptRecordings->discard(dictation->file);
        note = "The recording was deleted: sending it again cannot succeed.";
    } else if (dictation->kept) {
        note = keptSentence(dictation->retry);
    } else {
        deleteFile(dictation->file);
        if (safekeeping_.keptRecordings) note = dictation->whyNotKept;
    }
    dictation->failing = true;  // waits out its error display, still first in the queue
    DictationError error = readFailure(failure).error;
    co_await showFailure(std::move(error), std::move(note));
    finished(dictation);
    co_return false;
}

asio::awaitable<DictationCoordinator::RetryOutcome> DictationCoordinator::retryKeptRecording() {
    if (!safekeeping_.keptRecordings) co_return RetryOutcome::nothingKept;
    const std::vector<std::filesystem::path> waiting = keptAwaitingRetry();
    if (waiting.empty()) co_return RetryOutcome::nothingKept;
    if (inFlight_.size() >= maximumWaiting) co_return RetryOutcome::busy;

    // Each takes its place in the queue now and is sent at once; the outcome is known when
    // the last has been delivered or shown as failed.
    struct Group {
        std::size_t running = 0;
        bool allSent = true;
        asio::steady_timer done;
        explicit Group(asio::io_context& context) : done(context, asio::steady_timer::time_point::max()) {}
    };
    auto group = std::make_shared<Group>(executor_->context);
    for (const std::filesystem::path& file : waiting) {
        if (inFlight_.size() >= maximumWaiting) break;  // the rest waits for the next retry
        auto dictation = enqueue(file, /*kept=*/true, {}, /*retry=*/true);
        ++group->running;
        asio::co_spawn(executor(), runDictation(std::move(dictation)), [group](std::exception_ptr, bool sent) {
            group->allSent = group->allSent && sent;
            if (--group->running == 0) group->done.cancel();
        });
    }
    std::error_code ignored;
    co_await group->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return group->allSent ? RetryOutcome::sent : RetryOutcome::failed;
}

std::vector<std::filesystem::path> DictationCoordinator::keptAwaitingRetry() {
    if (!safekeeping_.keptRecordings) return {};
    std::vector<std::filesystem::path> kept = safekeeping_.keptRecordings->all();
    std::lock_guard lock(inFlightKeptMutex_);
    std::erase_if(kept, [this](const std::filesystem::path& p) { return inFlightKept_.contains(p); });
    return kept;
}

asio::awaitable<void> DictationCoordinator::showFailure(DictationError error, std::string note) {
    error.note = std::move(note);
    co_await transitionToError(std::move(error));
}

void DictationCoordinator::wake(PartedRecording& parts) {
    if (parts.wake) parts.wake->cancel();
}

void DictationCoordinator::receivePart(const std::shared_ptr<PartedRecording>& parts, RecordedSegment part) {
    if (parts->cancelled || parts->finished || parts->lastCame || parts->incomplete) {
        removeFile(part.file);
        return;
    }
    // A part that could not be written ends the parts: only the whole file holds the rest.
    if (part.error != 0 || part.file.empty()) {
        removeFile(part.file);
        parts->incomplete = true;
    } else {
        parts->lastCame = part.last;
        parts->waiting.push_back(std::move(part));
    }
    wake(*parts);
}

asio::awaitable<void> DictationCoordinator::sendParts(std::shared_ptr<PartedRecording> parts) {
    for (;;) {
        while (parts->waiting.empty() && !parts->lastCame && !parts->incomplete && !parts->cancelled) {
            parts->wake = std::make_shared<asio::steady_timer>(executor_->context, asio::steady_timer::time_point::max());
            std::error_code woken;
            co_await parts->wake->async_wait(asio::redirect_error(asio::use_awaitable, woken));
        }
        if (parts->cancelled || parts->incomplete || parts->waiting.empty()) break;
        RecordedSegment part = std::move(parts->waiting.front());
        parts->waiting.pop_front();
        // A last part of silence alone adds nothing; sent only when it is all there is, so
        // that the engine says no words were heard, as for one file.
        if (!part.hasSpeech && !(parts->text.empty() && !parts->heardNothing && part.index == 0)) {
            removeFile(part.file);
            if (part.last) break;
            continue;
        }
        parts->sending = part.file;
        std::exception_ptr failure;
        std::string text;
        try {
            text = co_await transcribeWithOneRetry(part.file, parts->text);
        } catch (...) {
            failure = std::current_exception();
        }
        parts->sending.clear();
        removeFile(part.file);
        if (failure && heardNoWords(failure)) {
            parts->heardNothing = failure;
        } else if (failure) {
            parts->failure = failure;
            break;
        } else {
            parts->text = joinSegmentTexts(parts->text, text);
            // The pill shows the words of the dictation it stands for: the recording running,
            // else the oldest on its way.
            const bool shown = recording_ ? parts == recordingParts_
                                          : !inFlight_.empty() && inFlight_.front()->parts == parts;
            if (eventDidOccur_ && shown) eventDidOccur_(DictationEvent::textSoFar(parts->text));
        }
        if (part.last) break;
    }
    for (const RecordedSegment& left : std::exchange(parts->waiting, {})) removeFile(left.file);
    parts->finished = true;
    partedRecordings_.erase(parts);
    for (const auto& waiter : std::exchange(parts->finishWaiters, {}))
        if (auto timer = waiter.lock()) timer->cancel();
}

asio::awaitable<std::string> DictationCoordinator::textOfParts(std::shared_ptr<PartedRecording> parts,
                                                              std::filesystem::path whole) {
    while (!parts->finished) {
        auto timer = std::make_shared<asio::steady_timer>(executor_->context, asio::steady_timer::time_point::max());
        parts->finishWaiters.push_back(timer);
        std::error_code woken;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    if (parts->failure) std::rethrow_exception(parts->failure);
    if (parts->incomplete) {
        // The parts cannot make the whole text: the whole file's text replaces theirs.
        co_return co_await transcribeWithOneRetry(std::move(whole));
    }
    if (parts->text.empty()) {
        if (parts->heardNothing) std::rethrow_exception(parts->heardNothing);
        fail(OpenAITranscriptionError{OpenAITranscriptionError::Kind::emptyTranscript});
    }
    co_return parts->text;
}

asio::awaitable<std::string> DictationCoordinator::transcribeWithOneRetry(std::filesystem::path url,
                                                                          std::string textBefore) {
    std::exception_ptr first;
    try {
        co_return co_await transcriptionClient_->transcribe(url, textBefore);
    } catch (...) {
        first = std::current_exception();
    }
    if (!readFailure(first).retryingCanMend || shuttingDown_) std::rethrow_exception(first);
    asio::steady_timer timer(executor_->context, safekeeping_.retryPause);
    std::error_code cancelled;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    co_return co_await transcriptionClient_->transcribe(url, std::move(textBefore));
}

DeliveryOutcome DictationCoordinator::deliverTranscript(const std::string& text) {
    using ErrorKind = TextInsertionServiceError::Kind;
    if (safekeeping_.history) safekeeping_.history->add(text);
    refreshState();  // inserting
    DeliveryPlan plan;
    try {
        plan = delivery_->prepare();
    } catch (...) {
        // It answers every failure with a plan of its own; should one escape, nothing takes
        // the text and it goes to the clipboard.
    }
    if (shuttingDown_) return DeliveryOutcome::failed(ErrorKind::notDelivered, false);
    if (!plan.reachable()) {
        // "No editable field" would mislead when the application in front did not answer,
        // or the field is there and nothing reaches it.
        const DeliveryOutcome copied = copyToClipboard(
            text, DeliveryOutcome::copiedBecause(plan.notice.empty() ? "No editable field focused." : plan.notice));
        notifier_->notify("Murmurly", copied.reason + " " + copied.copied);
        if (eventDidOccur_)
            eventDidOccur_(DictationEvent::clipboardFallbackNotice("No cursor found. Copied to clipboard."));
        return copied;
    }
    DeliveryOutcome outcome = DeliveryOutcome::failed(ErrorKind::deliveryNotConfirmed, true);
    try {
        outcome = delivery_->deliver(plan, text);
    } catch (...) {
        // Nobody can tell how far it got.
    }
    // What the user said is not lost with the typing: it waits on the clipboard.
    if (!outcome.delivered()) outcome = copyToClipboard(text, std::move(outcome));
    return outcome;
}

DeliveryOutcome DictationCoordinator::copyToClipboard(const std::string& text, DeliveryOutcome outcome) {
    outcome.copied = copiedSentence(clipboard_->write(transcriptAsPlainText(text)));
    return outcome;
}

DictationError DictationCoordinator::deliveryError(const DeliveryOutcome& failed) {
    DictationError error =
        DictationError::insertionFailure(failed.notice.empty() ? failed.error.description() : failed.notice);
    if (!failed.copied.empty()) error.message += " " + failed.copied;
    return error;
}

// The error_code overload does not throw on a file system error, so a file that is missing or
// cannot be removed does not turn a finished dictation into an error.
void DictationCoordinator::deleteFile(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

asio::awaitable<void> DictationCoordinator::transitionToError(DictationError error) {
    // Error texts can carry outside text (a server's reply): bounded, and never the key.
    const std::string key = config_.apiKey();
    const std::string note = error.note.empty() ? std::string() : " " + error.note;
    const uint64_t number = ++errorNumber_;
    errorShown_ = sanitizedMessage(error.description(), key) + note;
    // A recording running meanwhile keeps its pill: the notification tells of the failure.
    refreshState();
    notifier_->notify("Murmurly Error", sanitizedMessage(error.kind == DictationError::Kind::missingAPIKey && error.message.empty()
                                                             ? std::string("OPENAI_API_KEY is not configured.")
                                                             : error.description(),
                                                         key) +
                                            note);

    // A new press does not wait for the display: it records at once, and the display goes on
    // underneath until its time is up.
    auto timer = std::make_shared<asio::steady_timer>(executor_->context, std::chrono::nanoseconds(errorDisplayDuration_));
    errorDisplays_.push_back(timer);
    std::error_code cancelled;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    std::erase_if(errorDisplays_, [&](const std::weak_ptr<asio::steady_timer>& t) { return t.lock() == timer; });

    if (number == errorNumber_) errorShown_.reset();
    refreshState();
}

}  // namespace murmurly
