// The key monitor on the Qt main loop: keyboards made of pipes read through the real
// descriptor watcher, and the X11 source under the session's X server, pressed with XTEST.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <future>

#include "linux/evdev/descriptor_watcher.h"
#include "linux/evdev/fn_key_monitor.h"
#include "linux/evdev/keyboard_devices.h"
#include "linux/x11/shared_trigger_key.h"
#include "support/target_process.h"
#include "linux/x11/text_insertion_service.h"
#include "keyboard_rig.h"
#include "support/fake_services.h"
#include "xtest_keyboard.h"

namespace murmurly {
namespace {

using testing::InMemoryPreferences;
using testing::PipeKeyboards;
using testing::XTestKeyboard;
using namespace std::chrono_literals;
constexpr auto P = FnKeyEvent::pressed;
constexpr auto R = FnKeyEvent::released;

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "input_fn_key_monitor_session_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Runs the Qt loop until done() holds or two seconds pass, then a little longer so that
// events that should not come have their chance.
template <class Done>
void runLoop(Done done, int settleMs = 80) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    timer.restart();
    while (timer.elapsed() < settleMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}
void settle(int ms) {
    runLoop([] { return true; }, ms);
}

struct Rig {
    std::shared_ptr<InMemoryPreferences> preferences = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<QtDescriptorWatcher> watcher = std::make_shared<QtDescriptorWatcher>();
    std::shared_ptr<PipeKeyboards> keyboards = std::make_shared<PipeKeyboards>();
    std::shared_ptr<SharedTriggerKey> triggerKey = std::make_shared<SharedTriggerKey>();
    std::vector<FnKeyEvent> events;
    std::unique_ptr<FnKeyMonitor> monitor;

