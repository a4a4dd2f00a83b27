// Dictations sent in parts cut at pauses while the key is held: the fake capture runs the
// real segmenter over synthetic sound, the fake engine answers each part's file.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <filesystem>
#include <thread>

#include "core/dictation_coordinator.h"
#include "core/failed_recording_store.h"
#include "core/segment_text.h"
#include "core/transcript_history.h"
#include "support/coordinator_rig.h"

namespace murmurly::testing {
namespace {

using ms = std::chrono::milliseconds;
using Kind = DictationState::Kind;

AppConfig segmentedConfig(SegmentMode mode) {
    AppConfig config;
    config.keyProvider = [] { return std::string("sk-test"); };
    config.segmentModeProvider = [mode] { return mode; };
    return config;
}

std::string part(int recording, int index) {
    return "murmurly-test-" + std::to_string(recording) + "-part" + std::to_string(index) + ".m4a";
}

// Until the log holds entry n times (or 5 s went by).
bool waitFor(CallLog& log, const std::string& entry, std::size_t n = 1) {
    for (int i = 0; i < 500; ++i) {
        if (log.count(entry) >= n) return true;
        std::this_thread::sleep_for(ms(10));
    }
    return false;
}

std::vector<std::string> transcriptions(CallLog& log) {
    std::vector<std::string> out;
    for (const std::string& e : log.entries())
        if (e.starts_with("transcribe:")) out.push_back(e.substr(11));
    return out;
}

std::vector<std::string> partFilesLeft(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().find("-part") != std::string::npos) out.push_back(e.path().filename());
    return out;
}

struct SegmentRig {
    explicit SegmentRig(SegmentMode mode = SegmentMode::automatic) : rig(segmentedConfig(mode), ms(20)) {
        rig.remake({store, history, ms(1)});
    }
    // Sound (> 0) and pauses (< 0), in seconds, spoken while the key is held.
    void hold(const std::vector<double>& pattern) {
        rig.press();
        double held = 0;
        for (double s : pattern) {
            if (s > 0) rig.audio->speak(s);
            else rig.audio->pause(-s);
            held += std::abs(s);
        }
        rig.advance(ms(static_cast<long>(held * 1000)));
    }
    std::vector<std::filesystem::path> kept() const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path());
        return out;
    }

    TempDir home;
    std::filesystem::path folder = home.path() / "kept";
    std::shared_ptr<FailedRecordingStore> store = std::make_shared<FailedRecordingStore>(folder);
    std::shared_ptr<TranscriptHistory> history = std::make_shared<TranscriptHistory>();
    CoordinatorRig rig;
};

