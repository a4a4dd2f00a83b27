#include "core/dictation_coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "core/failed_recording_store.h"
#include "core/transcript_history.h"
#include "support/coordinator_rig.h"
#include "support/delivery_outcome_printer.h"

namespace murmurly::testing {
namespace {

using Kind = DictationState::Kind;
using ms = std::chrono::milliseconds;

// Press, hold for `held`, release.
void dictate(CoordinatorRig& rig, ms held = ms(500)) {
    // The clock moves by exactly `held` between the two edges, so the length of the recording does
    // not depend on how fast the test runs. The release returns once the dictation is over,
    // including the display of an error, so callers can check the result straight away.
    rig.press();
    rig.advance(held);
    rig.release();
}

TEST(DictationCoordinator, normalDictationTypesTheTranscriptAndDeletesTheRecording) {
    CoordinatorRig rig;
    rig.transcriber->text = "héllo wörld 👋";
    dictate(rig);

    // The whole list is compared, so a state that is missing, repeated or out of order fails the
    // test, not just a wrong last state.
    EXPECT_EQ(rig.stateKinds(), (std::vector{Kind::recording, Kind::transcribing, Kind::inserting, Kind::idle}));
    // The recording state carries the time of the press. The clock has moved on by the 500 ms of
    // the hold since then, so the start is the present clock less 500 ms.
    EXPECT_EQ(rig.states[0], DictationState::recording(rig.clock - ms(500)));
    EXPECT_EQ(rig.log->count("insert:héllo wörld 👋"), 1u);
    // Where the text goes is worked out while the user speaks and brought up to date while
    // the server works; the answer is taken once the text is in.
    const auto log = rig.log->entries();
    const auto recording = std::find(log.begin(), log.end(), "state:recording");
    const auto atPress = std::find(log.begin(), log.end(), "anticipate");
    // The search starts one entry past the first "anticipate", since a search from the beginning
    // would find that same entry again and the test could not tell one call from two.
    const auto atRelease = std::find(std::next(atPress), log.end(), "anticipate");
    const auto transcribed = std::find(log.begin(), log.end(), "transcribe:murmurly-test-1.m4a");
    const auto focus = std::find(log.begin(), log.end(), "focus");
    EXPECT_TRUE(recording < atPress && atPress < atRelease && atRelease < transcribed && transcribed < focus)
        << ::testing::PrintToString(log);
    // Noted by the transcriber at the moment of its call: the file has to be there for the upload
    // and gone only afterwards, which the empty folder below shows.
    EXPECT_TRUE(rig.transcriber->existedWhenCalled);
    EXPECT_TRUE(rig.dir.isEmpty()) << "the recording must be deleted";
    EXPECT_TRUE(rig.notifications().empty());
    EXPECT_EQ(rig.current(), DictationState::idle());
}

TEST(DictationCoordinator, grantedPermissionsAreNotAskedAgain) {
    CoordinatorRig rig;
    rig.press();
    // Granted permissions are read, not requested: a request may put the desktop's prompt up.
    for (const char* request :
         {"permissions.requestMicrophone", "permissions.requestAccessibility", "permissions.requestInputMonitoring"})
        EXPECT_EQ(rig.log->count(request), 0u) << request;
    EXPECT_EQ(rig.log->count("audio.start"), 1u);
    EXPECT_EQ(rig.current().kind(), Kind::recording);
}

TEST(DictationCoordinator, aPressThatStartsARecordingPreparesTheConnectionOnce) {
    CoordinatorRig rig;
    rig.press();
    EXPECT_EQ(rig.transcriber->preparations, 1) << "before the release";
    // The second press comes while the first one still records. It must not prepare a second
    // connection, and neither may the release, so the count is still 1 after the whole dictation.
    rig.press();  // out of turn: ignored
    rig.advance(ms(500));
    rig.release();
    EXPECT_EQ(rig.transcriber->preparations, 1);

    // The second argument is the API key. With an empty one the press is refused before any
    // recording starts, and the count stays at 0.
    CoordinatorRig refused(ms(50), "");
    refused.press();
    EXPECT_EQ(refused.transcriber->preparations, 0) << "no recording, no connection";
}

TEST(DictationCoordinator, pressTooShortIsDiscardedAndTheMinimumIsTranscribed) {
    struct Case {
        ms held;
        std::vector<Kind> states;
        size_t transcriptions;
    };
    // The minimum is inclusive: 149 ms is thrown away and 150 ms is sent. A press that is too
    // short still goes through a real recording, so the recorder has to be stopped once and its
    // file deleted in all three cases, and the user gets no notification for a mere tap.
    for (const Case& c : {Case{ms(100), {Kind::recording, Kind::idle}, 0},
                          Case{ms(149), {Kind::recording, Kind::idle}, 0},
                          Case{ms(150), {Kind::recording, Kind::transcribing, Kind::inserting, Kind::idle}, 1}}) {
        CoordinatorRig rig;
        dictate(rig, c.held);
        SCOPED_TRACE(c.held.count());
        EXPECT_EQ(rig.stateKinds(), c.states);
        EXPECT_EQ(rig.log->count("audio.stop"), 1u);
        EXPECT_EQ(rig.log->count("transcribe:murmurly-test-1.m4a"), c.transcriptions);
        EXPECT_TRUE(rig.dir.isEmpty());
        EXPECT_TRUE(rig.notifications().empty());
    }
}

TEST(DictationCoordinator, pressFailuresShowTheirTextAndAskOnlyWhatIsNeeded) {
    // A snapshot lists the microphone first, then accessibility, then input monitoring. So {D, D,
    // G} is a microphone and an accessibility access that were denied, with input monitoring
    // granted.
    const PermissionState G = PermissionState::granted, D = PermissionState::denied,
                          N = PermissionState::notDetermined;
    struct Case {
        const char* name;
        std::string key;
        PermissionSnapshot snapshot;
        // What each request answers if it is made. An answer for a permission that is already
        // granted is never used, because no request is made for it.
        bool micAnswer, axAnswer, inputAnswer;
        // Empty means the recorder would start. Only a case that sets it gets as far as the
        // recorder; the others are refused earlier, which is why the expected count of
        // "audio.start" below follows from this field alone.
        std::optional<AudioCaptureError::Kind> startFailure;
        std::string stateMessage;
        std::string notificationBody;
        std::vector<std::string> requests;
        bool keyPending = false;  // the keyring has not answered yet
    };
    const std::string notYetRead =
        "The keyring has not answered yet, so the API key is not known. Try again in a moment, or set OPENAI_API_KEY.";
    // The checks run in a fixed order: key, microphone, accessibility, input monitoring, recorder.
    // The first refusal ends the press, so with {D, D, D} and a refused microphone only the
    // microphone is asked for. A microphone that is still undetermined after the request is told
    // as a sound server that does not answer, while a denied one is told as a missing permission.
    // A key of blanks and a line break counts as no key.
    const std::vector<Case> cases = {
        {"no key", "  \n", {G, G, G}, true, true, true, {}, "OPENAI_API_KEY is missing.",
         "OPENAI_API_KEY is not configured.", {}},
        {"keyring not answered yet", "", {G, G, G}, true, true, true, {}, notYetRead, notYetRead, {}, true},
        {"sound server refuses", "k", {D, D, D}, false, true, true, {},
         "Permission denied: Microphone access is required.",
         "Permission denied: Microphone access is required.", {"permissions.requestMicrophone"}},
        {"no sound server answers", "k", {N, D, D}, false, true, true, {},
         "Audio error: The sound server (PulseAudio or PipeWire) is not running or does not answer.",
         "Audio error: The sound server (PulseAudio or PipeWire) is not running or does not answer.",
         {"permissions.requestMicrophone"}},
        {"microphone denied then granted, accessibility refused", "k", {D, D, G}, true, false, true, {},
         "Permission denied: Accessibility access is required for text insertion.",
         "Permission denied: Accessibility access is required for text insertion.",
         {"permissions.requestMicrophone", "permissions.requestAccessibility"}},
        {"input monitoring refused", "k", {G, G, D}, true, true, false, {},
         "Permission denied: Input Monitoring access is required for Fn detection.",
         "Permission denied: Input Monitoring access is required for Fn detection.",
         {"permissions.requestInputMonitoring"}},
        {"recorder fails", "k", {G, G, G}, true, true, true, AudioCaptureError::Kind::failedToStart,
         "Audio error: Failed to start audio recording.", "Audio error: Failed to start audio recording.", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorRig rig(ms(30), c.key);
        rig.permissions->set(c.snapshot);
        rig.permissions->microphoneAnswer = c.micAnswer;
        rig.permissions->accessibilityAnswer = c.axAnswer;
        rig.permissions->inputMonitoringAnswer = c.inputAnswer;
        rig.audio->startFailure = c.startFailure;
        rig.keyPending = c.keyPending;

        rig.press();
        // An error stays up for a while before the state goes back to idle, so the test waits for
        // both states instead of reading the list at once.
        const auto states = rig.waitForStates(2);
        ASSERT_EQ(states.size(), 2u);
        EXPECT_EQ(states[0], DictationState::error(c.stateMessage));
        EXPECT_EQ(states[1], DictationState::idle());
        // Title and body are joined by a bar. The vector has one element, so a failure that
        // notified twice would fail here. For a missing key the body differs from the text of the
        // error state, which is why the two are separate fields.
        EXPECT_EQ(rig.notifications(), std::vector<std::string>{"Murmurly Error|" + c.notificationBody});

        std::vector<std::string> requests;
        for (auto& e : rig.log->entries())
            if (e.rfind("permissions.request", 0) == 0) requests.push_back(e);
        // Compared as a list: this checks the order of the requests and that no permission is
        // asked for beyond those the case needs.
        EXPECT_EQ(requests, c.requests);
        EXPECT_EQ(rig.log->count("audio.start"), c.startFailure ? 1u : 0u);
        // Without a usable key the press ends before the permissions are even read, so a user who
        // has not set a key yet is not bothered about permissions first.
        if (c.key == "  \n" || c.key.empty()) {
            EXPECT_EQ(rig.log->count("permissions.snapshot"), 0u);
        }
    }
}

TEST(DictationCoordinator, releaseFailuresDeleteTheRecordingAndShowTheMappedText) {
    struct Case {
        const char* name;
        std::function<void(CoordinatorRig&)> arrange;
        std::string stateMessage;
        // True where the transcript had already arrived when the failure came. Those words must
        // not be lost, so they go to the clipboard, and the error text says so.
        bool transcriptOnClipboard = false;
    };
    // A reply that repeats the key in a huge body shows bounded, without the key.
    const std::string echoed = "Transcription error: OpenAI transcription failed (500): echo [API key hidden] ";
    const std::vector<Case> cases = {
        {"stop fails",
         [](CoordinatorRig& r) { r.audio->stopFailure = AudioCaptureError::Kind::notRecording; },
         "Audio error: Audio recording is not active."},
        {"the recording cannot be written (TMPDIR full)",
         [](CoordinatorRig& r) { r.audio->stopFileError = std::errc::no_space_on_device; },
         "Recording file error: Cannot write murmurly-test.m4a: No space left on device"},
        {"server error",
         [](CoordinatorRig& r) {
             r.transcriber->failure = OpenAITranscriptionError{OpenAITranscriptionError::Kind::httpError, 500, "boom"};
         },
         "Transcription error: OpenAI transcription failed (500): boom"},
        {"empty transcript",
         [](CoordinatorRig& r) {
             r.transcriber->failure = OpenAITranscriptionError{OpenAITranscriptionError::Kind::emptyTranscript};
         },
         "Transcription error: OpenAI returned an empty transcript."},
        {"transport error", [](CoordinatorRig& r) { r.transcriber->transportFailure = "Could not connect to server"; },
         "Transcription error: Could not connect to server"},
        {"typing fails",
         [](CoordinatorRig& r) {
             r.delivery->failWith(TextInsertionServiceError::Kind::accessibilityPermissionMissing);
         },
         "Insertion error: Accessibility permission is required to insert text. Transcript copied to clipboard.",
         true},
        {"typing fails for another reason",
         [](CoordinatorRig& r) { r.delivery->failWith(TextInsertionServiceError::Kind::eventCreationFailed); },
         "Insertion error: Unable to create keyboard events for text insertion. Transcript copied to clipboard.",
         true},
        {"a huge reply repeating the key",
         [](CoordinatorRig& r) {
             // The reply holds the key, a line break and 900,000 letters. The key is replaced by
             // "[API key hidden]" and the line break shows as one space, which makes a start of 78
             // characters; 421 letters then fill it up to 499, and the ellipsis stands for the
             // rest.
             r.transcriber->failure = OpenAITranscriptionError{OpenAITranscriptionError::Kind::httpError, 500,
                                                               "echo sk-test\r\n" + std::string(900'000, 'x')};
         },
         echoed + std::string(499 - echoed.size(), 'x') + "\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorRig rig(ms(30));
        c.arrange(rig);
        dictate(rig);  // returns after the error display
        // How many states come before the error depends on how far the dictation got: a stop that
        // fails has fewer behind it than typing that fails. So the checks count from the end,
        // where the error is the last but one and idle is the last.
        const auto states = rig.waitForStates(3);
        ASSERT_GE(states.size(), 3u);
        EXPECT_EQ(states[states.size() - 2], DictationState::error(c.stateMessage));
        EXPECT_EQ(states.back(), DictationState::idle());
        EXPECT_EQ(rig.notifications(), std::vector<std::string>{"Murmurly Error|" + c.stateMessage});
        EXPECT_TRUE(rig.dir.isEmpty()) << "the recording must be gone before the error shows";
        EXPECT_EQ(rig.log->count("clipboard:hello world"), c.transcriptOnClipboard ? 1u : 0u);
        if (c.transcriptOnClipboard) {
            // Copied before the error shows.
            const auto log = rig.log->entries();
            const auto copied = std::find(log.begin(), log.end(), "clipboard:hello world");
            ASSERT_NE(copied, log.end());
            // The very next entry must be the error state, so nothing else may slip in between the
            // copy and the message that tells of it.
            EXPECT_EQ(*std::next(copied), "state:error");
        }
    }
}

TEST(DictationCoordinator, noEditableFieldCopiesNotifiesThenRaisesTheEvent) {
    CoordinatorRig rig;
    rig.delivery->editable = false;
    dictate(rig);

    // The notice says the text is on the clipboard: it is there before the notice shows.
    const auto log = rig.log->entries();
    const auto copied = std::find(log.begin(), log.end(), "clipboard:hello world");
    const auto notice =
        std::find(log.begin(), log.end(), "notify:Murmurly|No editable field focused. Transcript copied to clipboard.");
    ASSERT_NE(copied, log.end()) << ::testing::PrintToString(log);
    ASSERT_NE(notice, log.end()) << ::testing::PrintToString(log);
    EXPECT_LT(copied, notice) << ::testing::PrintToString(log);
    EXPECT_EQ(rig.current(), DictationState::idle());
    // The event carries its own, shorter wording next to the notification, and there must be
    // exactly one of it.
    EXPECT_EQ(rig.events, std::vector{DictationEvent::clipboardFallbackNotice("No cursor found. Copied to clipboard.")});
    EXPECT_EQ(rig.log->count("insert:hello world"), 0u);
    EXPECT_TRUE(rig.dir.isEmpty());
}

// A clipboard that only some applications read (a Wayland session whose own clipboard
// could not be set) is not claimed as "copied to clipboard": the notice says where it is.
TEST(DictationCoordinator, theNoticeSaysWhereALimitedClipboardCopyCanBePasted) {
    const std::string limited = "Transcript copied to the X clipboard only: Wayland applications cannot paste it.";
    {
        CoordinatorRig rig;
        // The limitation takes the place of the usual "Transcript copied to clipboard." sentence.
        // It is checked on both ways to the clipboard: the notice when no field has the focus, and
        // the error when typing failed.
        rig.clipboard->limitation = limited;
        rig.delivery->editable = false;
        dictate(rig);
        EXPECT_EQ(rig.log->count("notify:Murmurly|No editable field focused. " + limited), 1u);
    }
    {
        CoordinatorRig rig(ms(30));
        rig.clipboard->limitation = limited;
        rig.delivery->failWith(TextInsertionServiceError::Kind::eventCreationFailed);
        dictate(rig);
        const auto states = rig.waitForStates(3);
        ASSERT_GE(states.size(), 3u);
        EXPECT_EQ(states[states.size() - 2],
                  DictationState::error("Insertion error: Unable to create keyboard events for text insertion. " + limited));
    }
}

TEST(DictationCoordinator, edgesOutOfTurnAreIgnoredWithoutAnyCall) {
    CoordinatorRig rig(ms(10'000));
    rig.release();  // idle
    EXPECT_TRUE(rig.log->entries().empty());

    rig.press();
    // The first press has filled the log by rights. Emptying it here leaves only what the second
    // press adds, which must be nothing at all.
    rig.log->clear();
    rig.press();  // recording
    EXPECT_TRUE(rig.log->entries().empty());
}

TEST(DictationCoordinator, twoPressesDuringASlowMicrophoneAnswerStartOneRecording) {
    CoordinatorRig rig;
    rig.permissions->set({PermissionState::notDetermined, PermissionState::granted, PermissionState::granted});
    // The microphone request waits at this gate until it is opened, which keeps the first press in
    // the middle of its work for as long as the test needs.
    rig.permissions->microphoneGate = std::make_shared<Gate>();
    auto first = rig.start(rig.coordinator->handleFnPressed());
    auto second = rig.start(rig.coordinator->handleFnPressed());
    // The second press has to return while the gate is still closed. Had it gone on to ask for the
    // microphone itself, it would wait at the same gate and this call would never come back.
    second.get();
    rig.permissions->microphoneGate->open();
    first.get();

    EXPECT_EQ(rig.log->count("audio.start"), 1u);
    EXPECT_EQ(rig.stateKinds(), std::vector{Kind::recording});
    EXPECT_TRUE(rig.notifications().empty());
    // 200 ms is above the minimum of 150 ms, so the release ends a proper dictation and not a tap.
    rig.advance(ms(200));
    rig.release();
    EXPECT_FALSE(rig.audio->isRecording());
}

// Submitted edges wait behind whatever holds the executor; each case ends with the key's
// latest state, and only that state is acted on.
TEST(DictationCoordinator, aBurstOfEdgesQueuesOneJobAndActsOnTheLatestState) {
    struct Case {
        const char* name;
        bool endsPressed;
        std::vector<Kind> states;
    };
    const Case cases[] = {
        {"ends released: no recording at all", false, {}},
        {"ends pressed: one recording", true, {Kind::recording}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorRig rig;
        std::promise<void> hold;
        // This job occupies the executor until the promise is set, so all the edges below are
        // submitted before any of them can be handled.
        asio::post(rig.coordinator->executor(), [held = hold.get_future().share()] { held.wait(); });

        std::atomic<int> finished{0};
        // The submit call returns true when it queued a new job and false when the edge was folded
        // into one already waiting. Adding up the results therefore counts the jobs: 1 for 1000 or
        // 1001 edges. The other counter is atomic because the callback that raises it runs on the
        // executor.
        int queued = 0;
        auto submit = [&](FnKeyEvent e) { queued += rig.coordinator->submitFnEvent(e, [&] { ++finished; }); };
        for (int i = 0; i < 500; ++i) {
            submit(FnKeyEvent::pressed);
            submit(FnKeyEvent::released);
        }
        if (c.endsPressed) submit(FnKeyEvent::pressed);
        EXPECT_EQ(queued, 1);

        hold.set_value();
        rig.current();  // behind the job
        // Only the callback of the edge that queued the job has run. The callbacks handed in with
        // folded edges are dropped, so a caller may wait for its callback only if the submission
        // returned true.
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(rig.log->count("audio.start"), c.endsPressed ? 1u : 0u);
        EXPECT_EQ(rig.stateKinds(), c.states);

        // Once the job has run, the next edge queues a new one.
        rig.advance(ms(500));
        // In the case that ended released there is no recording to end, yet the edge still queues
        // a job: what counts for the result is whether a job is waiting, not whether the edge will
        // change anything.
        EXPECT_TRUE(rig.coordinator->submitFnEvent(FnKeyEvent::released));
        rig.current();
        EXPECT_FALSE(rig.audio->isRecording());
    }
}

TEST(DictationCoordinator, aReleaseWhileThePressIsGettingReadyEndsTheRecordingItStarts) {
    CoordinatorRig rig;
    rig.permissions->set({PermissionState::notDetermined, PermissionState::granted, PermissionState::granted});
    rig.permissions->microphoneGate = std::make_shared<Gate>();
    // The press must have reached the microphone request before the release is submitted.
    // Otherwise both edges could fold into one job that sees a released key and never starts a
    // recording, which is a different path from the one tested here.
    ASSERT_TRUE(rig.coordinator->submitFnEvent(FnKeyEvent::pressed));
    while (rig.log->count("permissions.requestMicrophone") == 0) std::this_thread::yield();
    std::promise<void> released;
    // This returns true although the press has not finished: its job has already been taken up and
    // is only waiting for the answer, so the release gets a job of its own.
    ASSERT_TRUE(rig.coordinator->submitFnEvent(FnKeyEvent::released, [&] { released.set_value(); }));
    released.get_future().get();  // ran while the press waits, and found nothing to end

    rig.permissions->microphoneGate->open();
    rig.current();
    EXPECT_EQ(rig.log->count("audio.start"), 1u);
    // The clock has not moved at all, so the recording that starts after the gate opens is 0 ms
    // long when the remembered release ends it, and falls under the minimum.
    EXPECT_EQ(rig.stateKinds(), (std::vector{Kind::recording, Kind::idle})) << "a tap: discarded";
    EXPECT_FALSE(rig.audio->isRecording());
    EXPECT_EQ(rig.log->count("transcribe:murmurly-test-1.m4a"), 0u);
}

// Builds what an upload throws when the server answers with an error status. The body is "busy"
// throughout, so the message expected for a status such as 503 ends in "(503): busy".
std::exception_ptr serverFailure(int status) {
    return std::make_exception_ptr(
        Failure<OpenAITranscriptionError>(OpenAITranscriptionError{OpenAITranscriptionError::Kind::httpError, status, "busy"}));
}
// A failure below HTTP, where no server answered. The flag is the last field of the error and
// decides whether the upload is sent a second time; the text is what the user reads.
std::exception_ptr transferFailure(bool transient) {
    return std::make_exception_ptr(Failure<HTTPTransferError>(HTTPTransferError{transient ? 7 : 60, transient ? "Could not connect" : "bad certificate",
                                                     transient}));
}
std::exception_ptr keyRefused() {
    return std::make_exception_ptr(
        Failure<OpenAITranscriptionError>(OpenAITranscriptionError{OpenAITranscriptionError::Kind::invalidAPIKey}));
}

// A rig whose failed uploads are kept in a private folder of the test's.
struct KeepingRig {
    // Rebuilds the coordinator with the store and the history in place; the rig as first made has
    // neither the test's store nor its history.
    KeepingRig() {
        rig.remake({store, history, ms(1)});
    }
    // Reads the folder itself and not the store, so a test can check what is really on disk. A
    // folder that does not exist yet gives an empty list and no exception, thanks to the error
    // code. The order is whatever the file system gives.
    std::vector<std::filesystem::path> kept() const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path());
        return out;
    }
    // Runs the retry on the coordinator's executor and blocks until it has finished, so it must be
    // called from the test's own thread. The wait also keeps the promise alive for the handler,
    // which holds it by reference.
    DictationCoordinator::RetryOutcome retry() {
        std::promise<DictationCoordinator::RetryOutcome> p;
        asio::co_spawn(rig.coordinator->executor(), rig.coordinator->retryKeptRecording(),
                       [&p](std::exception_ptr, DictationCoordinator::RetryOutcome o) { p.set_value(o); });
        return p.get_future().get();
    }

    // The order of these members matters. They are built from top to bottom, and the folder needs
    // the home, the store needs the folder, and the constructor hands the store and the history to
    // the rig. They are destroyed in reverse, so the rig and its coordinator go before the store,
    // and the temporary folder goes last.
    TempDir home;
    std::filesystem::path folder = home.path() / "cache" / "failed-recordings";
    std::shared_ptr<FailedRecordingStore> store = std::make_shared<FailedRecordingStore>(folder);
    std::shared_ptr<TranscriptHistory> history = std::make_shared<TranscriptHistory>();
    CoordinatorRig rig{ms(20)};
};

// Starts with a space because it is put straight behind the text of the failure.
constexpr char keptText[] = " The recording is kept: choose \"Retry\" in Murmurly's menu, or run \"murmurly retry\".";

std::exception_ptr transcriptionFailure(OpenAITranscriptionError error) {
    return std::make_exception_ptr(Failure<OpenAITranscriptionError>(std::move(error)));
}

// Every failure of the upload keeps the recording, whatever the user has to mend: the key,
// the address, the network, the server. Only what sending again may mend by itself is sent
// a second time at once.
TEST(DictationCoordinator, everyFailedUploadKeepsTheRecordingAndOnlyPassingFailuresAreTriedTwice) {
    using K = OpenAITranscriptionError::Kind;
    struct Case {
        const char* name;
        // One entry for each upload, taken in turn. The last one decides what the case expects:
        // null there means the text is typed, anything else means the recording is kept.
        std::vector<std::exception_ptr> outcomes;  // null: the server answers
        size_t uploads;
        std::string stateMessage;  // empty: the transcript is typed
    };
    // Tried twice are 500, 503, 429 and a transfer failure marked as transient. The statuses 400,
    // 401, 404, 408 and 413, a redirect, a bad certificate, an unreadable reply and an empty
    // transcript are tried once. When both tries fail the user reads about the second: 429
    // followed by no connection shows "Could not connect".
    const std::vector<Case> cases = {
        {"a 500, then an answer", {serverFailure(500), nullptr}, 2, ""},
        {"no connection, then an answer", {transferFailure(true), nullptr}, 2, ""},
        {"503 twice", {serverFailure(503), serverFailure(503)}, 2,
         "Transcription error: OpenAI transcription failed (503): busy"},
        {"429, then no connection", {serverFailure(429), transferFailure(true)}, 2,
         "Transcription error: Could not connect"},
        {"a refused key (the user fixes the key)", {keyRefused()}, 1,
         "Transcription error: OPENAI_API_KEY is not configured."},
        {"401", {serverFailure(401)}, 1, "Transcription error: The server refused the API key (401)."},
        {"404: a wrong model or address", {serverFailure(404)}, 1,
         "Transcription error: OpenAI transcription failed (404): busy"},
        {"408", {serverFailure(408)}, 1, "Transcription error: OpenAI transcription failed (408): busy"},
        {"413", {serverFailure(413)}, 1, "Transcription error: OpenAI transcription failed (413): busy"},
        {"a bad request", {serverFailure(400)}, 1, "Transcription error: OpenAI transcription failed (400): busy"},
        {"a redirect (a captive portal)",
         {transcriptionFailure({K::redirected, 302, "http://portal.example/login"})}, 1, ""},
        {"an untrusted certificate", {transferFailure(false)}, 1, "Transcription error: bad certificate"},
        {"an HTML page with 200", {transcriptionFailure({K::decodingFailed})}, 1, ""},
        {"no speech heard", {transcriptionFailure({K::emptyTranscript})}, 1,
         "Transcription error: OpenAI returned an empty transcript."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeepingRig k;
        k.rig.transcriber->outcomesInTurn.assign(c.outcomes.begin(), c.outcomes.end());
        dictate(k.rig);
        EXPECT_EQ(k.rig.log->count("transcribe:murmurly-test-1.m4a"), c.uploads);
        EXPECT_TRUE(k.rig.dir.isEmpty()) << "nothing is left in the temporary folder";
        // Decided by the last outcome and not by an empty message: the redirect and the HTML page
        // also have an empty message, but they fail. For those two only the sentence about the
        // kept recording is checked, further down.
        if (c.outcomes.back() == nullptr) {
            EXPECT_EQ(k.rig.log->count("insert:hello world"), 1u);
            EXPECT_TRUE(k.rig.notifications().empty());
            EXPECT_TRUE(k.kept().empty()) << "delivered: no longer kept";
            continue;
        }
        // The four states are recording, transcribing, error and idle. The second try adds no
        // state of its own.
        const auto states = k.rig.waitForStates(4);
        ASSERT_GE(states.size(), 4u);
        ASSERT_EQ(states[states.size() - 2].kind(), Kind::error);
        const std::string shown = states[states.size() - 2].message();
        if (!c.stateMessage.empty()) {
            EXPECT_EQ(shown, c.stateMessage + keptText);
        }
        EXPECT_TRUE(shown.ends_with(keptText)) << shown;
        EXPECT_EQ(k.rig.notifications(), std::vector<std::string>{"Murmurly Error|" + shown});
        const auto kept = k.kept();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].filename(), "murmurly-test-1.m4a");
        // Masked to the permission bits, so other mode bits do not disturb the comparison. The
        // recording is somebody's speech: only the owner may read or write it, and neither the
        // group nor others get any access.
        const auto mode = std::filesystem::status(kept[0]).permissions() & std::filesystem::perms::all;
        EXPECT_EQ(mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // With a single file the order of the two lists cannot matter, so comparing them as they
        // are is enough.
        EXPECT_EQ(k.rig.coordinator->keptAwaitingRetry(), kept) << "offered for a retry";
    }
}

// The recording waits in the kept folder from the moment it ends: it is sent from there, and
// deleted once its text is in.
TEST(DictationCoordinator, aRecordingIsKeptWhileItsTextIsOnItsWay) {
    KeepingRig k;
    k.rig.transcriber->gate = std::make_shared<Gate>();
    k.rig.press();
    k.rig.advance(ms(500));
    // Started as a future: a plain release would return only after the delivery, and the delivery
    // cannot come while the gate is closed.
    auto releasing = k.rig.start(k.rig.coordinator->handleFnReleased());
    while (k.rig.log->count("transcribe:murmurly-test-1.m4a") == 0) std::this_thread::yield();
    // The path sent is the one in the kept folder, so the recording is moved there before the
    // upload starts and not only after a failure. If the program ends during the upload, the file
    // is already where the next start looks for it.
    EXPECT_EQ(k.rig.transcriber->lastTranscribed(), k.folder / "murmurly-test-1.m4a");
    EXPECT_TRUE(k.rig.transcriber->existedWhenCalled);
    EXPECT_TRUE(k.rig.dir.isEmpty());
    EXPECT_TRUE(k.rig.coordinator->keptAwaitingRetry().empty()) << "on its way: not offered for a retry";
    k.rig.transcriber->gate->open();
    releasing.get();
    EXPECT_TRUE(k.kept().empty());
    EXPECT_EQ(k.rig.log->count("insert:hello world"), 1u);
}

// Where the recording cannot be kept, a failure says the words are lost and why.
TEST(DictationCoordinator, aRecordingThatCannotBeKeptSaysTheWordsAreLostAndWhy) {
    struct Case {
        const char* name;
        std::function<void(KeepingRig&)> arrange;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"the folder is a link",
         [](KeepingRig& k) {
             // Only the parent folder is made, so the link itself takes the place of the kept
             // folder. Nothing may exist at that path yet, because creating a link over an
             // existing entry throws.
             std::filesystem::create_directories(k.folder.parent_path());
             std::filesystem::create_directory(k.home.path() / "elsewhere");
             std::filesystem::create_directory_symlink(k.home.path() / "elsewhere", k.folder);
         },
         "is a link"},
        {"the folder is a file",
         [](KeepingRig& k) {
             std::filesystem::create_directories(k.folder.parent_path());
             std::ofstream(k.folder) << "x";
         },
         "is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeepingRig k;
        c.arrange(k);
        // A 401 is sent once only, so the case does not go through a second try. The message then
        // names the failure of the upload first and the reason the recording could not be kept
        // after it.
        k.rig.transcriber->failure = OpenAITranscriptionError{OpenAITranscriptionError::Kind::httpError, 401, "no"};
        dictate(k.rig);
        EXPECT_EQ(k.rig.notifications(),
                  std::vector<std::string>{"Murmurly Error|Transcription error: The server refused the API key (401). "
                                           "The recording could not be kept (the folder " +
                                           k.folder.string() + " " + c.why + "), so the words are lost."});
        EXPECT_TRUE(k.rig.dir.isEmpty()) << "not left in the temporary folder";
    }
}

// The rig numbers its recordings from 1 in the order they are made. Tests use the name to give a
// certain dictation its own gate, text or place in the log.
std::string recordingName(int n) { return "murmurly-test-" + std::to_string(n) + ".m4a"; }

// Press, hold, release, and leave the dictation on its way: the future is ready once its text
// is delivered or its failure shown.
// Two taps shorter than the minimum press, close together: hands-free locks the second
// tap's recording on.
void lockByDoubleTap(CoordinatorRig& rig) {
    // The presses are 100 + 150 = 250 ms apart and each tap lasts 100 ms, below the 150 ms
    // minimum. On return the key is up and the second recording still runs. The coordinator must
    // have been made with hands-free on; without it both taps are simply thrown away.
    rig.press();
    rig.advance(ms(100));
    rig.release();
    rig.advance(ms(150));
    rig.press();
    rig.advance(ms(100));
    rig.release();
}

// Starts the release without waiting for it and returns as soon as the upload of recording n shows
// in the log. So n must be the number of the recording that this press makes; with a number that
// is never uploaded the loop would not end. A gate set for the file beforehand keeps the dictation
// on its way until the test opens it.
std::future<void> dictateAndGoOn(CoordinatorRig& rig, int n) {
    rig.press();
    rig.advance(ms(500));
    auto releasing = rig.start(rig.coordinator->handleFnReleased());
    while (rig.log->count("transcribe:" + recordingName(n)) == 0) std::this_thread::yield();
    return releasing;
}

// Keeps the order of the log, so a test can compare the result with the order in which the texts
// should arrive.
std::vector<std::string> entriesStartingWith(CoordinatorRig& rig, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : rig.log->entries())
        if (e.starts_with(prefix)) out.push_back(e);
    return out;
}

// Dictating sentence after sentence against a slow server: each press records at once, and
// the texts arrive in the order spoken whatever order the server answers in.
TEST(DictationCoordinator, dictationsPressedWhileEarlierOnesAreOnTheirWayArriveInTheOrderSpoken) {
    struct Case {
        const char* name;
        std::vector<int> answers;  // the order in which the server answers the three
    };
    for (const Case& c : {Case{"answered in order", {1, 2, 3}}, Case{"answered backwards", {3, 2, 1}},
                          Case{"the first answered last", {2, 3, 1}}}) {
        SCOPED_TRACE(c.name);
        CoordinatorRig rig;
        const std::vector<std::string> texts = {"one.", "two.", "three."};
        for (int n = 1; n <= 3; ++n) {
            // Each recording gets a gate of its own, so the test chooses which upload is answered
            // first. One shared gate would let all three go together.
            rig.transcriber->gatesByFile[recordingName(n)] = std::make_shared<Gate>();
            rig.transcriber->textsByFile[recordingName(n)] = texts[n - 1];
        }
        std::vector<std::future<void>> onTheirWay;
        for (int n = 1; n <= 3; ++n) onTheirWay.push_back(dictateAndGoOn(rig, n));
        EXPECT_EQ(rig.log->count("audio.start"), 3u) << "every press recorded";
        // In the case {3, 2, 1} the third text is released first, but it has to wait in the
        // coordinator until the first and the second are in.
        for (int n : c.answers) rig.transcriber->gatesByFile[recordingName(n)]->open();
        for (auto& f : onTheirWay) f.get();
        EXPECT_EQ(entriesStartingWith(rig, "insert:"),
                  (std::vector<std::string>{"insert:one.", "insert:two.", "insert:three."}));
        // Each into the field focused when it is delivered: asked once per text, just before it.
        const auto log = rig.log->entries();
        for (const auto& text : texts) {
            const auto typed = std::find(log.begin(), log.end(), "insert:" + text);
            ASSERT_NE(typed, log.end());
            EXPECT_EQ(*std::prev(typed), "focus");
        }
        EXPECT_TRUE(rig.dir.isEmpty());
        EXPECT_EQ(rig.current(), DictationState::idle());
    }
}

// What the pill and the tray are told: the new recording, and how many earlier ones are on
// their way.
TEST(DictationCoordinator, theStateShowsTheNewRecordingAndTheEarlierOnesOnTheirWay) {
    CoordinatorRig rig;
    for (int n = 1; n <= 2; ++n) rig.transcriber->gatesByFile[recordingName(n)] = std::make_shared<Gate>();
    auto first = dictateAndGoOn(rig, 1);
    auto second = dictateAndGoOn(rig, 2);
    rig.transcriber->gatesByFile[recordingName(1)]->open();
    // Waits for the first text to be in before the second upload may be answered. Without this the
    // two could overlap and the list of states below would not be the same in every run.
    first.get();
    rig.transcriber->gatesByFile[recordingName(2)]->open();
    second.get();
    const auto t0 = WallClock::time_point(std::chrono::seconds(1'700'000'000));
    // The number counts the other dictations on their way. The second recording starts 500 ms
    // after the first with 1 earlier one waiting, and its transcribing state keeps that 1. While
    // the first text is typed, the second is the other one, hence inserting(1); after that it is
    // alone and the number is gone from the last three states.
    EXPECT_EQ(rig.waitForStates(8), (std::vector<DictationState>{
                                        DictationState::recording(t0), DictationState::transcribing(),
                                        DictationState::recording(t0 + ms(500), 1), DictationState::transcribing(1),
                                        DictationState::inserting(1), DictationState::transcribing(),
                                        DictationState::inserting(), DictationState::idle()}));
}

// The first one's text is not typed while the key is down for the next one (typing then would
// press shortcuts with it): it waits for the release, then goes first.
TEST(DictationCoordinator, aTextThatArrivesDuringTheNextRecordingWaitsForItsRelease) {
    CoordinatorRig rig;
    rig.transcriber->textsByFile = {{recordingName(1), "first"}, {recordingName(2), "second"}};
    rig.transcriber->gatesByFile[recordingName(1)] = std::make_shared<Gate>();
    auto first = dictateAndGoOn(rig, 1);
    rig.press();
    rig.transcriber->gatesByFile[recordingName(1)]->open();
    // This waits 100 ms of real time and expects to run out: the text has been let go, but its
    // delivery must not finish while the key is down.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(entriesStartingWith(rig, "insert:").empty()) << "typed while the key is held";
    rig.advance(ms(500));
    rig.release();
    first.get();
    EXPECT_EQ(entriesStartingWith(rig, "insert:"), (std::vector<std::string>{"insert:first", "insert:second"}));
}

// A failure shows its error and keeps its recording; neither the display nor the failure
// stops the next dictation.
TEST(DictationCoordinator, aFailureLosesNoOtherDictationAndItsDisplayDoesNotBlockAPress) {
    struct Case {
        const char* name;
        bool pressDuringTheDisplay;
    };
    for (const Case& c : {Case{"the next one already on its way", false}, Case{"a press during the display", true}}) {
        SCOPED_TRACE(c.name);
        KeepingRig k;
        CoordinatorRig& rig = k.rig;
        k.rig.remake({k.store, k.history, ms(1)});
        rig.transcriber->textsByFile = {{recordingName(2), "second"}};
        rig.transcriber->gatesByFile[recordingName(1)] = std::make_shared<Gate>();
        // One outcome only. The first upload takes it, and since a 401 is not sent again, the
        // second dictation finds none left and is answered with its own text.
        rig.transcriber->outcomesInTurn = {serverFailure(401)};
        std::vector<std::future<void>> onTheirWay;
        onTheirWay.push_back(dictateAndGoOn(rig, 1));
        if (!c.pressDuringTheDisplay) onTheirWay.push_back(dictateAndGoOn(rig, 2));
        rig.coordinator->cancelErrorDisplay();  // nothing shown yet: changes nothing
        rig.transcriber->gatesByFile[recordingName(1)]->open();
        // Here the second press must fall into the display of the error, so the test first waits
        // until that state is reached. In the other case the second dictation is already on its
        // way when the first one fails.
        if (c.pressDuringTheDisplay) {
            while (rig.current().kind() != Kind::error) std::this_thread::yield();
            onTheirWay.push_back(dictateAndGoOn(rig, 2));
        }
        for (auto& f : onTheirWay) f.get();
        EXPECT_EQ(entriesStartingWith(rig, "insert:"), std::vector<std::string>{"insert:second"});
        EXPECT_EQ(k.kept().size(), 1u);
        EXPECT_EQ(k.kept()[0].filename(), recordingName(1));
        EXPECT_EQ(rig.notifications().size(), 1u);
        EXPECT_EQ(rig.current(), DictationState::idle());
    }
}

TEST(DictationCoordinator, atTheBoundOfWaitingDictationsAPressSaysSoInsteadOfRecording) {
    CoordinatorRig rig;
    // The texts checked below speak of 5, so they have to be changed together with this constant.
    const size_t bound = DictationCoordinator::maximumWaiting;
    std::vector<std::future<void>> onTheirWay;
    for (int n = 1; n <= static_cast<int>(bound); ++n) {
        rig.transcriber->gatesByFile[recordingName(n)] = std::make_shared<Gate>();
        onTheirWay.push_back(dictateAndGoOn(rig, n));
    }
    // Drops the starts of the dictations made so far. What is counted next belongs to the refused
    // press alone.
    rig.log->clear();
    rig.press();
    EXPECT_EQ(rig.log->count("audio.start"), 0u);
    EXPECT_EQ(rig.notifications(),
              std::vector<std::string>{"Murmurly|5 dictations are still on their way, so this press was not recorded. "
                                       "Speak again once the next one has arrived."});
    EXPECT_EQ(rig.events.back(), DictationEvent::notice("Still sending 5 dictations: wait a moment."));
    // The key that was refused is let go again. Nothing was recorded, so this release has nothing
    // to end and must not upset the turn of the next press.
    rig.release();
    rig.transcriber->gatesByFile[recordingName(1)]->open();
    // Waits without taking the result, because the loop at the end calls get() on every future and
    // that may be done only once for each.
    onTheirWay[0].wait();
    rig.press();
    EXPECT_EQ(rig.current().kind(), Kind::recording) << "room again once one has arrived";
    for (int n = 2; n <= static_cast<int>(bound); ++n) rig.transcriber->gatesByFile[recordingName(n)]->open();
    rig.advance(ms(500));
    rig.release();
    for (auto& f : onTheirWay) f.get();
    // The dictations that filled the bound plus the one made once there was room, so 6 texts. The
    // refused press left none.
    EXPECT_EQ(entriesStartingWith(rig, "insert:").size(), bound + 1);
}

TEST(DictationCoordinator, aRecordingIsWarnedOfThenEndedAtItsLengthBound) {
    struct Case {
        const char* name;
        bool locked;  // hands-free: the key is up
    };
    for (const Case& c : {Case{"a locked recording", true}, Case{"a held key", false}}) {
        SCOPED_TRACE(c.name);
        CoordinatorRig rig;
        // Warned of after 1 second and ended after 2. These run on real time, unlike the length of
        // a press, so this part of the test really takes about 2 seconds for each case. The
        // coordinator is made again afterwards so that it works with these bounds.
        rig.bounds = {std::chrono::seconds(1), std::chrono::seconds(2)};
        rig.madeWith.config.handsFreeProvider = [] { return true; };
        rig.remake(rig.safekeeping);
        if (c.locked) {
            lockByDoubleTap(rig);
        } else {
            rig.press();
        }
        // The manual clock stands still: the bound ends the recording however short it looks.
        while (rig.log->count("insert:hello world") == 0) std::this_thread::yield();
        // Exactly one warning and one ending. In the locked case the first tap made a short
        // recording too, and it must not bring a warning of its own.
        EXPECT_EQ(rig.notifications(),
                  (std::vector<std::string>{
                      "Murmurly|This recording has run for 1 second. It ends by itself at 2 seconds, the longest the "
                      "transcription server takes.",
                      "Murmurly|The recording reached 2 seconds, the longest the transcription server takes, and was "
                      "ended: what was said is being transcribed. Press the key again to go on."}));
        rig.release();  // the key let go after the end changes nothing
        EXPECT_EQ(rig.current(), DictationState::idle());
        EXPECT_FALSE(rig.audio->isRecording());
    }
    // A recording ended before its bound is never ended by it later.
    CoordinatorRig rig;
    // The dictation takes 500 ms on the manual clock but hardly any real time, so it ends before
    // these bounds are reached. The sleep of 200 ms then passes both of them, and a timer left
    // running would show itself by a notification.
    rig.bounds = {ms(50), ms(100)};
    rig.remake(rig.safekeeping);
    dictate(rig);
    std::this_thread::sleep_for(ms(200));
    EXPECT_TRUE(rig.notifications().empty());
}

TEST(DictationCoordinator, aRecordingCutShortIsSentWithANotice) {
    CoordinatorRig rig;
    // The recording still yields a file, so it is treated as a dictation and not as a failure: the
    // words up to the break are typed, and the notice tells why the rest is missing.
    rig.audio->cutShort = "The sound server stopped during the recording.";
    dictate(rig);
    EXPECT_EQ(rig.notifications(), std::vector<std::string>{"Murmurly|The sound server stopped during the recording. "
                                                            "What was recorded until then is being sent."});
    EXPECT_EQ(rig.log->count("insert:hello world"), 1u);
}

// A quit finishes the recording that runs and keeps it with those on their way; the next
// start offers them all.
TEST(DictationCoordinator, quittingKeepsTheRunningRecordingAndThoseOnTheirWay) {
    KeepingRig k;
    // Never opened: the first upload gets no answer for the rest of this test, and the shutdown
    // has to come back all the same.
    k.rig.transcriber->gate = std::make_shared<Gate>();
    auto first = dictateAndGoOn(k.rig, 1);
    k.rig.press();
    k.rig.advance(ms(500));
    // The key is still down here and no release ever comes. The shutdown itself has to stop the
    // recorder and move the file to the store, which makes 2 with the one whose upload is still
    // open.
    k.rig.coordinator->shutdown();
    EXPECT_FALSE(k.rig.audio->isRecording());
    EXPECT_TRUE(k.rig.dir.isEmpty());
    EXPECT_EQ(k.store->count(), 2u);
    EXPECT_TRUE(entriesStartingWith(k.rig, "insert:").empty());
    // A new coordinator on the same store plays the part of the next start. What was on its way
    // before is not on its way for the new one, so both recordings are offered for a retry.
    k.rig.remake({k.store, k.history, ms(1)});
    EXPECT_EQ(k.rig.coordinator->keptAwaitingRetry().size(), 2u);

    // A press too short to hold speech is not kept.
    KeepingRig tap;
    tap.rig.press();
    tap.rig.advance(ms(100));
    tap.rig.coordinator->shutdown();
    EXPECT_EQ(tap.store->count(), 0u);
    EXPECT_TRUE(tap.rig.dir.isEmpty());
}

TEST(DictationCoordinator, theKeptSentenceSurvivesTheCutOfAHugeReply) {
    KeepingRig k;
    // A 503 is sent twice, so the same failure is given for both tries. With a single one the
    // second try would succeed and nothing would be kept.
    const auto huge = std::make_exception_ptr(Failure<OpenAITranscriptionError>(
        OpenAITranscriptionError{OpenAITranscriptionError::Kind::httpError, 503, std::string(900'000, 'x')}));
    k.rig.transcriber->outcomesInTurn = {huge, huge};
    dictate(k.rig);
    const auto notes = k.rig.notifications();
    ASSERT_EQ(notes.size(), 1u);
    // The cut falls on the server's text, before the sentence about the kept recording is added.
    // Cut the other way round, the user would never read how to get the words back.
    EXPECT_TRUE(notes[0].ends_with(std::string("\u2026") + keptText)) << notes[0].substr(notes[0].size() - 200);
    // A loose bound in bytes: about 500 for the shortened text, and the rest for the title and the
    // kept sentence.
    EXPECT_LT(notes[0].size(), 700u);
    EXPECT_EQ(k.store->count(), 1u);
}

TEST(DictationCoordinator, aKeptRecordingIsSentAgainAndDeliveredWhereTheFocusIsNow) {
    using Outcome = DictationCoordinator::RetryOutcome;
    struct Case {
        const char* name;
        std::exception_ptr again;  // null: the server answers this time
        bool fieldFocused;
        Outcome outcome;
        size_t keptAfter;
        std::string errorShown;  // empty: none
    };
    // An empty transcript is treated differently here than on the first upload: there the
    // recording is kept, but after a retry it is deleted, as the server has heard nothing twice. A
    // refused key and a server error keep it, and their text says "still kept" to tell the user
    // that nothing was lost by trying.
    const std::vector<Case> cases = {
        {"the server answers: typed, and the file is gone", nullptr, true, Outcome::sent, 0, ""},
        {"the server answers, no field: copied with the notice, and the file is gone", nullptr, false, Outcome::sent, 0,
         ""},
        {"the server fails again: still kept", serverFailure(502), true, Outcome::failed, 1,
         "Transcription error: OpenAI transcription failed (502): busy The recording is still kept: choose "
         "\"Retry\" in Murmurly's menu, or run \"murmurly retry\"."},
        {"the key is refused now: the user can fix it, still kept", keyRefused(), true, Outcome::failed, 1,
         "Transcription error: OPENAI_API_KEY is not configured. The recording is still kept: choose "
         "\"Retry\" in Murmurly's menu, or run \"murmurly retry\"."},
        {"no speech heard: sending again cannot succeed, the file goes and the user is told",
         transcriptionFailure({OpenAITranscriptionError::Kind::emptyTranscript}), true, Outcome::failed, 0,
         "Transcription error: OpenAI returned an empty transcript. The recording was deleted: sending it again "
         "cannot succeed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeepingRig k;
        // The two 503s use up the upload and its automatic second try, which is what gets the
        // recording kept. The third outcome is left for the retry by hand.
        k.rig.transcriber->outcomesInTurn = {serverFailure(503), serverFailure(503), c.again};
        dictate(k.rig);
        ASSERT_EQ(k.store->count(), 1u);
        // Lets the display of the first error end and the state return to idle, so that its
        // entries cannot land in the log after it has been cleared.
        k.rig.waitForStates(4);
        // Drops the first dictation's uploads and its error, so the counts and notifications below
        // come from the retry alone.
        k.rig.log->clear();
        k.rig.delivery->editable = c.fieldFocused;
        k.rig.transcriber->text = "said again";

        EXPECT_EQ(k.retry(), c.outcome);
        const auto log = k.rig.log->entries();
        EXPECT_EQ(k.rig.log->count("transcribe:murmurly-test-1.m4a"), 1u) << "a retry by hand is tried once";
        EXPECT_EQ(k.rig.log->count("audio.start"), 0u);
        EXPECT_EQ(k.store->count(), c.keptAfter);
        if (c.errorShown.empty()) {
            // Asked where the focus is now, not where it was when the recording was made.
            EXPECT_EQ(k.rig.log->count("anticipate"), 0u);
            EXPECT_EQ(k.rig.log->count("focus"), 1u);
            EXPECT_EQ(k.rig.log->count("insert:said again"), c.fieldFocused ? 1u : 0u);
            EXPECT_EQ(k.rig.log->count("clipboard:said again"), c.fieldFocused ? 0u : 1u);
            ASSERT_TRUE(k.history->latest());
            EXPECT_EQ(k.history->latest()->text, "said again");
        } else {
            EXPECT_EQ(k.rig.notifications(), std::vector<std::string>{"Murmurly Error|" + c.errorShown});
        }
        EXPECT_EQ(k.rig.current(), DictationState::idle());
    }
}

TEST(DictationCoordinator, aRetrySendsEveryKeptRecordingOldestFirstAndNeedsSomethingKept) {
    using Outcome = DictationCoordinator::RetryOutcome;
    KeepingRig k;
    EXPECT_EQ(k.retry(), Outcome::nothingKept);
    EXPECT_TRUE(k.rig.stateKinds().empty());

    // Unlike a list of outcomes, this failure stays until it is reset, so it meets both
    // dictations. A 401 is sent once each, and two recordings are kept.
    k.rig.transcriber->failure = OpenAITranscriptionError{OpenAITranscriptionError::Kind::httpError, 401, "no"};
    dictate(k.rig);
    dictate(k.rig);
    ASSERT_EQ(k.store->count(), 2u);
    // The first kept is the older by its file's time.
    std::filesystem::last_write_time(k.folder / "murmurly-test-1.m4a",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
    k.rig.transcriber->failure.reset();
    k.rig.transcriber->textsByFile = {{"murmurly-test-1.m4a", "first"}, {"murmurly-test-2.m4a", "second"}};
    k.rig.log->clear();
    // One call sends both recordings, and the older one is typed first. The result covers the
    // whole run, not just one file.
    EXPECT_EQ(k.retry(), Outcome::sent);
    std::vector<std::string> typed;
    for (const auto& e : k.rig.log->entries())
        if (e.starts_with("insert:")) typed.push_back(e);
    EXPECT_EQ(typed, (std::vector<std::string>{"insert:first", "insert:second"}));
    EXPECT_EQ(k.store->count(), 0u);
}

TEST(DictationCoordinator, everyTranscriptReceivedIsInTheHistoryEvenWhenTypingFailed) {
    KeepingRig k;
    k.rig.transcriber->text = "first";
    dictate(k.rig);
    k.rig.transcriber->text = "second";
    k.rig.delivery->failWith(TextInsertionServiceError::Kind::deliveryNotConfirmed, true);
    dictate(k.rig);
    const auto entries = k.history->entries();
    ASSERT_EQ(entries.size(), 2u);
    // The newest entry comes first. The second text is in the list although its typing failed, so
    // the history is filled from the transcript received and does not depend on the delivery.
    EXPECT_EQ(entries[0].text, "second");
    EXPECT_EQ(entries[1].text, "first");
}

// The delivery's outcome alone decides what the user is told, and the words always end up
// somewhere they are told of: in the field, sent where nothing confirms it, or on the
// clipboard (with the notice, or with the error of a delivery that failed). The recording
// then goes (a retry would only deliver it twice; the history keeps the text too), the
// clipboard is written once and its sentence told once.
TEST(DictationCoordinator, theDeliveryOutcomeDecidesWhatTheUserIsTold) {
    using ErrorKind = TextInsertionServiceError::Kind;
    struct Case {
        const char* name;
        bool fieldFocused;
        std::string notice;  // the plan's, where no path takes the text
        // Used only where a field has the focus. Without one nothing is inserted, so those cases
        // leave it at its default.
        DeliveryOutcome delivered;
        bool failed;
        std::string shown;  // the one notification, "" for none
    };
    const std::vector<Case> cases = {
        {"confirmed in the field", true, "", DeliveryOutcome::confirmed(), false, ""},
        {"sent where nothing can confirm it", true, "", DeliveryOutcome::sentUnconfirmed(), false, ""},
        {"no field: copied with the notice", false, "", {}, false,
         "Murmurly|No editable field focused. Transcript copied to clipboard."},
        {"a field nothing reaches: copied, the notice says why", false, "Keyboard access was refused.", {}, false,
         "Murmurly|Keyboard access was refused. Transcript copied to clipboard."},
        {"nothing arrived", true, "", DeliveryOutcome::failed(ErrorKind::notDelivered, false), true,
         "Murmurly Error|Insertion error: The focused field did not take the text. Transcript copied to clipboard."},
        {"part of it may have arrived", true, "", DeliveryOutcome::failed(ErrorKind::deliveryNotConfirmed, true),
         true,
         "Murmurly Error|Insertion error: The text may not have arrived complete in the focused field. Transcript "
         "copied to clipboard."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeepingRig k;
        k.rig.delivery->editable = c.fieldFocused;
        k.rig.delivery->notice = c.notice;
        k.rig.delivery->outcome = c.delivered;
        dictate(k.rig);
        // A successful dictation passes recording, transcribing, inserting and idle, which makes
        // 4. A failed delivery shows its error between inserting and idle, which makes 5.
        k.rig.waitForStates(c.failed ? 5 : 4);
        EXPECT_EQ(k.rig.current(), DictationState::idle());
        EXPECT_EQ(k.rig.log->count("insert:hello world"), c.fieldFocused ? 1u : 0u);
        EXPECT_EQ(k.store->count(), 0u);
        EXPECT_TRUE(k.rig.dir.isEmpty()) << "nothing left in the temporary folder";
        // A case that shows something is also a case that copies. A text sent where nothing can
        // confirm it is not copied and not mentioned, just like a confirmed one.
        const bool copied = !c.shown.empty();
        EXPECT_EQ(k.rig.log->count("clipboard:hello world"), copied ? 1u : 0u);
        EXPECT_EQ(k.rig.notifications(), copied ? std::vector<std::string>{c.shown} : std::vector<std::string>{});
    }
}

// A retry whose text cannot be typed puts it on the clipboard with the error, and the kept
// recording goes: sent once more it would arrive twice.
TEST(DictationCoordinator, aRetryWhoseDeliveryFailsLeavesTheTextOnTheClipboard) {
    using Outcome = DictationCoordinator::RetryOutcome;
    KeepingRig k;
    k.rig.transcriber->outcomesInTurn = {serverFailure(503), serverFailure(503)};
    dictate(k.rig);
    ASSERT_EQ(k.store->count(), 1u);
    k.rig.waitForStates(4);
    k.rig.log->clear();
    // Set only after the recording has been kept, so that it meets the retry and not the first
    // dictation, which never got as far as typing.
    k.rig.delivery->failWith(TextInsertionServiceError::Kind::notDelivered);
    // Failed, though the server did answer: the outcome tells whether the text arrived in the
    // field. Whether the file is kept is a separate matter, decided by whether a transcript was
    // received.
    EXPECT_EQ(k.retry(), Outcome::failed);
    EXPECT_EQ(k.store->count(), 0u);
    EXPECT_EQ(k.rig.log->count("clipboard:hello world"), 1u);
    EXPECT_EQ(k.rig.notifications(),
              std::vector<std::string>{"Murmurly Error|Insertion error: The focused field did not take the text. "
                                       "Transcript copied to clipboard."});
}

// A transcript is the server's text: on the clipboard and in the history (which the menu
// copies and "murmurly last" prints) no control or escape character survives; a line break
// stays one.
TEST(DictationCoordinator, theClipboardAndTheHistoryGetNoControlCharacters) {
    // ESC ] 52 (set the clipboard) ended by BEL, a backspace, a C1 CSI, a line break.
    const std::string hostile = "ls\x1b]52;c;ZXZpbA==\x07 x\b\xC2\x9B" "2J\r\nrm -rf ~\x1b[0m";
    // Only the control characters go; the printable rest of each sequence stays, such as "]52;c;"
    // or "[0m". The two bytes C2 9B are one control character in UTF-8 and go together, and CR LF
    // becomes a single line feed. The literal above is split after \x9B because a hex escape takes
    // every hex digit that follows, and the 2 of "2J" would become part of it.
    const std::string safe = "ls]52;c;ZXZpbA== x2J\nrm -rf ~[0m";
    struct Case {
        const char* name;
        bool fieldFocused;
        DeliveryOutcome delivered;
    };
    const Case cases[] = {
        {"no field: the fallback", false, {}},
        {"the typing failed", true, DeliveryOutcome::failed(TextInsertionServiceError::Kind::notDelivered, false)},
        {"typed", true, DeliveryOutcome::confirmed()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeepingRig k;
        k.rig.transcriber->text = hostile;
        k.rig.delivery->editable = c.fieldFocused;
        k.rig.delivery->outcome = c.delivered;
        dictate(k.rig);
        // The field's own form is the delivery's to make; it gets the text as received.
        EXPECT_EQ(k.rig.log->count("insert:" + hostile), c.fieldFocused ? 1u : 0u);
        // Both conditions are needed: the outcome of a case without a field is never used, so it
        // says nothing about whether the text was typed. Copied is everything except a text
        // delivered into a focused field.
        EXPECT_EQ(k.rig.log->count("clipboard:" + safe), c.delivered.delivered() && c.fieldFocused ? 0u : 1u);
        for (const auto& entry : k.rig.log->entries()) {
            if (entry.rfind("clipboard:", 0) == 0) {
                EXPECT_EQ(entry, "clipboard:" + safe);
            }
        }
        ASSERT_TRUE(k.history->latest());
        EXPECT_EQ(k.history->latest()->text, safe);
    }
}

TEST(DictationCoordinator, aDoubleTapLocksTheRecordingOnAndTheNextTapEndsIt) {
    // Each step: a press or a release, after the given time has passed.
    struct Step {
        char edge;  // 'p' press, 'r' release
        int afterMs;
    };
    struct Case {
        const char* name;
        bool handsFree;
        std::vector<Step> steps;
        bool locks;
        size_t transcriptions;
    };
    // Presses count as a double tap up to and including 400 ms from one to the next: 100 + 300
    // locks, 100 + 400 does not. Both also have to be taps, so a second press held for 2000 ms is
    // an ordinary dictation and is sent at its release. In the first case the press at 5350 ms
    // ends the locked recording and gives the one upload. With presses exactly 400 ms apart the
    // recording is locked but never ended, hence no upload.
    const std::vector<Case> cases = {
        {"two short taps, presses 250 ms apart, then a tap 5 s later", true,
         {{'p', 0}, {'r', 100}, {'p', 150}, {'r', 100}, {'p', 5000}, {'r', 100}}, true, 1},
        {"the same taps with hands-free off", false,
         {{'p', 0}, {'r', 100}, {'p', 150}, {'r', 100}, {'p', 5000}, {'r', 100}}, false, 0},
        {"presses 500 ms apart", true, {{'p', 0}, {'r', 100}, {'p', 400}, {'r', 100}}, false, 0},
        {"presses exactly 400 ms apart", true, {{'p', 0}, {'r', 100}, {'p', 300}, {'r', 100}}, true, 0},
        {"a tap, then a held key", true, {{'p', 0}, {'r', 100}, {'p', 150}, {'r', 2000}}, false, 1},
        {"a held key, then a tap", true, {{'p', 0}, {'r', 2000}, {'p', 150}, {'r', 100}}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorRig rig;
        rig.madeWith.config.handsFreeProvider = [on = c.handsFree] { return on; };
        rig.remake(rig.safekeeping);
        for (const Step& step : c.steps) {
            // The time passes before the edge, so the step after a press gives how long the key
            // was held, and the step after a release gives how long it was up.
            rig.advance(ms(step.afterMs));
            if (step.edge == 'p') rig.press();
            else rig.release();
        }
        std::vector<DictationEvent> events;
        {
            // The events are copied under the rig's lock, since the coordinator may add to them
            // from its own thread, and compared after the lock is gone.
            std::lock_guard g(rig.m);
            events = rig.events;
        }
        EXPECT_EQ(std::count(events.begin(), events.end(), DictationEvent::recordingLocked()), c.locks ? 1 : 0);
        const auto log = rig.log->entries();
        // Counted by prefix and not by a full name, because which recording is the one sent
        // differs from case to case: it can be the first or the second.
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& e) { return e.starts_with("transcribe:"); }),
                  static_cast<long>(c.transcriptions));
    }
}

TEST(DictationCoordinator, aLockedRecordingRunsPastItsReleaseUntilTheNextPress) {
    CoordinatorRig rig;
    rig.madeWith.config.handsFreeProvider = [] { return true; };
    rig.remake(rig.safekeeping);
    lockByDoubleTap(rig);
    EXPECT_EQ(rig.current().kind(), Kind::recording) << "locked on";
    // Two recordings were started, one for each tap. The first was stopped and thrown away as too
    // short; the second is the one that goes on.
    EXPECT_EQ(rig.log->count("audio.stop"), 1u) << "only the first tap's recording was stopped";
    rig.advance(ms(8000));
    rig.release();  // a stray release changes nothing
    EXPECT_EQ(rig.current().kind(), Kind::recording);
    // The length is counted from the second tap's press, more than 8 seconds ago, so the recording
    // is far above the minimum and is sent.
    rig.press();  // ends it: stopped, transcribed and typed at the press
    EXPECT_EQ(rig.log->count("audio.stop"), 2u);
    EXPECT_EQ(rig.log->count("insert:hello world"), 1u);
    EXPECT_EQ(rig.current(), DictationState::idle());
    // The next press comes 200 ms after the one that ended the recording, well within the 400 ms
    // of a double tap. It is then held for 1000 ms, so it must be typed at its release like any
    // dictation.
    rig.advance(ms(100));
    rig.release();
    rig.advance(ms(100));
    rig.press();  // a new dictation, held as usual
    rig.advance(ms(1000));
    rig.release();
    EXPECT_EQ(rig.log->count("insert:hello world"), 2u);
}

TEST(DictationCoordinator, aTapFoldedIntoOneEdgeStillEndsALockedRecording) {
    CoordinatorRig rig;
    rig.madeWith.config.handsFreeProvider = [] { return true; };
    rig.remake(rig.safekeeping);
    const auto edge = [&](FnKeyEvent e) {
        std::promise<void> done;
        // Waits only if the edge queued a job. The callback of a folded edge never runs, so
        // waiting for it would hang. The promise is local, and the wait keeps it alive until the
        // callback has used it.
        if (rig.coordinator->submitFnEvent(e, [&] { done.set_value(); })) done.get_future().wait();
    };
    edge(FnKeyEvent::pressed);
    rig.advance(ms(100));
    edge(FnKeyEvent::released);
    rig.advance(ms(150));
    edge(FnKeyEvent::pressed);
    rig.advance(ms(100));
    edge(FnKeyEvent::released);
    ASSERT_EQ(rig.current().kind(), Kind::recording);
    rig.advance(ms(3000));
    // A whole tap while the executor is held: only its release is left when the job runs.
    auto gate = std::make_shared<std::promise<void>>();
    asio::post(rig.coordinator->executor(), [f = gate->get_future().share()] { f.wait(); });
    std::promise<void> done;
    // The press queues the job and the release below folds into it, so the job finds the key up,
    // just as it was before the tap. While idle such a tap starts nothing; with a locked recording
    // it must still count as the press that ends it, or the user's tap would be lost and the
    // recording would run on.
    ASSERT_TRUE(rig.coordinator->submitFnEvent(FnKeyEvent::pressed, [&] { done.set_value(); }));
    EXPECT_FALSE(rig.coordinator->submitFnEvent(FnKeyEvent::released));
    gate->set_value();
    done.get_future().wait();
    EXPECT_EQ(rig.log->count("insert:hello world"), 1u);
    EXPECT_EQ(rig.current(), DictationState::idle());
}

TEST(DictationErrorDescriptions, matchTheirFixedTexts) {
    EXPECT_EQ(DictationError::permissionDenied("x").description(), "Permission denied: x");
    EXPECT_EQ(DictationError::audioFailure("x").description(), "Audio error: x");
    EXPECT_EQ(DictationError::apiFailure("x").description(), "Transcription error: x");
    EXPECT_EQ(DictationError::insertionFailure("x").description(), "Insertion error: x");
    // The one text here without a prefix or a detail. It is what the error state shows for a
    // missing key; the notification for the same failure has a wording of its own.
    EXPECT_EQ(DictationError::missingAPIKey().description(), "OPENAI_API_KEY is missing.");
    EXPECT_EQ(DictationError::recordingFileFailure("x").description(), "Recording file error: x");
}

}  // namespace
}  // namespace murmurly::testing
