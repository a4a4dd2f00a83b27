// Typing and focus inspection against a real Qt window on the session's X server.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "core/delivery_router.h"
#include "core/failure.h"
#include "app/delivery_paths.h"
#include "app/desktop_services.h"
#include "linux/atspi/focus_resolver.h"
#include "support/target_process.h"
#include "linux/x11/text_insertion_service.h"
#include "app/type_command.h"
#include "support/command_output.h"
#include "support/delivery_outcome_printer.h"

// Last: the X headers define macros (None, Bool) that clash with the test framework's names.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace murmurly {
namespace {

using testing::ChildProcess;
using testing::TargetWindow;
using namespace std::chrono_literals;

// The widget's text once it equals expected, or its last text after a few seconds.
std::string settledText(TargetWindow& target, const std::string& widget, const std::string& expected) {
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text = target.text(widget);
        if (text == expected) break;
        std::this_thread::sleep_for(50ms);
    }
    return text;
}

// 2,000 code points of mixed scripts, with combining marks and characters above U+FFFF.
std::string mixedText() {
    const char* pieces[] = {"Dictation ", "naïve café ", "e\xCC\x81", "Ελληνικά ", "кириллица ", "漢字かなカナ ",
                            "\xF0\x9F\x98\x80", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "Zürich, 42% — ", "ﬁ ", "«quote» ",
                            "€5 ", "ÆØÅ æøå ", "Łódź ", "ĳ ", "\xF0\x9D\x94\xB8 ", "tab\tand ", "!@#$^&*() "};
    std::string out;
    size_t count = 0;
    // Count code points while appending whole pieces, then trim to exactly 2,000.
    auto codePoints = [](const std::string& s) {
        size_t n = 0;
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    };
    for (size_t i = 0; count < 2000; ++i) {
        std::string piece = pieces[i % std::size(pieces)];
        out += piece;
        count += codePoints(piece);
    }
    while (count > 2000) {
        size_t cut = out.size() - 1;
        while ((static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.erase(cut);
        --count;
    }
    return out;
}

// count code points, half of them outside ASCII, in lines of a few dozen: words of English
// between words drawn from several scripts, with far more distinct symbols than there are spare keycodes, so the
// spares are rebound many times.
std::string halfNonAsciiText(size_t count) {
    const char* english[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dogs", "and", "kites"};
    auto utf8 = [](char32_t cp) {
        std::string s;
        if (cp < 0x800) s = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
        else if (cp < 0x10000) s = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
        else s = {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
        return s;
    };
    // Greek, Cyrillic, CJK, Hangul, Latin-1 letters and emoji, stepped through their blocks.
    const std::pair<char32_t, char32_t> blocks[] = {{0x3B1, 25},  {0x430, 32},  {0x4E00, 997}, {0xAC00, 400},
                                                    {0xE0, 30},   {0x1F600, 60}, {0x3041, 80}, {0x5D0, 27}};
    std::string out;
    size_t ascii = 0, other = 0, word = 0, step = 0;
    while (ascii + other < count) {
        if (ascii <= other) {
            // A line break now and then keeps the text area's paragraphs short (and fast).
            const size_t n = word++;
            std::string w = std::string(english[n % std::size(english)]) + ((n + 1) % 12 ? " " : "\n");
            w.resize(std::min(w.size(), count - ascii - other));
            out += w;
            ascii += w.size();
        } else {
            for (int k = 0; k < 5 && ascii + other < count; ++k, ++other, ++step) {
                auto [first, size] = blocks[step % std::size(blocks)];
                out += utf8(first + (step * 7) % size);
            }
        }
    }
    return out;
}

// The X server's whole keymap as xkbcomp writes it.
std::string serverKeymap() { return testing::commandOutput("xkbcomp -xkb \"$DISPLAY\" - 2>/dev/null"); }

class InsertionSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() { target_ = new TargetWindow; }
    static void TearDownTestSuite() {
        delete target_;
        target_ = nullptr;
    }

    void typeInto(const std::string& widget, const std::string& text) {
        ASSERT_TRUE(target_->clear());
        ASSERT_TRUE(target_->focus(widget));
        service_.insert(text);
    }

    static TargetWindow* target_;
    TextInsertionService service_;
};
TargetWindow* InsertionSession::target_ = nullptr;

// The desktop's services for the whole program, as the commands make them. They go before
// the process exits, as the commands' do: the resolver's thread must end first (a window
// change at the end of the last test makes it open a display while Xlib's own state goes
// away at exit).
class Desktop : public ::testing::Environment {
public:
    void SetUp() override { services = std::make_unique<DesktopServices>(); }
    void TearDown() override { services.reset(); }
    static inline std::unique_ptr<DesktopServices> services;
};
[[maybe_unused]] ::testing::Environment* const desktopEnvironment = ::testing::AddGlobalTestEnvironment(new Desktop);
DesktopServices& desktop() { return *Desktop::services; }

struct TypingCase {
    const char* name;
    const char* widget;
    std::string text;
};

TEST_F(InsertionSession, TypesEveryCodePointExactly) {
    const TypingCase cases[] = {
        {"ascii with symbols", "line", "Hello, World! ~`@#$%^&*()_+-={}[]|\\:;\"'<>,.?/ 0123456789"},
        {"precomposed e acute", "line", "caf\xC3\xA9s"},
        {"e with combining acute", "line", "cafe\xCC\x81s"},
        {"emoji above U+FFFF", "line", "ok \xF0\x9F\x98\x80 \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},
        {"CJK", "line", "漢字とかなカナ한국어"},
        {"the same letter in both cases", "line", "aAaA éÉ ßẞ"},
        {"line breaks in a text area", "plain", "first line\nsecond line\n\tindented"},
        {"2,000 mixed code points", "plain", mixedText()},
        {"2,000 code points, half outside ASCII", "plain", halfNonAsciiText(2000)},
    };
    const std::string keymapBefore = serverKeymap();
    ASSERT_FALSE(keymapBefore.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        typeInto(c.widget, c.text);
        EXPECT_EQ(settledText(*target_, c.widget, c.text), c.text);
    }
    // Every key lent or sent back along the way is exactly as it was.
    EXPECT_EQ(serverKeymap(), keymapBefore);
}

// Keys held through XTEST (as the session's only keyboard) while the text is typed.
struct HeldKeyCase {
    const char* name;
    const char* down;  // xdotool arguments that set the key up
    const char* up;    // and put it back
};

TEST_F(InsertionSession, KeysTheUserHoldsDoNotChangeTheText) {
    const std::string text = "Held keys: abc XYZ é 漢 \xF0\x9F\x98\x80.";
    const HeldKeyCase cases[] = {
        {"Shift held", "keydown Shift_L", "keyup Shift_L"},
        {"both Shift keys held", "keydown Shift_L keydown Shift_R", "keyup Shift_L keyup Shift_R"},
        {"Caps Lock on", "key Caps_Lock", "key Caps_Lock"},
    };
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(target_->clear());
        ASSERT_TRUE(target_->focus("line"));
        XkbStateRec before{};
        ASSERT_EQ(std::system((std::string("xdotool ") + c.down).c_str()), 0);
        XkbGetState(display, XkbUseCoreKbd, &before);
        service_.insert(text);
        XkbStateRec after{};
        XkbGetState(display, XkbUseCoreKbd, &after);
        ASSERT_EQ(std::system((std::string("xdotool ") + c.up).c_str()), 0);
        EXPECT_EQ(settledText(*target_, "line", text), text);
        // The held modifiers and the lock are as the user left them.
        EXPECT_EQ(after.mods, before.mods);
        EXPECT_NE(before.mods, 0u);
    }
    XCloseDisplay(display);
}

// Ctrl, Alt or Super pressed by another client (as xdotool or a second keyboard would) while
// a long text is typed: the typist waits while the key is down and goes on once it is up, and
// no character ever arrives as a shortcut.
struct ShortcutKeyCase {
    const char* name;
    std::string key;  // X keysym name
    bool held;        // held until the typist is seen waiting, else tapped at once
};

TEST_F(InsertionSession, ShortcutModifiersPressedMidTextPauseTheTypistAndNeverReachTheText) {
    const std::string text = halfNonAsciiText(3000);
    const ShortcutKeyCase cases[] = {
        {"Right Ctrl held (a trigger key)", "Control_R", true},
        {"Alt held", "Alt_L", true},
        {"Super held", "Super_L", true},
        {"Right Ctrl tapped", "Control_R", false},
        {"Left Ctrl tapped", "Control_L", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(target_->clear());
        ASSERT_TRUE(target_->focus("plain"));
        auto typed = std::async(std::launch::async, [&] { service_.insert(text); });
        auto running = [&] { return typed.wait_for(0s) != std::future_status::ready; };
        while (running() && target_->text("plain").empty()) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(running()) << "the whole text was typed before the key could go down";
        ASSERT_EQ(std::system(("xdotool keydown " + c.key).c_str()), 0);
        if (c.held) {
            // Once what was sent before the key went down has arrived, nothing more comes.
            std::string before, now = target_->text("plain");
            for (int i = 0; i < 100 && (i == 0 || now != before); ++i) {
                before = now;
                std::this_thread::sleep_for(300ms);
                now = target_->text("plain");
            }
            EXPECT_TRUE(running());
            EXPECT_LT(now.size(), text.size());
        }
        ASSERT_EQ(std::system(("xdotool keyup " + c.key).c_str()), 0);
        ASSERT_EQ(typed.wait_for(60s), std::future_status::ready);
        EXPECT_NO_THROW(typed.get());
        EXPECT_EQ(settledText(*target_, "plain", text), text);
    }
}

TEST_F(InsertionSession, AShortcutModifierHeldPastTheLimitFailsBeforeTyping) {
    TextInsertionService impatient({}, nullptr, 300ms);
    ASSERT_TRUE(target_->clear());
    ASSERT_TRUE(target_->focus("line"));
    ASSERT_EQ(std::system("xdotool keydown Control_L"), 0);
    try {
        impatient.insert("never typed");
        ADD_FAILURE() << "typed while Ctrl was held";
    } catch (const Failure<TextInsertionServiceError>& failure) {
        EXPECT_EQ(failure.error().kind, TextInsertionServiceError::Kind::shortcutKeyHeld);
    }
    ASSERT_EQ(std::system("xdotool keyup Control_L"), 0);
    impatient.insert("marker");
    EXPECT_EQ(settledText(*target_, "line", "marker"), "marker");
}

TEST_F(InsertionSession, EmptyTextTouchesNothingEvenWithoutPermissionOrDisplay) {
    TextInsertionService denied([] { return false; });
    std::string display = std::getenv("DISPLAY");
    setenv("DISPLAY", ":9999", 1);
    EXPECT_NO_THROW(denied.insert(""));
    EXPECT_NO_THROW(service_.insert(""));
    setenv("DISPLAY", display.c_str(), 1);
}

TEST_F(InsertionSession, ReportsMissingPermissionAndMissingDisplayBeforeTyping) {
    ASSERT_TRUE(target_->clear());
    ASSERT_TRUE(target_->focus("line"));

    TextInsertionService denied([] { return false; });
    try {
        denied.insert("nope");
        ADD_FAILURE() << "typed without permission";
    } catch (const Failure<TextInsertionServiceError>& failure) {
        EXPECT_EQ(failure.error().kind, TextInsertionServiceError::Kind::accessibilityPermissionMissing);
    }

    std::string display = std::getenv("DISPLAY");
    setenv("DISPLAY", ":9999", 1);
    try {
        service_.insert("nope");
        ADD_FAILURE() << "typed without a display";
    } catch (const Failure<TextInsertionServiceError>& failure) {
        EXPECT_EQ(failure.error().kind, TextInsertionServiceError::Kind::eventSourceUnavailable);
    }
    setenv("DISPLAY", display.c_str(), 1);

    // A marker typed afterwards arrives alone: nothing of the refused texts came before it.
    service_.insert("marker");
    EXPECT_EQ(settledText(*target_, "line", "marker"), "marker");
}

TEST_F(InsertionSession, TypeCommandTypesItsArgumentOrStandardInput) {
    std::ostringstream err;
    std::istringstream none;
    ASSERT_TRUE(target_->clear());
    ASSERT_TRUE(target_->focus("plain"));
    EXPECT_EQ(runTypeCommand({"from the argument é"}, desktop(), none, err), 0);
    EXPECT_EQ(settledText(*target_, "plain", "from the argument é"), "from the argument é");

    ASSERT_TRUE(target_->clear());
    std::istringstream in("from standard input \xF0\x9F\x98\x80\nsecond line");
    EXPECT_EQ(runTypeCommand({"-"}, desktop(), in, err), 0);
    EXPECT_EQ(settledText(*target_, "plain", in.str()), in.str());
    EXPECT_TRUE(err.str().empty()) << err.str();

    EXPECT_EQ(runTypeCommand({}, desktop(), none, err), 2);
    EXPECT_EQ(runTypeCommand({"a", "b"}, desktop(), none, err), 2);
    EXPECT_NE(err.str().find("usage"), std::string::npos);
}

TEST_F(InsertionSession, TypingThatNeverArrivesIsNotReportedAsTyped) {
    // The field says it is editable and drops every key: the typing cannot be confirmed.
    std::ostringstream err;
    std::istringstream none;
    ASSERT_TRUE(target_->focus("deaf"));
    EXPECT_EQ(runTypeCommand({"lost words"}, desktop(), none, err), 1);
    EXPECT_NE(err.str().find("may not have arrived"), std::string::npos) << err.str();
    EXPECT_EQ(target_->text("deaf"), "");
}

// Through the desktop's delivery paths, as a dictation goes: Qt's own text fields take the
// whole text through AT-SPI (no key reaches the window); a password field gets typed keys; a
// field that undoes an insertion gets the text as keys, once; one that changes what it is
// given keeps it, and the delivery is reported as not confirmed instead of typed again.
TEST_F(InsertionSession, ToolkitTextFieldsTakeTheWholeTextThroughAccessibility) {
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

TEST_F(InsertionSession, FocusResolverAnswersForEachWidget) {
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

TEST_F(InsertionSession, FocusResolverAnswersFalseWhenNoWindowHasTheFocus) {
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
TEST_F(InsertionSession, AnEarlierAnswerStandsOnlyWhileTheFocusStaysPut) {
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
TEST_F(InsertionSession, AStoppedApplicationHoldsUpNeitherTheResolverNorTheTyping) {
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
TEST_F(InsertionSession, FocusResolverTakesKnownTerminalsOffTheBusAsEditable) {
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
TEST_F(InsertionSession, FocusEventsFromEverNewElementsKeepMemoryBounded) {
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
