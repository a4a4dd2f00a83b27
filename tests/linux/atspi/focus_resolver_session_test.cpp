// The focus resolver and AT-SPI insertion against a real Qt window on the session's X server.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/delivery_paths.h"
#include "core/delivery_router.h"
#include "core/failure.h"
#include "linux/atspi/atspi_text_path.h"
#include "linux/atspi/focus_resolver.h"
#include "support/desktop_environment.h"
#include "linux/x11/text_insertion_service.h"
#include "support/delivery_outcome_printer.h"
#include "support/target_process.h"

// Last: the X headers define macros (None, Bool) that clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace murmurly {
namespace {

using testing::ChildProcess;
using testing::TargetWindow;
using testing::settledText;
using namespace std::chrono_literals;

class FocusSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() { target_ = new TargetWindow; }
    static void TearDownTestSuite() {
        delete target_;
        target_ = nullptr;
    }

    static TargetWindow* target_;
    TextInsertionService service_;
};
TargetWindow* FocusSession::target_ = nullptr;


// Through the desktop's delivery paths, as a dictation goes: Qt's own text fields take the
// whole text through AT-SPI (no key reaches the window); a password field gets typed keys; a
// field that undoes an insertion gets the text as keys, once; one that changes what it is
// given keeps it, and the delivery is reported as not confirmed instead of typed again.
TEST_F(FocusSession, ToolkitTextFieldsTakeTheWholeTextThroughAccessibility) {
    struct Case {
        const char* widget;
        std::string text;
        bool keys;                 // typed keys reached the window
        const char* shown;         // the widget's text afterwards
        DeliveryOutcome outcome = DeliveryOutcome::confirmed();
    };
    const std::string mixed = "Insert at once: café, 漢字, \xF0\x9F\x8E\x89 and Ελληνικά.";
    const Case cases[] = {
        {"line", mixed, false, mixed.c_str()},
        {"plain", "two\nlines \xF0\x9F\x98\x80", false, "two\nlines \xF0\x9F\x98\x80"},
        // It reads back masked: sent, and nothing can confirm it.
        {"password", "s3cret words", true, "s3cret words", DeliveryOutcome::sentUnconfirmed()},
        {"keysonly", "typed once é", true, "typed once é"},
        {"changing", "kept as changed", false, "KEPT AS CHANGED",
         DeliveryOutcome::failed(TextInsertionServiceError::Kind::deliveryNotConfirmed, true)},
    };
    auto resolver = std::make_shared<FocusResolver>(desktop().accessibility());
    DeliveryRouter router(desktopDeliveryPaths(resolver, std::make_shared<TextInsertionService>(), desktop()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.widget);
        ASSERT_TRUE(target_->clear());
        ASSERT_TRUE(target_->focus(c.widget));
        const FocusAnswer answer = resolver->focusAnswer();
        ASSERT_TRUE(answer.editable);
        EXPECT_EQ(router.deliver(router.prepare(answer), c.text), c.outcome);
        EXPECT_EQ(settledText(*target_, c.widget, c.shown), c.shown);
        EXPECT_EQ(target_->keys() > 0, c.keys) << target_->keys() << " key presses";
    }
}

// The length AT-SPI insertion takes is counted in the toolkit's units (Qt: UTF-16 units). An
// answer made while the application was too busy to name its toolkit must not make the path
// guess: counted in characters, an emoji at the end was cut in half.
TEST_F(FocusSession, InsertionAsksTheToolkitWhenTheAnswerDoesNotNameIt) {
    FocusResolver resolver(desktop().accessibility());
    AtspiTextPath path(AtspiTextPath::Fields::allFields);
    const std::string text = "Grüße, Привет 世界 \xF0\x9F\x8E\x89";
    ASSERT_TRUE(target_->clear());
    ASSERT_TRUE(target_->focus("line"));
    FocusAnswer answer = resolver.focusAnswer();
    ASSERT_TRUE(answer.offersEditableText);
    answer.toolkit.clear();
    EXPECT_EQ(path.deliver(answer, text), Arrival::confirmed);
    EXPECT_EQ(settledText(*target_, "line", text.c_str()), text);
}