    Rig() {
        app();
        ::unsetenv(FnKeyMonitor::triggerKeyVariable);
        monitor = std::make_unique<FnKeyMonitor>(preferences, watcher, keyboards, triggerKey);
        monitor->onEvent = [this](FnKeyEvent e) { events.push_back(e); };
    }
    void waitFor(size_t count) {
        runLoop([&] { return events.size() >= count; });
    }
};

TEST(FnKeyMonitorSession, qtWatcherReadsPipeKeyboardsAndSurvivesUnplugInsideItsCallback) {
    Rig rig;
    rig.keyboards->add("kbd0", {KEY_FN});
    rig.keyboards->add("kbd1", {KEY_FN});
    rig.monitor->start();
    EXPECT_EQ(rig.monitor->sourceName(), "evdev");
    rig.keyboards->key("kbd0", KEY_FN, 1);
    rig.keyboards->key("kbd0", KEY_FN, 2);
    rig.waitFor(1);
    EXPECT_EQ(rig.events, std::vector<FnKeyEvent>{P});
    rig.keyboards->unplugSilently("kbd0");  // its watch ends inside its own callback
    rig.waitFor(2);
    EXPECT_EQ(rig.events, (std::vector<FnKeyEvent>{P, R}));
    rig.keyboards->key("kbd1", KEY_FN, 1);
    rig.keyboards->key("kbd1", KEY_FN, 0);
    rig.waitFor(4);
    EXPECT_EQ(rig.events, (std::vector<FnKeyEvent>{P, R, P, R}));
    rig.monitor->stop();
    rig.keyboards->key("kbd1", KEY_FN, 1);
    settle(100);
    EXPECT_EQ(rig.events.size(), 4u);
}

// ---- X11: no readable keyboard device, so the raw key events of the X server are used.

struct XStep {
    enum Op { key, stop, start, hold } op;
    int code = KEY_RIGHTCTRL;
    bool down = false;
};
XStep xdown(int code = KEY_RIGHTCTRL) { return {XStep::key, code, true}; }
XStep xup(int code = KEY_RIGHTCTRL) { return {XStep::key, code, false}; }

struct XSequence {
    const char* name;
    std::vector<XStep> steps;
    std::vector<FnKeyEvent> expected;
};
void PrintTo(const XSequence& s, std::ostream* out) { *out << s.name; }

class X11KeySequences : public ::testing::TestWithParam<XSequence> {};

TEST_P(X11KeySequences, reportEachEdgeOnce) {
    Rig rig;
    rig.preferences->set("trigger_key", "KEY_RIGHTCTRL");
    XTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.ok());
    rig.monitor->start();
    ASSERT_EQ(rig.monitor->sourceName(), "x11");
    for (const XStep& s : GetParam().steps) {
        switch (s.op) {
            case XStep::key: keyboard.key(s.code, s.down); break;
            case XStep::stop: rig.monitor->stop(); break;
            case XStep::start: rig.monitor->start(); break;
            case XStep::hold: settle(900); break;  // past the autorepeat delay
        }
        // XTEST calls are synchronous, so what a step causes is already on its way.
        settle(40);
    }
    rig.waitFor(GetParam().expected.size());
    EXPECT_EQ(rig.events, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    FnKeyMonitorSession, X11KeySequences,
    ::testing::Values(
        XSequence{"downThenUp", {xdown(), xup()}, {P, R}},
        XSequence{"shiftWhileHeld", {xdown(), xdown(KEY_LEFTSHIFT), xup(KEY_LEFTSHIFT), xup()}, {P, R}},
        XSequence{"otherKeysAlone", {xdown(KEY_A), xup(KEY_A), xdown(KEY_LEFTCTRL), xup(KEY_LEFTCTRL)}, {}},
        XSequence{"heldPastAutorepeat", {xdown(), {XStep::hold}, xup()}, {P, R}},
        XSequence{"stopThenStartWhileHeld",
                  {xdown(), {XStep::stop}, {XStep::start}, xup(), xdown(), xup()}, {P, P, R}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FnKeyMonitorSession, x11SourceNeverGrabsTheKeyboard) {
    Rig rig;
    rig.preferences->set("trigger_key", "KEY_RIGHTCTRL");
    XTestKeyboard other;
    ASSERT_TRUE(other.ok());
    rig.monitor->start();
    // Another client (the focused application, a window manager) can still take the keyboard,
    // and the key still reaches the monitor while it does.
    EXPECT_TRUE(other.grabKeyboard());
    other.key(KEY_RIGHTCTRL, true);
    rig.waitFor(1);
    other.ungrabKeyboard();
    other.key(KEY_RIGHTCTRL, false);
    rig.waitFor(2);
    EXPECT_EQ(rig.events, (std::vector<FnKeyEvent>{P, R}));
}

TEST(FnKeyMonitorSession, fnOnX11IsRefusedWithAReason) {
    Rig rig;  // KEY_FN by default, and no readable keyboard device
    try {
        rig.monitor->start();
        FAIL() << "started without a source for Fn";
    } catch (const Failure<FnKeyMonitorError>& f) {
        EXPECT_EQ(f.error().kind, FnKeyMonitorError::Kind::eventTapCreationFailed);
        EXPECT_NE(f.error().detail.find("KEY_FN has no X11 keycode"), std::string::npos) << f.error().detail;
        EXPECT_NE(f.error().detail.find("MURMURLY_TRIGGER_KEY"), std::string::npos) << f.error().detail;
    }
    EXPECT_FALSE(rig.monitor->isMonitoring());
}

TEST(FnKeyMonitorSession, setTriggerKeyOnX11RestartsOnTheNewKey) {
    Rig rig;
    rig.preferences->set("trigger_key", "KEY_RIGHTCTRL");
    XTestKeyboard keyboard;
    rig.monitor->start();
    rig.monitor->setTriggerKey("KEY_RIGHTALT");
    EXPECT_EQ(rig.preferences->values["trigger_key"], "KEY_RIGHTALT");
    keyboard.key(KEY_RIGHTCTRL, true);
    keyboard.key(KEY_RIGHTCTRL, false);
    keyboard.key(KEY_RIGHTALT, true);
    keyboard.key(KEY_RIGHTALT, false);
    rig.waitFor(2);
    EXPECT_EQ(rig.events, (std::vector<FnKeyEvent>{P, R}));
    // Fn cannot be watched here: refused, and the working key stays.
    EXPECT_THROW(rig.monitor->setTriggerKey("KEY_FN"), Failure<FnKeyMonitorError>);
    EXPECT_EQ(rig.preferences->values["trigger_key"], "KEY_RIGHTALT");
    EXPECT_EQ(rig.monitor->sourceName(), "x11");
}

// The typist and the X11 source in one process, sharing the trigger key as the application
// wires them: the typist's own keys never reach the monitor as the trigger (it never sends
// that key, not even to put a held one back), while another client's presses of it still do.
struct TypingCase {
    const char* name;
    int trigger;
    bool heldAtStart;  // held by another client before the text is typed, let go meanwhile
};
void PrintTo(const TypingCase& c, std::ostream* out) { *out << c.name; }

class TypingWhileWatched : public ::testing::TestWithParam<TypingCase> {};

TEST_P(TypingWhileWatched, onlyOtherClientsKeysCount) {
    const TypingCase& c = GetParam();
    Rig rig;
    rig.preferences->set("trigger_key", keyNameFromCode(c.trigger));
    rig.monitor->start();
    ASSERT_EQ(rig.monitor->sourceName(), "x11");
    EXPECT_EQ(rig.triggerKey->x11Keycode(), c.trigger + 8);
    testing::TargetWindow target;
    ASSERT_TRUE(target.focus("line"));
    XTestKeyboard other;
    ASSERT_TRUE(other.ok());
    TextInsertionService typist({}, rig.triggerKey);

    std::vector<FnKeyEvent> expected;
    if (c.heldAtStart) {
        other.key(c.trigger, true);
        rig.waitFor(1);
        expected = {P, R};
    }
    // Letters, capitals (Shift), spaces and characters outside the keymap.
    const std::string text = "A quick Test: aA bB, SPACE and KEYS \xC3\xA9\xE6\xBC\xA2 done.";
    auto typed = std::async(std::launch::async, [&] { typist.insert(text); });
    auto running = [&] { return typed.wait_for(0s) != std::future_status::ready; };
    if (c.heldAtStart) {
        // A held Ctrl stops the typist; a held Shift does not.
        settle(400);
        EXPECT_EQ(running(), c.trigger == KEY_RIGHTCTRL);
        other.key(c.trigger, false);
    }
    QElapsedTimer timer;
    timer.start();
    while (running() && timer.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_FALSE(running());
    EXPECT_NO_THROW(typed.get());
    rig.waitFor(expected.size());
    settle(200);
    EXPECT_EQ(rig.events, expected);
    std::string arrived;
    for (int i = 0; i < 100 && (arrived = target.text("line")) != text; ++i) settle(50);
    EXPECT_EQ(arrived, text);

    // Another client's synthetic press of the key still starts a dictation.
    other.key(c.trigger, true);
    other.key(c.trigger, false);
    expected.insert(expected.end(), {P, R});
    rig.waitFor(expected.size());
    EXPECT_EQ(rig.events, expected);
}

INSTANTIATE_TEST_SUITE_P(
    FnKeyMonitorSession, TypingWhileWatched,
    ::testing::Values(TypingCase{"rightCtrl", KEY_RIGHTCTRL, false}, TypingCase{"rightCtrlHeld", KEY_RIGHTCTRL, true},
                      TypingCase{"leftShift", KEY_LEFTSHIFT, false}, TypingCase{"leftShiftHeld", KEY_LEFTSHIFT, true},
                      TypingCase{"space", KEY_SPACE, false}, TypingCase{"letterA", KEY_A, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FnKeyMonitorSession, queriesSeeTheX11SourceAndNoDevices) {
    EXPECT_TRUE(isX11Session());
    EXPECT_TRUE(x11KeySourceAvailable());
    // These machines have no /dev/input.
    EXPECT_FALSE(anyKeyboardReadable());
    EXPECT_FALSE(anyKeyboardReportsKey(KEY_RIGHTCTRL));
    const char* display = std::getenv("DISPLAY");
    std::string saved = display ? display : "";
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_FALSE(isX11Session());
    EXPECT_FALSE(x11KeySourceAvailable());
    ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
}  // namespace murmurly
