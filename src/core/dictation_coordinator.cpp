#include "core/dictation_coordinator.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>
#include <thread>

#include "core/audio_capturing.h"
#include "core/message_sanitizer.h"
#include "core/focus_resolving.h"
#include "core/text_inserting.h"
#include "core/clipboard_writing.h"
#include "core/notifying.h"
#include "core/permission_providing.h"
#include "core/openai_transcription_client.h"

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

}  // namespace

struct DictationCoordinator::Executor {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    asio::steady_timer errorTimer{context};
    asio::steady_timer retryTimer{context};
    std::thread thread{[this] { context.run(); }};

    ~Executor() { stop(); }

    void stop() {
        work.reset();
        context.stop();
        if (thread.joinable()) thread.join();
    }
};

DictationCoordinator::DictationCoordinator(
    std::shared_ptr<AudioCapturing> audioCapture, std::shared_ptr<Transcribing> transcriptionClient,
    std::shared_ptr<TextInserting> textInserter, std::shared_ptr<FocusResolving> focusResolver,
    std::shared_ptr<ClipboardWriting> clipboard, std::shared_ptr<PermissionProviding> permissionService,
    std::shared_ptr<Notifying> notifier, AppConfig config, double minimumPressDuration,
    uint64_t errorDisplayDuration, StateCallback stateDidChange, EventCallback eventDidOccur, Clock now,
    DictationSafekeeping safekeeping)
    : executor_(std::make_unique<Executor>()),
      audioCapture_(std::move(audioCapture)),
      transcriptionClient_(std::move(transcriptionClient)),
      textInserter_(std::move(textInserter)),
      focusResolver_(std::move(focusResolver)),
      clipboard_(std::move(clipboard)),
      permissionService_(std::move(permissionService)),
      notifier_(std::move(notifier)),
      config_(std::move(config)),
      minimumPressDuration_(minimumPressDuration),
      errorDisplayDuration_(errorDisplayDuration),
      stateDidChange_(std::move(stateDidChange)),
      eventDidOccur_(std::move(eventDidOccur)),
      now_(std::move(now)),
      safekeeping_(std::move(safekeeping)) {}

DictationCoordinator::~DictationCoordinator() {
    // Join the executor's thread before the services go away.
    executor_.reset();
}

void DictationCoordinator::shutdown() {
    shuttingDown_ = true;
    executor_->stop();
}

asio::any_io_executor DictationCoordinator::executor() const { return executor_->context.get_executor(); }

void DictationCoordinator::cancelErrorDisplay() {
    asio::post(executor_->context, [this] { executor_->errorTimer.cancel(); });
}

bool DictationCoordinator::submitFnEvent(FnKeyEvent event, std::function<void()> onDone) {
    {
        std::lock_guard lock(waitingEdgeMutex_);
        const bool queued = waitingEdge_.has_value();
        waitingEdge_ = event;
        if (queued) return false;
    }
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
    if (!keyDown_ && state_.kind() == DictationState::Kind::recording) co_await handleFnReleased();
}

asio::awaitable<DictationState> DictationCoordinator::currentState() { co_return state_; }

void DictationCoordinator::setState(DictationState state) {
    state_ = std::move(state);
    if (stateDidChange_) stateDidChange_(state_);
}