TEST_F(FocusSession, FocusResolverAnswersForEachWidget) {
    FocusResolver resolver(desktop().accessibility());
    const std::pair<const char*, bool> cases[] = {
        {"line", true}, {"readonly", false}, {"plain", true}, {"button", false}, {"none", false}, {"line", true},
    };
    for (auto [widget, editable] : cases) {
        SCOPED_TRACE(widget);
        ASSERT_TRUE(target_->focus(widget));
        EXPECT_EQ(resolver.focusAnswer().editable, editable);
    }
}

// Gives the X focus back, when it goes out of scope, to the window that has it now: with no
// window manager, the target window's own request would carry an older time than the
// server's and be ignored, so the next test could not focus it.
class FocusGivenBack {
public:
    FocusGivenBack() : display_(XOpenDisplay(nullptr)) {
        int revert = 0;
        if (display_) XGetInputFocus(display_, &window_, &revert);
    }
    ~FocusGivenBack() {
        if (!display_) return;
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XCloseDisplay(display_);
    }
    Display* display() const { return display_; }

private:
    Display* display_;
    Window window_ = None;
};

TEST_F(FocusSession, FocusResolverAnswersFalseWhenNoWindowHasTheFocus) {
    FocusResolver resolver(desktop().accessibility());
    ASSERT_TRUE(target_->focus("line"));
    ASSERT_TRUE(resolver.focusAnswer().editable);
    FocusGivenBack focus;
    ASSERT_NE(focus.display(), nullptr);
    XSetInputFocus(focus.display(), None, RevertToNone, CurrentTime);
    XSync(focus.display(), False);
    std::this_thread::sleep_for(200ms);  // the window learns it lost the focus
    EXPECT_FALSE(resolver.focusAnswer().editable);
}

// What a window manager that ended leaves on the root window: its check window (gone now)
// and its last active window, an id the server may have given to a new window since. Taken
// away again at the end.
class LeftByAnEndedWindowManager {
public:
    explicit LeftByAnEndedWindowManager(Window active) : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        const Window root = DefaultRootWindow(display_);
        const Window gone = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
        XDestroyWindow(display_, gone);
        set("_NET_SUPPORTING_WM_CHECK", gone);
        set("_NET_ACTIVE_WINDOW", active);
        XSync(display_, False);
    }
    ~LeftByAnEndedWindowManager() {
        if (!display_) return;
        for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_ACTIVE_WINDOW"})
            XDeleteProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, name, False));
        XCloseDisplay(display_);
    }
    Display* display() const { return display_; }

private:
    void set(const char* name, Window value) {
        const unsigned long item = value;
        XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, name, False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&item), 1);
    }
    Display* display_;
};

// A plain X window of the test's own, on its own connection, given the X focus.
class FocusedOtherWindow {
public:
    FocusedOtherWindow() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 700, 10, 100, 100, 0, 0, 0);
        XMapWindow(display_, window_);
        XSync(display_, False);
        XSetInputFocus(display_, window_, RevertToNone, CurrentTime);
        XSync(display_, False);
    }
    ~FocusedOtherWindow() {
        if (!display_) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

private:
    Display* display_;
    Window window_ = None;
};

