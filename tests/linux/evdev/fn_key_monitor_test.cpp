// The key monitor on keyboards made of pipes, read through a poll loop: the same reading
// code as for /dev/input devices, with every descriptor under the test's control.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <cstdlib>
#include <optional>

#include "linux/evdev/fn_key_monitor.h"
#include "keyboard_rig.h"
#include "support/fake_services.h"

namespace murmurly {
namespace {

using testing::InMemoryPreferences;
using testing::PipeKeyboards;
using testing::PollWatcher;
constexpr auto P = FnKeyEvent::pressed;
constexpr auto R = FnKeyEvent::released;

// Runs with neither the trigger variable nor an X display, restoring both afterwards.
class ScopedEnvironment {
public:
    // Both names are saved before either is unset, because save() reads the live environment.
    // Clearing them also makes the default trigger key and the no-display error text the same on a
    // desktop and on a build machine.
    ScopedEnvironment() {
        save("DISPLAY");
        save(FnKeyMonitor::triggerKeyVariable);
        ::unsetenv("DISPLAY");
        ::unsetenv(FnKeyMonitor::triggerKeyVariable);
    }
    // An entry without a value means the variable did not exist, so it is unset rather than
    // restored as an empty string. Since both names are recorded either way, a value that a test
    // sets later with setenv is undone here too.
    ~ScopedEnvironment() {
        for (auto& [name, value] : saved_)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
    }

private:
    // The value is copied into a std::string because the pointer from getenv may stop being valid
    // once the environment is changed.
    void save(const char* name) {
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Member order matters. environment comes first, so the variables are cleared before the monitor
// is built and restored after it is gone. monitor comes last, so it is destroyed while the events
// vector its callback writes to still exists.
struct Rig {
    ScopedEnvironment environment;
    std::shared_ptr<InMemoryPreferences> preferences = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<PollWatcher> watcher = std::make_shared<PollWatcher>();
    std::shared_ptr<PipeKeyboards> keyboards = std::make_shared<PipeKeyboards>();
    std::vector<FnKeyEvent> events;
    std::unique_ptr<FnKeyMonitor> monitor;

    Rig() {
        monitor = std::make_unique<FnKeyMonitor>(preferences, watcher, keyboards);
        // The callback keeps a pointer to this Rig, so a Rig has to stay where it was constructed.
        monitor->onEvent = [this](FnKeyEvent e) { events.push_back(e); };
    }
    // A fatal assertion leaves only the function it is in, so after a failure here the calling
    // test still runs on to its own checks.
    void pump() { ASSERT_TRUE(watcher->pump()) << "a descriptor stayed readable"; }
};

// An unexpected success is recorded as a non-fatal failure and a default error is returned, so the
// caller's remaining checks still run. Exceptions of other types pass through to the test.
FnKeyMonitorError startError(FnKeyMonitor& monitor) {
    try {
        monitor.start();
    } catch (const Failure<FnKeyMonitorError>& f) {
        return f.error();
    }
    ADD_FAILURE() << "start() succeeded";
    return {};
}

// ---- the table of key sequences

struct Step {
    // A step uses only the fields its operation needs: key reads all three, unplug, removal and
    // plug read just the keyboard, stop and start read none. The defaults let {Step::unplug} stand
    // for kbd0.
    enum Op { key, unplug, removal, plug, stop, start } op;
    const char* keyboard = "kbd0";
    int code = KEY_FN;
    // Evdev's convention for key records: 0 is release, 1 is press, 2 is autorepeat.
    int value = 0;
};
Step down(const char* kb = "kbd0", int code = KEY_FN) { return {Step::key, kb, code, 1}; }
Step up(const char* kb = "kbd0", int code = KEY_FN) { return {Step::key, kb, code, 0}; }
Step repeat(const char* kb = "kbd0") { return {Step::key, kb, KEY_FN, 2}; }

struct Sequence {
    // Becomes the suffix of the generated test name, so it must be unique in the table and made of
    // characters GoogleTest accepts there, such as letters and digits.
    const char* name;
    std::vector<Step> steps;
    std::vector<FnKeyEvent> expected;
    bool downAtEnd;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the sequence's name in
// place of a dump of the struct.
void PrintTo(const Sequence& s, std::ostream* out) { *out << s.name; }

class KeySequences : public ::testing::TestWithParam<Sequence> {};

// Pumping after every step keeps the order between keyboards. If the four steps of
// twoKeyboardsDownWhileAnyHolds were queued and pumped once, kbd0's press and release could both
// be read before kbd1's press, giving P, R, P, R where P, R is expected.
TEST_P(KeySequences, reportEachEdgeOnce) {
    Rig rig;
    rig.keyboards->add("kbd0", {KEY_FN, KEY_LEFTSHIFT, KEY_A});
    rig.keyboards->add("kbd1", {KEY_FN, KEY_A});
    // The first scan skips this keyboard because it is not plugged. It reaches the monitor through
    // the hot-plug descriptor after a plug step.
    rig.keyboards->add("late", {KEY_FN}, /*plugged=*/false);
    rig.monitor->start();
    for (const Step& s : GetParam().steps) {
        switch (s.op) {
            case Step::key: rig.keyboards->key(s.keyboard, s.code, s.value); break;
            // Closing the write end wakes poll with a hang-up and makes the read return end of
            // file, so the monitor learns of the loss from the keyboard's own descriptor. The
            // removal step leaves that pipe open and goes through the hot-plug descriptor, which
            // exercises the other path.
            case Step::unplug: rig.keyboards->unplugSilently(s.keyboard); break;
            case Step::removal: rig.keyboards->announceRemoval(s.keyboard); break;
            case Step::plug: rig.keyboards->plug(s.keyboard); break;
            case Step::stop: rig.monitor->stop(); break;
            case Step::start: rig.monitor->start(); break;
        }
        rig.pump();
    }
    EXPECT_EQ(rig.events, GetParam().expected);
    EXPECT_EQ(rig.monitor->isFnDown(), GetParam().downAtEnd);
}

// Stopping reports no release. In stopThenStartWhileHeld the first press gives P, the stop is
// silent, the repeat and the release after the restart match no known press and give nothing, and
// the last pair gives P, R: in all P, P, R. In keyMovesWhileStopped the records written during the
// stop are drained when the keyboard is opened again, so the key counts as up although the last
// record was a press.
INSTANTIATE_TEST_SUITE_P(
    FnKeyMonitor, KeySequences,
    ::testing::Values(
        Sequence{"downThenUp", {down(), up()}, {P, R}, false},
        Sequence{"shiftWhileHeld",
                 {down(), down("kbd0", KEY_LEFTSHIFT), up("kbd0", KEY_LEFTSHIFT), up()}, {P, R}, false},
        Sequence{"otherKeysAlone", {down("kbd0", KEY_A), up("kbd0", KEY_A)}, {}, false},
        Sequence{"autorepeatIgnored", {down(), repeat(), repeat(), repeat(), up()}, {P, R}, false},
        Sequence{"autorepeatKeepsItDown", {down(), repeat(), repeat()}, {P}, true},
        Sequence{"secondDownInARow", {down(), down(), up()}, {P, R}, false},
        Sequence{"releaseWithoutPress", {up(), down(), up()}, {P, R}, false},
        Sequence{"twoKeyboardsDownWhileAnyHolds",
                 {down("kbd0"), down("kbd1"), up("kbd0"), up("kbd1")}, {P, R}, false},
        Sequence{"twoKeyboardsTakingTurns",
                 {down("kbd0"), up("kbd0"), down("kbd1"), up("kbd1")}, {P, R, P, R}, false},
        Sequence{"unplugWhileHeld", {down(), {Step::unplug}}, {P, R}, false},
        Sequence{"removalAnnouncedWhileHeld", {down(), {Step::removal}}, {P, R}, false},
        Sequence{"otherKeyboardUnpluggedWhileHeld",
                 {down("kbd0"), {Step::unplug, "kbd1"}, up("kbd0")}, {P, R}, false},
        Sequence{"unplugHolderWhileOtherHolds",
                 {down("kbd0"), down("kbd1"), {Step::unplug, "kbd0"}, up("kbd1")}, {P, R}, false},
        Sequence{"hotPluggedKeyboard", {{Step::plug, "late"}, down("late"), up("late")}, {P, R}, false},
        Sequence{"stopThenStartWhileHeld",
                 {down(), {Step::stop}, {Step::start}, repeat(), up(), down(), up()}, {P, P, R}, false},
        Sequence{"keyMovesWhileStopped", {down(), {Step::stop}, up(), down(), {Step::start}}, {P}, false},
        Sequence{"pressedAfterRestartStaysDown", {{Step::stop}, {Step::start}, down()}, {P}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- reading edge cases

TEST(FnKeyMonitor, recordsSplitAcrossReadsAreJoined) {
    Rig rig;
    rig.keyboards->add("kbd0", {KEY_FN});
    rig.monitor->start();
    input_event press = {};
    press.type = EV_KEY;
    press.code = KEY_FN;
    press.value = 1;
    auto bytes = reinterpret_cast<const char*>(&press);
    // Five bytes are less than one record, so the reader has to keep them until the rest arrives.
    // Where input_event takes 24 bytes, the second write brings the other 19.
    rig.keyboards->raw("kbd0", bytes, 5);
    rig.pump();
    EXPECT_TRUE(rig.events.empty());
    rig.keyboards->raw("kbd0", bytes + 5, sizeof press - 5);
    rig.pump();
    // No SYN_REPORT was written, so this also shows that a press is reported as soon as its record
    // is complete.
    EXPECT_EQ(rig.events, std::vector<FnKeyEvent>{P});
}

TEST(FnKeyMonitor, eventsAfterDroppedRecordsWaitForTheNextReport) {
    Rig rig;
    rig.keyboards->add("kbd0", {KEY_FN});
    rig.monitor->start();
    input_event records[3] = {};
    records[0].type = EV_SYN;
    // The kernel sends SYN_DROPPED when its event buffer overran. What follows, up to and
    // including the next SYN_REPORT, belongs to an incomplete report.
    records[0].code = SYN_DROPPED;
    records[1].type = EV_KEY;  // part of the damaged report: not trusted
    records[1].code = KEY_FN;
    records[1].value = 1;
    records[2].type = EV_SYN;
    records[2].code = SYN_REPORT;
    rig.keyboards->raw("kbd0", records, sizeof records);
    rig.pump();
    EXPECT_TRUE(rig.events.empty());
    // This press must count as a new edge. Had the discarded one been remembered as held, this
    // would be a second down in a row and give no event.
    rig.keyboards->key("kbd0", KEY_FN, 1);
    rig.pump();
    EXPECT_EQ(rig.events, std::vector<FnKeyEvent>{P});
}

TEST(FnKeyMonitor, callbackMayStopTheMonitor) {
    Rig rig;
    rig.keyboards->add("kbd0", {KEY_FN});
    rig.keyboards->add("kbd1", {KEY_FN});
    rig.monitor->onEvent = [&](FnKeyEvent e) {
        rig.events.push_back(e);
        rig.monitor->stop();
    };
    rig.monitor->start();
    // All three records are queued before the single pump, so when the callback stops the monitor,
    // kbd0's release is already waiting behind the press and kbd1 is already readable in the same
    // poll round. Neither may produce an event afterwards.
    rig.keyboards->key("kbd0", KEY_FN, 1);
    rig.keyboards->key("kbd0", KEY_FN, 0);
    rig.keyboards->key("kbd1", KEY_FN, 1);
    rig.pump();
    EXPECT_EQ(rig.events, std::vector<FnKeyEvent>{P});
    EXPECT_FALSE(rig.monitor->isMonitoring());
    EXPECT_EQ(rig.watcher->watching(), 0u);
}

TEST(FnKeyMonitor, noEventsWithoutCallbackAndStateStillTracked) {
    Rig rig;
    rig.monitor->onEvent = nullptr;
    rig.keyboards->add("kbd0", {KEY_FN});
    rig.monitor->start();
    rig.keyboards->key("kbd0", KEY_FN, 1);
    rig.pump();
    EXPECT_TRUE(rig.monitor->isFnDown());
}

// ---- lifecycle

TEST(FnKeyMonitor, startTwiceWatchesOnceAndStopIsIdempotent) {
    Rig rig;
    rig.monitor->stop();  // never started: nothing happens
    rig.keyboards->add("kbd0", {KEY_FN});
    rig.keyboards->add("kbd1", {KEY_FN});
    rig.monitor->start();
    rig.monitor->start();
    // The second start() returns without opening the devices again, so a key held at that moment
    // would not lose its state.
    EXPECT_EQ(rig.keyboards->scans(), 1);
    EXPECT_EQ(rig.watcher->watching(), 3u);  // two keyboards and the hot-plug descriptor
    EXPECT_EQ(rig.monitor->sourceName(), "evdev");
    // The key is left held so that stop() has state to clear. The final check expects P alone:
    // isFnDown() turns false, but no release is reported.
    rig.keyboards->key("kbd0", KEY_FN, 1);
    rig.pump();
    rig.monitor->stop();
    EXPECT_FALSE(rig.monitor->isFnDown());
    EXPECT_EQ(rig.watcher->watching(), 0u);
    EXPECT_FALSE(rig.keyboards->hotplugRunning());
    rig.monitor->stop();
    EXPECT_FALSE(rig.monitor->isMonitoring());
    EXPECT_EQ(rig.events, std::vector<FnKeyEvent>{P});
}

// ---- the trigger key's name

TEST(FnKeyMonitor, keyComesFromTheDefaultThenThePreferenceThenTheEnvironment) {
    Rig rig;
    EXPECT_EQ(rig.monitor->triggerKeyName(), "KEY_FN");
    rig.preferences->set("trigger_key", "KEY_LEFTALT");
    EXPECT_EQ(rig.monitor->triggerKeyName(), "KEY_LEFTALT");
    ::setenv("MURMURLY_TRIGGER_KEY", " key_rightctrl ", 1);
    // The name is worked out anew on each call, so the change shows without a restart. The
    // environment value wins over the preference, and it is trimmed and upper-cased before the
    // lookup.
    EXPECT_EQ(rig.monitor->triggerKeyName(), "KEY_RIGHTCTRL");

    rig.keyboards->add("kbd0", {KEY_LEFTALT, KEY_RIGHTCTRL});
    rig.monitor->start();
    // The keyboard has both keys, so start() would succeed with either. Silence on the
    // preference's key is what proves that the monitor listens for the environment's key.
    rig.keyboards->key("kbd0", KEY_LEFTALT, 1);
    rig.keyboards->key("kbd0", KEY_LEFTALT, 0);
    rig.pump();
    EXPECT_TRUE(rig.events.empty());
    rig.keyboards->key("kbd0", KEY_RIGHTCTRL, 1);
    rig.keyboards->key("kbd0", KEY_RIGHTCTRL, 0);
    rig.pump();
    EXPECT_EQ(rig.events, (std::vector<FnKeyEvent>{P, R}));
}

TEST(FnKeyMonitor, unknownKeyNamesFailAtStartNamingTheKeyAndItsOrigin) {
    struct Case {
        const char* preference;
        const char* environment;
        const char* named;
        const char* origin;
    };
    // The second case shows that a valid preference does not stand in for a bad environment value.
    // In the third, EV_KEY is a real name from the input headers, but it names an event type and
    // not a key.
    for (const Case& c : {Case{"KEY_NOPE", nullptr, "\"KEY_NOPE\"", "trigger_key"},
                          Case{"KEY_RIGHTCTRL", "RIGHTCTRL", "\"RIGHTCTRL\"", "MURMURLY_TRIGGER_KEY"},
                          Case{nullptr, "EV_KEY", "\"EV_KEY\"", "MURMURLY_TRIGGER_KEY"}}) {
        Rig rig;
        if (c.preference) rig.preferences->set("trigger_key", c.preference);
        // Nothing needs unsetting at the end of the round, because the Rig built for this case
        // restores the variable when it goes out of scope.
        if (c.environment) ::setenv("MURMURLY_TRIGGER_KEY", c.environment, 1);
        rig.keyboards->add("kbd0", {KEY_FN, KEY_RIGHTCTRL});
        auto error = startError(*rig.monitor);
        EXPECT_EQ(error.kind, FnKeyMonitorError::Kind::eventTapCreationFailed) << c.named;
        EXPECT_NE(error.detail.find(c.named), std::string::npos) << error.detail;
        EXPECT_NE(error.detail.find(c.origin), std::string::npos) << error.detail;
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(error.description().rfind("Unable to listen to the keyboard for the trigger key. ", 0), 0u);
        EXPECT_FALSE(rig.monitor->isMonitoring());
        // The name is resolved before any device is opened, so a bad name costs no scan.
        EXPECT_EQ(rig.keyboards->scans(), 0);
    }
}

TEST(FnKeyMonitor, setTriggerKeySavesAndRestartsWithTheNewKey) {
    Rig rig;
    rig.keyboards->add("kbd0", {KEY_FN, KEY_RIGHTCTRL, KEY_A});
    rig.monitor->start();
    // The monitor is running, so this replaces the watched key at once. The KEY_FN press below
    // must then go unreported, leaving P, R from the new key.
    rig.monitor->setTriggerKey("KEY_RIGHTCTRL");
    EXPECT_EQ(rig.preferences->values["trigger_key"], "KEY_RIGHTCTRL");
    EXPECT_EQ(rig.monitor->triggerKeyName(), "KEY_RIGHTCTRL");
    EXPECT_TRUE(rig.monitor->isMonitoring());
    rig.keyboards->key("kbd0", KEY_FN, 1);
    rig.keyboards->key("kbd0", KEY_RIGHTCTRL, 1);
    rig.keyboards->key("kbd0", KEY_RIGHTCTRL, 0);
    rig.pump();
    EXPECT_EQ(rig.events, (std::vector<FnKeyEvent>{P, R}));

    // An unknown name changes nothing.
    EXPECT_THROW(rig.monitor->setTriggerKey("KEY_BOGUS"), Failure<FnKeyMonitorError>);
    EXPECT_EQ(rig.preferences->values["trigger_key"], "KEY_RIGHTCTRL");

    // A key no keyboard has: refused, and the working key stays in place and running.
    try {
        // KEY_F24 is a valid name, so it gets past the name check that stopped KEY_BOGUS and fails
        // only because kbd0 does not report it. The saved preference and the running key must both
        // survive that later failure.
        rig.monitor->setTriggerKey("KEY_F24");
        ADD_FAILURE() << "KEY_F24 accepted";
    } catch (const Failure<FnKeyMonitorError>& f) {
        EXPECT_NE(f.error().detail.find("KEY_F24"), std::string::npos) << f.error().detail;
    }
    EXPECT_EQ(rig.preferences->values["trigger_key"], "KEY_RIGHTCTRL");
    EXPECT_TRUE(rig.monitor->isMonitoring());
    rig.events.clear();
    rig.keyboards->key("kbd0", KEY_RIGHTCTRL, 1);
    rig.pump();
    EXPECT_EQ(rig.events, std::vector<FnKeyEvent>{P});
}

TEST(FnKeyMonitor, setTriggerKeyWhileStoppedOnlySaves) {
    Rig rig;
    rig.monitor->setTriggerKey("key_leftmeta");
    // The canonical upper-case name is stored, not the spelling passed in. The rig has no
    // keyboards, so while stopped no device has to report the key.
    EXPECT_EQ(rig.preferences->values["trigger_key"], "KEY_LEFTMETA");
    EXPECT_FALSE(rig.monitor->isMonitoring());
    EXPECT_EQ(rig.keyboards->scans(), 0);
}

// ---- the three errors

TEST(FnKeyMonitor, startFailuresMapToTheThreeErrors) {
    using K = FnKeyMonitorError::Kind;
    struct Case {
        const char* name;
        // Device counts that the rig copies into the scan result, in addition to what its pipe
        // keyboards contribute.
        int unreadable, withoutKey, unusable;
        bool keyboard;
        bool refuseWatch;
        K kind;
        const char* detailHas;
    };
    // The kind depends on the mix of outcomes. With 1 unreadable device and 2 readable ones
    // lacking the key, the error is about the missing key, not about permission. An empty scan is
    // reported as missing permission, and its text mentions X11 because the Rig has removed
    // DISPLAY.
    for (const Case& c : {
             Case{"no devices at all", 0, 0, 0, false, false, K::inputMonitoringPermissionMissing, "not an X11 session"},
             Case{"devices not readable", 2, 0, 0, false, false, K::inputMonitoringPermissionMissing, "input group"},
             Case{"readable, none has the key", 1, 2, 0, false, false, K::eventTapCreationFailed, "No keyboard reports KEY_FN"},
             Case{"opened but not event devices", 0, 0, 1, false, false, K::eventTapCreationFailed, "cannot be read"},
             Case{"watcher refuses", 0, 0, 0, true, true, K::runLoopSourceCreationFailed, "cannot be watched"},
         }) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.keyboards->unreadable = c.unreadable;
        rig.keyboards->readableWithoutKey = c.withoutKey;
        rig.keyboards->unusable = c.unusable;
        // Registration is reached only after a scan has found a keyboard, so the refusing-watcher
        // case needs one.
        if (c.keyboard) rig.keyboards->add("kbd0", {KEY_FN});
        rig.watcher->refuse = c.refuseWatch;
        auto error = startError(*rig.monitor);
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_NE(error.detail.find(c.detailHas), std::string::npos) << error.detail;
        EXPECT_FALSE(rig.monitor->isMonitoring());
        EXPECT_EQ(rig.watcher->watching(), 0u);
    }
    EXPECT_EQ(FnKeyMonitorError{FnKeyMonitorError::Kind::inputMonitoringPermissionMissing}.description(),
              "Input Monitoring permission is required for Fn key detection.");
    EXPECT_EQ(FnKeyMonitorError{FnKeyMonitorError::Kind::runLoopSourceCreationFailed}.description(),
              "Unable to add the keyboard to the main event loop for the trigger key.");
}

TEST(FnKeyMonitor, aFailedRegistrationLeavesNothingBehindAndStartMayBeRetried) {
    Rig rig;
    rig.keyboards->add("kbd0", {KEY_FN});
    rig.keyboards->add("kbd1", {KEY_FN});
    // The count falls from 2 to 1 to 0 as the keyboards are registered, and the third call gets a
    // null watch. start() must then release the two watches it already holds and stop the hot-plug
    // source.
    rig.watcher->refuseAfter = 2;  // both keyboards, then the hot-plug descriptor fails
    EXPECT_EQ(startError(*rig.monitor).kind, FnKeyMonitorError::Kind::runLoopSourceCreationFailed);
    EXPECT_EQ(rig.watcher->watching(), 0u);
    EXPECT_FALSE(rig.keyboards->hotplugRunning());
    // Lifts the limit, so the same monitor object can start again. The press on kbd1 then shows
    // that its descriptor was opened and watched anew.
    rig.watcher->refuseAfter = -1;
    rig.monitor->start();
    rig.keyboards->key("kbd1", KEY_FN, 1);
    rig.pump();
    EXPECT_EQ(rig.events, std::vector<FnKeyEvent>{P});
}

}  // namespace
}  // namespace murmurly