asio::awaitable<void> DictationCoordinator::handleFnPressed() {
    if (locked_ && state_.kind() == DictationState::Kind::recording) {
        // The tap that ends a locked recording; its release then finds nothing to end.
        locked_ = false;
        co_await finishRecording(state_.startedAt());
        co_return;
    }
    if (state_.kind() != DictationState::Kind::idle || pressInProgress_) co_return;
    pressInProgress_ = true;
    pressedAt_ = now_();

    std::exception_ptr failure;
    try {
        co_await ensureReadyToRecord();
        transcriptionClient_->prepareConnection();  // the upload after release finds it open
        audioCapture_->start();
        setState(DictationState::recording(now_()));
        // While the user speaks: where the text would go, brought up to date at the release.
        focusResolver_->anticipate();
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
    if (state_.kind() != DictationState::Kind::recording) co_return;
    if (locked_) co_return;  // the key let go after the locking tap: the recording goes on
    const WallClock::time_point startedAt = state_.startedAt();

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

asio::awaitable<void> DictationCoordinator::finishRecording(WallClock::time_point startedAt) {
    std::exception_ptr failure;
    bool uploading = false;                // the failure, if any, came from the transcription
    std::optional<std::string> untyped;  // the transcript while it is being typed
    try {
        const std::filesystem::path url = audioCapture_->stop();
        recordingURL_ = url;

        const double held = std::chrono::duration<double>(now_() - startedAt).count();
        if (held < minimumPressDuration_) {
            deleteFile(url);
            recordingURL_.reset();
            setState(DictationState::idle());
            co_return;
        }

        setState(DictationState::transcribing());
        // Where the text will go is worked out while the server works on it.
        focusResolver_->anticipate();
        uploading = true;
        const std::string text = co_await transcribeWithOneRetry(url);
        uploading = false;

        if (!deliverTranscript(text, untyped)) co_return;  // quitting: the transcript goes nowhere
        deleteFile(url);
        recordingURL_.reset();
        setState(DictationState::idle());
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    // What the user said is not lost with an upload that may go through later.
    bool kept = false;
    if (uploading && recordingURL_ && safekeeping_.keptRecordings && retryingCanMend(failure)) {
        kept = safekeeping_.keptRecordings->keep(*recordingURL_).has_value();
        if (kept) recordingURL_.reset();
    }
    cleanupRecordingURL();
    // A named value, not a temporary inside the co_await: GCC 12 freed that one twice here.
    std::string note = kept ? keptSentence(false) : std::string();
    co_await showFailure(failure, untyped, std::move(note));
}

asio::awaitable<DictationCoordinator::RetryOutcome> DictationCoordinator::retryKeptRecording() {
    if (state_.kind() != DictationState::Kind::idle || pressInProgress_) co_return RetryOutcome::busy;
    const std::shared_ptr<RecordingKeeping> keep = safekeeping_.keptRecordings;
    const std::optional<std::filesystem::path> kept = keep ? keep->newest() : std::nullopt;
    if (!kept) co_return RetryOutcome::nothingKept;

    std::exception_ptr failure;
    bool uploading = false;
    std::optional<std::string> untyped;
    try {
        setState(DictationState::transcribing());
        uploading = true;
        const std::string text = co_await transcriptionClient_->transcribe(*kept);
        uploading = false;
        if (!deliverTranscript(text, untyped)) co_return RetryOutcome::failed;  // quitting: kept for next time
        keep->discard(*kept);
        setState(DictationState::idle());
        co_return RetryOutcome::sent;
    } catch (...) {
        failure = std::current_exception();
    }

    const bool stillKept = uploading && retryingCanMend(failure);
    if (!stillKept) keep->discard(*kept);
    std::string note = stillKept ? keptSentence(true) : std::string();
    co_await showFailure(failure, untyped, std::move(note));
    co_return RetryOutcome::failed;
}

asio::awaitable<void> DictationCoordinator::showFailure(std::exception_ptr failure,
                                                        const std::optional<std::string>& untyped, std::string note) {
    DictationError error = mapError(failure);
    if (untyped) {
        // What the user said is not lost with the typing: it waits on the clipboard.
        error.message += " " + copiedSentence(clipboard_->write(*untyped));
    }
    error.note = std::move(note);
    co_await transitionToError(std::move(error));
}

asio::awaitable<std::string> DictationCoordinator::transcribeWithOneRetry(std::filesystem::path url) {
    std::exception_ptr first;
    try {
        co_return co_await transcriptionClient_->transcribe(url);
    } catch (...) {
        first = std::current_exception();
    }
    if (!retryingCanMend(first) || shuttingDown_) std::rethrow_exception(first);
    auto& timer = executor_->retryTimer;
    timer.expires_after(safekeeping_.retryPause);
    std::error_code cancelled;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    co_return co_await transcriptionClient_->transcribe(url);
}

bool DictationCoordinator::deliverTranscript(const std::string& text, std::optional<std::string>& untyped) {
    if (safekeeping_.history) safekeeping_.history->add(text);
    setState(DictationState::inserting());
    const bool editable = focusResolver_->isEditableElementFocused();
    if (shuttingDown_) return false;
    if (editable) {
        untyped = text;
        textInserter_->insert(text);
        untyped.reset();
        return true;
    }
    const std::string copied = copiedSentence(clipboard_->write(text));
    // "No editable field" would mislead when the application in front did not answer.
    const std::string why = focusResolver_->whyNotEditable();
    notifier_->notify("Murmurly", (why.empty() ? "No editable field focused." : why) + " " + copied);
    if (eventDidOccur_) eventDidOccur_(DictationEvent::clipboardFallbackNotice("No cursor found. Copied to clipboard."));
    return true;
}

// Sending the same recording again may mend a network that failed on the way, a server that
// failed (5xx) or asked to wait (429); not a refused key, a bad setting or a file that is gone.
bool DictationCoordinator::retryingCanMend(std::exception_ptr error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const Failure<OpenAITranscriptionError>& e) {
        const OpenAITranscriptionError& f = e.error();
        return f.kind == OpenAITranscriptionError::Kind::httpError && (f.statusCode >= 500 || f.statusCode == 429);
    } catch (const HTTPTransferError& e) {
        return e.transient();
    } catch (...) {
        return false;
    }
}

void DictationCoordinator::cleanupRecordingURL() {
    if (!recordingURL_) return;
    deleteFile(*recordingURL_);
    recordingURL_.reset();
}

void DictationCoordinator::deleteFile(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

DictationError DictationCoordinator::mapError(std::exception_ptr error) {
    const std::string d = describe(error);
    try {
        std::rethrow_exception(error);
    } catch (const Failure<DictationError>& e) {
        return e.error();
    } catch (const Failure<AudioCaptureError>&) {
        return DictationError::audioFailure(d);
    } catch (const Failure<TextInsertionServiceError>&) {
        return DictationError::insertionFailure(d);
    } catch (const Failure<OpenAITranscriptionError>&) {
        return DictationError::apiFailure(d);
    } catch (const std::system_error& e) {
        // An errno of the file system: the recording could not be written or read back.
        if (e.code().category() == std::generic_category()) return DictationError::recordingFileFailure(d);
        return DictationError::apiFailure(d);
    } catch (...) {
        return DictationError::apiFailure(d);
    }
}

asio::awaitable<void> DictationCoordinator::transitionToError(DictationError error) {
    // Error texts can carry outside text (a server's reply): bounded, and never the key.
    const std::string key = config_.apiKey();
    const std::string note = error.note.empty() ? std::string() : " " + error.note;
    setState(DictationState::error(sanitizedMessage(error.description(), key) + note));
    notifier_->notify("Murmurly Error", sanitizedMessage(error.kind == DictationError::Kind::missingAPIKey && error.message.empty()
                                                             ? std::string("OPENAI_API_KEY is not configured.")
                                                             : error.description(),
                                                         key) +
                                            note);

    auto& timer = executor_->errorTimer;
    timer.expires_after(std::chrono::nanoseconds(errorDisplayDuration_));
    std::error_code cancelled;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));

    setState(DictationState::idle());
}

}  // namespace murmurly