// An answer asked for while the transcript is on its way is used at delivery only where
// nothing moved: its element is the same and still focused, and what was typed meanwhile
// shows in the character before the caret.
TEST_F(FocusSession, AnEarlierAnswerStandsOnlyWhileTheFocusStaysPut) {
    FocusResolver resolver(desktop().accessibility());
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        bool stands;
        std::optional<char32_t> before;  // the character before the caret, where it stands
        // A window manager that ended left the root naming this window as the active one.
        bool leftByAnEndedManager = false;
    };
    std::unique_ptr<FocusGivenBack> focusBack;
    std::unique_ptr<LeftByAnEndedWindowManager> leftBehind;
    std::unique_ptr<FocusedOtherWindow> other;
    const Case cases[] = {
        {"nothing happened", [] {}, true, std::nullopt},
        {"typed into the field",
         [&] {
             service_.insert("ab");
             EXPECT_EQ(settledText(*target_, "line", "ab"), "ab");
         },
         true, U'b'},
        {"another field took the focus", [&] { ASSERT_TRUE(target_->focus("plain")); }, false, std::nullopt},
        {"no window has the focus",
         [&] {
             focusBack = std::make_unique<FocusGivenBack>();
             XSetInputFocus(focusBack->display(), None, RevertToNone, CurrentTime);
             XSync(focusBack->display(), False);
         },
         false, std::nullopt},
        // The root still names the window in front as a window manager that ended left it (a
        // session's manager that quit, or an earlier program's, its ids given out again):
        // the X focus decides.
        {"no window has the focus, an ended window manager names this one",
         [&] {
             focusBack = std::make_unique<FocusGivenBack>();
             XSetInputFocus(focusBack->display(), None, RevertToNone, CurrentTime);
             XSync(focusBack->display(), False);
         },
         false, std::nullopt, true},
        {"another window has the focus, an ended window manager names this one",
         [&] {
             focusBack = std::make_unique<FocusGivenBack>();
             other = std::make_unique<FocusedOtherWindow>();
         },
         false, std::nullopt, true},
        {"nothing happened, an ended window manager names this one", [] {}, true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(target_->clear());
        ASSERT_TRUE(target_->focus("line"));
        if (c.leftByAnEndedManager) {
            leftBehind = std::make_unique<LeftByAnEndedWindowManager>(resolver.focusAnswer().window);
            std::this_thread::sleep_for(200ms);  // the resolver saw the root change before the answer
        }
        const FocusAnswer earlier = resolver.focusAnswer();
        ASSERT_TRUE(earlier.editable);
        ASSERT_NE(earlier.element, nullptr);
        EXPECT_NE(earlier.focusMoves, 0u);
        c.meanwhile();
        const std::optional<FocusAnswer> now = resolver.stillStanding(earlier);
        other.reset();
        focusBack.reset();
        leftBehind.reset();
        ASSERT_EQ(now.has_value(), c.stands);
        if (!now) continue;
        ASSERT_NE(now->element, nullptr);
        EXPECT_TRUE(now->element->sameAs(*earlier.element));
        EXPECT_EQ(now->window, earlier.window);
        EXPECT_EQ(now->characterBeforeCaret, c.before);
    }
    // An answer made without following the focus has nothing to stand on; one that found no
    // field is asked again (a field may come without a focus event while a page loads).
    ASSERT_TRUE(target_->focus("line"));
    const FocusAnswer walked = resolver.focusAnswerByWalk();
    ASSERT_TRUE(walked.editable);
    EXPECT_FALSE(resolver.stillStanding(walked).has_value());
    ASSERT_TRUE(target_->focus("button"));
    const FocusAnswer noField = resolver.focusAnswer();
    ASSERT_FALSE(noField.editable);
    EXPECT_FALSE(resolver.stillStanding(noField).has_value());
}

