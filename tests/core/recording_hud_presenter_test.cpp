// What the pill shows through a dictation, against a fake pill and capture on a manual
// main queue with virtual time.
#include "core/recording_hud_presenter.h"

#include <gtest/gtest.h>

#include "core/recording_hud_model.h"
#include "support/controller_fakes.h"
#include "support/fake_services.h"
#include "support/manual_main_queue.h"
#include "support/temp_dir.h"

namespace murmurly::testing {
namespace {

using namespace std::chrono_literals;
using Kind = DictationState::Kind;
using Entries = std::vector<std::string>;
using Bands = std::vector<float>;

const std::string kNotice = "No cursor found. Copied to clipboard.";

// Drives the presenter by hand. Members are built in the order declared, so the log and the
// directory must stand before the fakes that take them, and the presenter comes after the hud,
// audio and queue it is given.
struct PresenterRig {
    // Reports the dictation's move to the next state and runs what it posted.
    void enter(Kind next) {
        // The presenter is told both the old and the new state. The rig remembers the last one
        // reported, so a test names only the next and the chain of moves stays consistent.
        presenter->stateChanged(state, next);
        state = next;
        queue->drain();
    }
    // Posted work runs here before the test looks at the pill. Time does not move, so the two
    // seconds of the message are still ahead when this returns.
    void message(const std::string& text) {
        presenter->showMessage(text);
        queue->drain();
    }

    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    TempDir dir;
    std::shared_ptr<FakeHUD> hud = std::make_shared<FakeHUD>(log);
    std::shared_ptr<FakeAudioCapture> audio = std::make_shared<FakeAudioCapture>(log, dir.path());
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<RecordingHUDPresenter> presenter = RecordingHUDPresenter::create(hud, audio, queue);
    Kind state = Kind::idle;
};

// The pill's calls on entering recording; the poll's first round shows as hud.level.
const Entries kRecordingPill = {"hud.mode:recording", "hud.bands", "hud.show", "hud.level"};

// ---- the transition table

enum class Column { recording, transcribing, other };

// Idle, inserting and error fall into one column because the pill treats them alike; nine rows
// then cover the 25 pairs of states.
Column columnOf(Kind kind) {
    if (kind == Kind::recording) return Column::recording;
    if (kind == Kind::transcribing) return Column::transcribing;
    return Column::other;
}

TEST(RecordingHUDPresenter, StateTransitionTable) {
    struct Row {
        Column from;
        Column to;
        Entries effects;
        bool pollAfter;
    };
    // Moves within a column touch nothing, so a pill already on show is not set up again. Leaving
    // recording or transcribing for another state hides it, and just the rows that end in
    // recording leave a timer behind, the poll's next round.
    const std::vector<Row> table = {
        {Column::recording, Column::recording, {}, true},
        {Column::recording, Column::transcribing, {"hud.mode:transcribing", "hud.show"}, false},
        {Column::recording, Column::other, {"hud.hide"}, false},
        {Column::transcribing, Column::recording, kRecordingPill, true},
        {Column::transcribing, Column::transcribing, {}, false},
        {Column::transcribing, Column::other, {"hud.hide"}, false},
        {Column::other, Column::recording, kRecordingPill, true},
        {Column::other, Column::transcribing, {"hud.mode:transcribing", "hud.show"}, false},
        {Column::other, Column::other, {}, false},
    };
    const std::vector<Kind> kinds = {Kind::idle, Kind::recording, Kind::transcribing, Kind::inserting, Kind::error};
    for (Kind from : kinds) {
        for (Kind to : kinds) {
            SCOPED_TRACE(std::string(toString(from)) + " -> " + toString(to));
            const auto row = std::find_if(table.begin(), table.end(), [&](const Row& r) {
                return r.from == columnOf(from) && r.to == columnOf(to);
            });
            ASSERT_NE(row, table.end());

            PresenterRig rig;
            // A new presenter starts from idle, so that starting state needs no move of its own.
            if (from != Kind::idle) rig.enter(from);
            // Drops the calls made while reaching the starting state, so that the log compared
            // below holds those of the tested move alone.
            rig.log->clear();

            rig.enter(to);
            EXPECT_EQ(rig.log->entries(), row->effects);
            EXPECT_EQ(rig.queue->pendingTimers(), row->pollAfter ? 1u : 0u);
        }
    }
}

TEST(RecordingHUDPresenter, RecordingShowsThePillAtRest) {
    PresenterRig rig;
    rig.enter(Kind::recording);
    ASSERT_GE(rig.hud->bands.size(), 1u);
    EXPECT_EQ(rig.hud->bands[0], Bands(recordingHUDBandCount, recordingHUDRestingLevel));
    EXPECT_TRUE(rig.hud->visible);
    EXPECT_EQ(rig.hud->mode, RecordingHUDMode::recording());
}

TEST(RecordingHUDPresenter, ALockedRecordingShowsThePadlockUntilItEnds) {
    PresenterRig rig;
    // Called without draining the queue, here and below: the lock has to show by the time the call
    // returns.
    rig.presenter->showLocked();
    EXPECT_FALSE(rig.hud->visible) << "no recording, nothing to lock";
    rig.enter(Kind::recording);
    rig.presenter->showLocked();
    EXPECT_EQ(rig.hud->mode, RecordingHUDMode::recording(/*locked=*/true));
    EXPECT_TRUE(rig.hud->visible);
    // The recording ends by way of transcribing and idle, as a finished dictation does. The lock
    // must be forgotten on the way, or the next recording would open with the padlock.
    rig.enter(Kind::transcribing);
    rig.enter(Kind::idle);
    rig.enter(Kind::recording);
    EXPECT_EQ(rig.hud->mode, RecordingHUDMode::recording()) << "the next recording starts unlocked";
}

// The words of a dictation sent in parts: beside the meter while recording (locked or not),
// in place of "Transcribing" after, kept under a notice, gone with the next recording; no
// pill is shown for them when none shows.
TEST(RecordingHUDPresenter, TheWordsSoFarFollowTheDictationsPill) {
    PresenterRig rig;
    rig.presenter->showTextSoFar("stray");
    EXPECT_FALSE(rig.hud->visible);
    rig.enter(Kind::recording);
    rig.presenter->showTextSoFar("First sentence.");
    EXPECT_EQ(rig.hud->mode, RecordingHUDMode::recording().withWords("First sentence."));
    rig.presenter->showLocked();
    EXPECT_EQ(rig.hud->mode, RecordingHUDMode::recording(true).withWords("First sentence."));
    rig.message(kNotice);
    // While the notice holds the pill, new words are remembered but not shown. When its two
    // seconds are over, the pill returns with these later words and with the lock set before the
    // notice.
    rig.presenter->showTextSoFar("First sentence. Second.");
    EXPECT_EQ(rig.hud->mode, RecordingHUDMode::message(kNotice)) << "the notice keeps the pill";
    rig.queue->advance(2s);
    EXPECT_EQ(rig.hud->mode, RecordingHUDMode::recording(true).withWords("First sentence. Second."));
    rig.enter(Kind::transcribing);
    EXPECT_EQ(rig.hud->mode, RecordingHUDMode::transcribing().withWords("First sentence. Second."));
    rig.enter(Kind::inserting);
    // Entering inserting has already hidden the pill, so words that arrive now must not bring it
    // back, nor turn up in the next recording.
    rig.presenter->showTextSoFar("late");
    EXPECT_FALSE(rig.hud->visible);
    rig.enter(Kind::recording);
    EXPECT_EQ(rig.hud->mode, RecordingHUDMode::recording()) << "the next recording starts without words";
}

// ---- the transient message

TEST(RecordingHUDPresenter, MessageHidesExactlyTwoSecondsLater) {
    PresenterRig rig;
    rig.enter(Kind::inserting);
    rig.message(kNotice);
    rig.enter(Kind::idle);  // inserting to idle leaves the message
    // Neither move adds an entry, since idle and inserting share a column; the two calls left are
    // those of the message.
    EXPECT_EQ(rig.log->entries(), (Entries{"hud.mode:message:" + kNotice, "hud.show"}));
    EXPECT_TRUE(rig.hud->visible);

    // Virtual time allows a check one nanosecond before the end and another exactly on it, with no
    // real waiting.
    rig.queue->advance(2s - 1ns);
    EXPECT_TRUE(rig.hud->visible);
    rig.queue->advance(1ns);
    EXPECT_FALSE(rig.hud->visible);
    EXPECT_EQ(rig.log->count("hud.hide"), 1u);
    EXPECT_TRUE(rig.queue->isIdle()) << "nothing runs while idle";
}

TEST(RecordingHUDPresenter, NewMessageReplacesTheTimer) {
    PresenterRig rig;
    rig.message(kNotice);
    rig.queue->advance(1500ms);
    rig.message("second");
    EXPECT_EQ(rig.queue->pendingTimers(), 1u);
    // The second message came at 1.5 s, so it ends at 3.5 s. This stops at 3.499 s, well past the
    // 2 s at which the first timer would have hidden the pill.
    rig.queue->advance(1999ms);
    EXPECT_TRUE(rig.hud->visible);
    EXPECT_EQ(rig.hud->mode, RecordingHUDMode::message("second"));
    rig.queue->advance(1ms);
    EXPECT_FALSE(rig.hud->visible);
}

TEST(RecordingHUDPresenter, RecordingWithinTwoSecondsCancelsTheMessageTimer) {
    PresenterRig rig;
    rig.message(kNotice);
    rig.queue->advance(1s);
    rig.log->clear();
    rig.enter(Kind::recording);
    EXPECT_EQ(rig.log->entries(), kRecordingPill);
    EXPECT_EQ(rig.queue->pendingTimers(), 1u) << "only the poll";

    // The message had one second left, so three seconds pass its old end. A timer still alive
    // would show as a hide here.
    rig.queue->advance(3s);
    EXPECT_EQ(rig.log->count("hud.hide"), 0u);
    EXPECT_TRUE(rig.hud->visible);
    EXPECT_EQ(rig.hud->mode, RecordingHUDMode::recording());
}

TEST(RecordingHUDPresenter, IdleToTranscribingCancelsTheMessageTimer) {
    PresenterRig rig;
    rig.message(kNotice);
    rig.enter(Kind::transcribing);
    // Transcribing has no poll, so a count of zero means that the message's timer is gone.
    EXPECT_EQ(rig.queue->pendingTimers(), 0u);
    rig.queue->advance(3s);
    EXPECT_TRUE(rig.hud->visible);
    EXPECT_EQ(rig.hud->mode, RecordingHUDMode::transcribing());
}

// Here the message arrives during the dictation, unlike in the two tests above, where the
// dictation starts after it and cancels the timer. The timer now runs out and must restore the
// pill, not hide it.
TEST(RecordingHUDPresenter, TimerFiringWhileRecordingOrTranscribingGivesThePillBack) {
    for (bool moveOnToTranscribing : {false, true}) {
        SCOPED_TRACE(moveOnToTranscribing ? "transcribing" : "recording");
        PresenterRig rig;
        rig.enter(Kind::recording);
        rig.message(kNotice);
        // From recording to transcribing the timer is not touched.
        if (moveOnToTranscribing) rig.enter(Kind::transcribing);
        rig.log->clear();
        rig.queue->advance(2s);
        EXPECT_EQ(rig.log->count("hud.hide"), 0u);
        EXPECT_TRUE(rig.hud->visible);
        // The notice gives the pill back to what the dictation is doing.
        EXPECT_EQ(rig.hud->mode, moveOnToTranscribing ? RecordingHUDMode::transcribing() : RecordingHUDMode::recording());
        // While recording, the poll keeps a timer pending, so the queue can be idle only in the
        // transcribing case.
        if (moveOnToTranscribing) {
            EXPECT_TRUE(rig.queue->isIdle());
        }
    }
}

// ---- the level poll

TEST(RecordingHUDPresenter, PollRunsAtOnceThenEvery33msAndShowsBandsRisingWithLoudInput) {
    PresenterRig rig;
    // The two missing bands are filled with 0.04, which is below the resting 0.08. That is why the
    // last two bars fall while the first three rise.
    rig.audio->bands = Bands{1.0f, 1.0f, 1.0f};  // a short list: five bands all the same
    rig.enter(Kind::recording);
    ASSERT_EQ(rig.hud->bands.size(), 2u) << "the pill at rest, then the first round at once";
    rig.queue->advance(32ms);
    ASSERT_EQ(rig.hud->bands.size(), 2u);
    rig.queue->advance(1ms);
    ASSERT_EQ(rig.hud->bands.size(), 3u);
    // Two more rounds: the rest entry, the round at once, the one at 33 ms and these two make
    // five.
    rig.queue->advance(2 * 33ms);
    ASSERT_EQ(rig.hud->bands.size(), 5u);
    EXPECT_TRUE(rig.hud->levels.empty()) << "a round updates the bands or the level, never both";

    // Starts at 1 because entry 0 is the pill at rest. The strict comparison needs the bars to
    // move towards the input in steps; a jump straight to it would leave later rounds equal.
    for (size_t round = 1; round < rig.hud->bands.size(); ++round) {
        const Bands& now = rig.hud->bands[round];
        const Bands& before = rig.hud->bands[round - 1];
        ASSERT_EQ(now.size(), recordingHUDBandCount) << "round " << round;
        for (size_t i = 0; i < 3; ++i) EXPECT_GT(now[i], before[i]) << "round " << round << ", band " << i;
        for (size_t i = 3; i < 5; ++i) EXPECT_LT(now[i], before[i]) << "missing bands sink below rest";
    }
}

TEST(RecordingHUDPresenter, PollWithoutBandsShowsTheLevel) {
    PresenterRig rig;
    rig.enter(Kind::recording);
    // The round at once and these three run on silence and fill levels 0 to 3. The next 33 ms
    // bring index 4, the first to hear 0.5.
    rig.queue->advance(3 * 33ms);
    rig.audio->level = 0.5f;
    rig.queue->advance(33ms);

    const auto& levels = rig.hud->levels;
    ASSERT_EQ(levels.size(), 5u);
    for (size_t round = 1; round < 4; ++round) EXPECT_LT(levels[round], levels[round - 1]) << "silence: falling";
    EXPECT_GT(levels[4], levels[3]) << "speech: rising";
    EXPECT_EQ(rig.hud->bands.size(), 1u) << "only the pill at rest";
}

TEST(RecordingHUDPresenter, PollEndsWithTheRecordingAndTheNextStartsFromRest) {
    for (bool withBands : {true, false}) {
        SCOPED_TRACE(withBands ? "bands" : "level");
        PresenterRig rig;
        if (withBands) rig.audio->bands = Bands(5, 1.0f);
        rig.audio->level = 1.0f;
        rig.enter(Kind::recording);
        const Bands firstBands = rig.hud->bands.back();
        // With bands the level list stays empty and back() on it would be undefined, so a
        // placeholder is used that is never compared.
        const float firstLevel = withBands ? 0.0f : rig.hud->levels.back();
        // Ten rounds of full input carry the smoothed values well away from their start, so
        // anything left over would show in the second recording.
        rig.queue->advance(330ms);

        rig.enter(Kind::idle);
        EXPECT_TRUE(rig.queue->isIdle()) << "the poll ends with the recording";
        // Both lists are counted together, so one check covers either kind of poll.
        const size_t updates = rig.hud->bands.size() + rig.hud->levels.size();
        rig.queue->advance(1s);
        EXPECT_EQ(rig.hud->bands.size() + rig.hud->levels.size(), updates);

        rig.enter(Kind::recording);
        if (withBands) {
            // The last entry is the first round after the restart. It equals that of the first
            // recording only if smoothing began from rest again.
            EXPECT_EQ(rig.hud->bands.back(), firstBands);
        } else {
            EXPECT_EQ(rig.hud->levels.back(), firstLevel);
        }
    }
}

}  // namespace
}  // namespace murmurly::testing