// Where the parts are cut, what each request carries and what is typed: cuts fall only in
// pauses long enough after enough speech (or, in speech without any, by its bound), every
// part goes out while the key is held except the last, each with the text before it, and
// the joined text is typed once.
TEST(SegmentedDictation, partsAreCutOnlyAtPausesAndSentInOrderWithTheTextBefore) {
    struct Case {
        const char* name;
        std::vector<double> pattern;  // sound > 0, pause < 0 (seconds)
        std::vector<std::string> texts;  // what the engine answers for each part, in order
        std::string typed;
    };
    const std::vector<Case> cases = {
        {"short dictation: one part", {2.0}, {"Hello there."}, "Hello there."},
        {"a pause after too little speech is no cut", {3.0, -0.8, 1.5}, {"Three seconds, then more."},
         "Three seconds, then more."},
        {"gaps between words are no pause", {1.0, -0.2, 1.0, -0.25, 1.0, -0.2, 1.0, -0.3, 1.0, -0.2, 2.0},
         {"One long sentence without a pause."}, "One long sentence without a pause."},
        {"a pause after enough speech cuts", {6.0, -0.8, 3.0}, {"First sentence.", "Second one."},
         "First sentence. Second one."},
        {"two pauses, a sentence running across the second cut",
         {6.0, -0.8, 5.5, -0.6, 2.0},
         {"We went out", "to the park, and", "then home."},
         "We went out to the park, and then home."},
        {"a part starting with punctuation joins without a space", {6.0, -0.8, 2.0}, {"It was late", ", very late."},
         "It was late, very late."},
        {"a part repeating the text before it goes once", {6.0, -0.8, 2.0},
         {"then we all went to the station", "we all went to the station and took the train"},
         "then we all went to the station and took the train"},
        {"speech that never pauses is cut by its bound", {28.0}, {"Twenty-five seconds", "and three more."},
         "Twenty-five seconds and three more."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentRig s;
        for (std::size_t i = 0; i < c.texts.size(); ++i) s.rig.transcriber->textsByFile[part(1, int(i))] = c.texts[i];
        s.hold(c.pattern);
        const std::vector<double> cuts = s.rig.audio->cuts();
        ASSERT_EQ(cuts.size() + 1, c.texts.size());
        // Every cut lies in a pause of the pattern, or past the bound in speech without one.
        for (double cut : cuts) {
            double at = 0;
            bool inPause = false;
            for (double seg : c.pattern) {
                if (seg < 0 && cut >= at && cut <= at - seg) inPause = true;
                at += std::abs(seg);
            }
            const bool pauseless = std::none_of(c.pattern.begin(), c.pattern.end(), [](double v) { return v < 0; });
            EXPECT_TRUE(inPause || (pauseless && cut <= 25.05)) << "cut at " << cut;
        }
        // The parts before the last are sent while the key is still held.
        for (std::size_t i = 0; i + 1 < c.texts.size(); ++i) EXPECT_TRUE(waitFor(*s.rig.log, "transcribe:" + part(1, int(i))));
        EXPECT_EQ(s.rig.log->count("audio.stop"), 0u);
        s.rig.release();
        ASSERT_TRUE(waitFor(*s.rig.log, "state:idle"));

        std::vector<std::string> expectedFiles, expectedBefore;
        std::string before;
        for (std::size_t i = 0; i < c.texts.size(); ++i) {
            expectedFiles.push_back(part(1, int(i)));
            expectedBefore.push_back(before);
            before = joinSegmentTexts(before, c.texts[i]);
        }
        EXPECT_EQ(transcriptions(*s.rig.log), expectedFiles) << "each part once, in order; never the whole file";
        EXPECT_EQ(s.rig.transcriber->textsBeforeCalls(), expectedBefore);
        EXPECT_EQ(s.rig.log->count("insert:" + c.typed), 1u) << ::testing::PrintToString(s.rig.log->entries());
        const auto received = s.history->entries();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].text, c.typed);
        EXPECT_TRUE(partFilesLeft(s.rig.dir.path()).empty());
        EXPECT_TRUE(s.kept().empty()) << "delivered: the recording goes";
    }
}

// The pill hears the words of each part as they come, the joined text so far.
TEST(SegmentedDictation, theTextSoFarIsToldAsEachPartArrives) {
    SegmentRig s;
    s.rig.transcriber->textsByFile[part(1, 0)] = "First sentence.";
    s.rig.transcriber->textsByFile[part(1, 1)] = "Second one.";
    s.hold({6.0, -0.8, 3.0});
    ASSERT_TRUE(waitFor(*s.rig.log, "event:First sentence."));
    s.rig.release();
    ASSERT_TRUE(waitFor(*s.rig.log, "event:First sentence. Second one."));
}

// segments=off, or a capture that cuts nothing: one request with the whole file at release.
TEST(SegmentedDictation, offSendsTheWholeFileOnceAtTheRelease) {
    SegmentRig s(SegmentMode::off);
    s.hold({6.0, -0.8, 6.0, -0.8, 3.0});
    EXPECT_TRUE(s.rig.audio->cuts().empty());
    s.rig.release();
    ASSERT_TRUE(waitFor(*s.rig.log, "state:idle"));
    EXPECT_EQ(transcriptions(*s.rig.log), std::vector<std::string>{"murmurly-test-1.m4a"});
    EXPECT_EQ(s.rig.transcriber->textsBeforeCalls(), std::vector<std::string>{""});
    EXPECT_EQ(s.rig.log->count("insert:hello world"), 1u);
}