// A frozen application (stopped here) must not freeze the dictation: both services give up
// on it within their bounds, and the resolver finds the window again once it runs.
TEST_F(FocusSession, AStoppedApplicationHoldsUpNeitherTheResolverNorTheTyping) {
    FocusResolver resolver(desktop().accessibility());
    ASSERT_TRUE(target_->clear());
    ASSERT_TRUE(target_->focus("line"));
    ASSERT_TRUE(resolver.focusAnswer().editable);

    kill(target_->pid(), SIGSTOP);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{target_->pid()};

    auto answer = std::async(std::launch::async, [&] { return resolver.focusAnswer(); });
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the resolver waits on a stopped application";
    const FocusAnswer busy = answer.get();
    EXPECT_FALSE(busy.editable);
    // Not "no editable field": the application did not answer.
    EXPECT_EQ(busy.unanswered, "The focused application did not answer.");
    auto typed = std::async(std::launch::async, [&] { service_.insert("typed while stopped"); });
    ASSERT_EQ(typed.wait_for(30s), std::future_status::ready) << "typing waits on a stopped application";
    EXPECT_NO_THROW(typed.get());

    kill(target_->pid(), SIGCONT);
    // Keys of the keymap wait in the server's queue and arrive once it runs again.
    EXPECT_EQ(settledText(*target_, "line", "typed while stopped"), "typed while stopped");
    bool editable = false;
    for (int i = 0; i < 50 && !editable; ++i) {
        editable = resolver.focusAnswer().editable;
        if (!editable) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(editable);
}

// Windows of applications that are not on the accessibility bus at all.
TEST_F(FocusSession, FocusResolverTakesKnownTerminalsOffTheBusAsEditable) {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the plain X window had not taken the focus 5 s after it was up
    // (twice in two runs of the whole suite, cause not found); the case runs in the plain
    // build, and it starts no thread of ours beyond what the other cases run.
    GTEST_SKIP() << "the plain X window does not take the focus in time under ThreadSanitizer";
#endif
    FocusResolver resolver(desktop().accessibility());
    ASSERT_TRUE(target_->focus("line"));
    FocusGivenBack focus;
    const std::pair<const char*, bool> cases[] = {{"xterm", true}, {"Alacritty", true}, {"someviewer", false}};
    const unsigned long before = resolver.focusAnswer().window;
    for (auto [wmClass, editable] : cases) {
        SCOPED_TRACE(wmClass);
        ChildProcess window({TARGET_WINDOW_PATH, "--x-window", wmClass});
        ASSERT_EQ(window.readLine(), "ok");
        // The window manager hands it the focus a moment after it is up (longer under the
        // sanitizers): the answer counts once it names a window other than the one before.
        FocusAnswer answer = resolver.focusAnswer();
        for (int i = 0; i < 50 && (answer.window == before || answer.window == 0); ++i) {
            std::this_thread::sleep_for(100ms);
            answer = resolver.focusAnswer();
        }
        ASSERT_NE(answer.window, before);
        EXPECT_EQ(answer.editable, editable);
    }
}

// This process's resident memory.
long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The resident memory once it has stopped changing (the events are taken in on the
// resolver's thread, after they arrived).
long settledResidentKilobytes() {
    long last = residentKilobytes();
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(500ms);
        long now = residentKilobytes();
        if (std::abs(now - last) < 256) return now;
        last = now;
    }
    return last;
}

// An application that announces the focus on ever new elements (a page generating them, a
// faulty toolkit) must not make Murmurly grow without bound, nor leave its memory behind
// when it leaves the bus.
TEST_F(FocusSession, FocusEventsFromEverNewElementsKeepMemoryBounded) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under ThreadSanitizer the resident memory counts its shadow of every byte touched";
#endif
    FocusResolver resolver(desktop().accessibility());
    ASSERT_TRUE(target_->focus("line"));
    ASSERT_TRUE(resolver.focusAnswer().editable);  // follows the focus from here on
    const long before = settledResidentKilobytes();
    constexpr int events = 100000;
    {
        ChildProcess flood({"/usr/bin/python3", FOCUS_FLOOD_PATH, std::to_string(events)});
        ASSERT_EQ(flood.readLine(120s), "sent");
    }
    const long after = settledResidentKilobytes();
    // Kept whole, each element costs a few hundred bytes: 100,000 of them tens of megabytes.
    EXPECT_LT(after - before, 8 * 1024) << "kB grown over " << events << " focus events";
    std::cout << "grown by " << after - before << " kB over " << events << " focus events\n";
    // The flood is over and the focus where it was: the answers are unchanged.
    EXPECT_TRUE(resolver.focusAnswer().editable);
}

}  // namespace
}  // namespace murmurly