// A part that fails is tried again as a dictation is; where it fails again the dictation
// fails, its whole recording kept, the later parts never sent; the retry sends the whole
// file once (the parts' texts of the failed attempt were never delivered).
TEST(SegmentedDictation, aFailingPartIsTriedAgainAndElseTheWholeRecordingIsKeptForTheRetry) {
    const auto busy = [] {
        return std::make_exception_ptr(Failure<OpenAITranscriptionError>(
            OpenAITranscriptionError{OpenAITranscriptionError::Kind::httpError, 503, "busy"}));
    };
    struct Case {
        const char* name;
        std::vector<std::exception_ptr> outcomes;  // in turn for the calls without a text of their own
        std::vector<std::string> requests;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"the second part fails once", {busy(), nullptr}, {part(1, 0), part(1, 1), part(1, 1), part(1, 2)}, true},
        {"the second part fails twice", {busy(), busy()}, {part(1, 0), part(1, 1), part(1, 1)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentRig s;
        s.rig.transcriber->textsByFile[part(1, 0)] = "One.";
        s.rig.transcriber->textsByFile[part(1, 2)] = "Three.";
        s.rig.transcriber->text = "Two.";
        s.rig.transcriber->outcomesInTurn.assign(c.outcomes.begin(), c.outcomes.end());
        s.hold({6.0, -0.8, 6.0, -0.8, 2.0});
        s.rig.release();
        ASSERT_TRUE(waitFor(*s.rig.log, "state:idle"));
        EXPECT_EQ(transcriptions(*s.rig.log), c.requests);
        EXPECT_TRUE(partFilesLeft(s.rig.dir.path()).empty());
        if (c.delivered) {
            EXPECT_EQ(s.rig.log->count("insert:One. Two. Three."), 1u);
            EXPECT_EQ(s.rig.transcriber->textsBeforeCalls().back(), "One. Two.");
            EXPECT_TRUE(s.kept().empty());
            continue;
        }
        EXPECT_EQ(s.rig.log->count("state:inserting"), 0u) << "nothing of it is typed";
        ASSERT_EQ(s.kept().size(), 1u);
        EXPECT_EQ(s.kept()[0].filename(), "murmurly-test-1.m4a");

        s.rig.transcriber->text = "One. Two. Three.";
        std::promise<DictationCoordinator::RetryOutcome> p;
        asio::co_spawn(s.rig.coordinator->executor(), s.rig.coordinator->retryKeptRecording(),
                       [&p](std::exception_ptr, DictationCoordinator::RetryOutcome o) { p.set_value(o); });
        EXPECT_EQ(p.get_future().get(), DictationCoordinator::RetryOutcome::sent);
        EXPECT_EQ(transcriptions(*s.rig.log).back(), "murmurly-test-1.m4a");
        EXPECT_EQ(s.rig.log->count("insert:One. Two. Three."), 1u);
        EXPECT_TRUE(s.kept().empty());
    }
}

// Where the parts cannot make the whole text, the whole file's text is typed instead of
// theirs, never both: a part that could not be written, or a part the engine heard nothing in.
TEST(SegmentedDictation, partsThatCannotMakeTheWholeTextGiveWayToTheWholeFile) {
    SegmentRig s;
    s.rig.audio->partErrorAt = 1;
    s.rig.transcriber->textsByFile[part(1, 0)] = "One.";
    s.rig.transcriber->textsByFile["murmurly-test-1.m4a"] = "One. Two. Three.";
    s.hold({6.0, -0.8, 6.0, -0.8, 2.0});
    s.rig.release();
    ASSERT_TRUE(waitFor(*s.rig.log, "state:idle"));
    EXPECT_EQ(transcriptions(*s.rig.log), (std::vector<std::string>{part(1, 0), "murmurly-test-1.m4a"}));
    EXPECT_EQ(s.rig.log->count("insert:One. Two. Three."), 1u);
    EXPECT_TRUE(partFilesLeft(s.rig.dir.path()).empty());
}

// A last part of silence alone is not sent; a part the engine hears nothing in adds nothing.
TEST(SegmentedDictation, silenceAddsNothingAndNoWordsAtAllFailsAsForOneFile) {
    SegmentRig s;
    s.rig.transcriber->textsByFile[part(1, 0)] = "Only this.";
    s.hold({6.0, -3.0});
    s.rig.release();
    ASSERT_TRUE(waitFor(*s.rig.log, "state:idle"));
    EXPECT_EQ(transcriptions(*s.rig.log), std::vector<std::string>{part(1, 0)});
    EXPECT_EQ(s.rig.log->count("insert:Only this."), 1u);
    EXPECT_TRUE(partFilesLeft(s.rig.dir.path()).empty());

    SegmentRig empty;
    empty.rig.transcriber->failure = OpenAITranscriptionError{OpenAITranscriptionError::Kind::emptyTranscript};
    empty.hold({6.0, -0.8, 3.0});
    empty.rig.release();
    const auto states = empty.rig.waitForStates(4);
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[2].kind(), Kind::error);
    EXPECT_TRUE(states[2].message().starts_with("Transcription error: OpenAI returned an empty transcript."))
        << states[2].message();
    EXPECT_EQ(transcriptions(*empty.rig.log).size(), 2u) << "each part once, no whole file";
}

// The queue still delivers in the order spoken: the next dictation, recorded while the
// first one's last part is still with the engine, waits for it.
TEST(SegmentedDictation, dictationsInPartsArriveInTheOrderSpoken) {
    SegmentRig s;
    auto gate = std::make_shared<Gate>();
    s.rig.transcriber->gatesByFile[part(1, 1)] = gate;
    s.rig.transcriber->textsByFile[part(1, 0)] = "First one,";
    s.rig.transcriber->textsByFile[part(1, 1)] = "still first.";
    s.rig.transcriber->textsByFile[part(2, 0)] = "Second.";
    s.hold({6.0, -0.8, 2.0});
    auto firstDone = s.rig.start(s.rig.coordinator->handleFnReleased());
    ASSERT_TRUE(waitFor(*s.rig.log, "transcribe:" + part(1, 1)));
    s.hold({2.0});
    auto secondDone = s.rig.start(s.rig.coordinator->handleFnReleased());
    ASSERT_TRUE(waitFor(*s.rig.log, "transcribe:" + part(2, 0)));
    EXPECT_EQ(s.rig.log->count("insert:Second."), 0u);
    gate->open();
    firstDone.get();
    secondDone.get();
    const auto log = s.rig.log->entries();
    const auto first = std::find(log.begin(), log.end(), "insert:First one, still first.");
    const auto second = std::find(log.begin(), log.end(), "insert:Second.");
    EXPECT_TRUE(first < second);
}

// A press too short to count sends nothing, and leaves no part behind.
TEST(SegmentedDictation, aTooShortPressSendsNoPart) {
    SegmentRig s;
    s.rig.press();
    s.rig.audio->speak(0.1);
    s.rig.advance(ms(100));
    s.rig.release();
    // Whatever the executor still had to do is done once it answers.
    (void)s.rig.current();
    (void)s.rig.current();
    EXPECT_TRUE(transcriptions(*s.rig.log).empty());
    EXPECT_TRUE(partFilesLeft(s.rig.dir.path()).empty());
}

}  // namespace
}  // namespace murmurly::testing
