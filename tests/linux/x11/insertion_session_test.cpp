// XTEST typing against a real Qt window on the session's X server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "core/delivery_router.h"
#include "core/failure.h"
#include "linux/atspi/focus_resolver.h"
#include "support/desktop_environment.h"
#include "support/target_process.h"
#include "linux/x11/text_insertion_service.h"
#include "linux/x11/xtest_typing_path.h"
#include "app/type_command.h"
#include "support/command_output.h"

// Last: the X headers define macros (None, Bool) that clash with the test framework's names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace murmurly {
namespace {

using testing::TargetWindow;
using testing::settledText;
using namespace std::chrono_literals;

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

// Takes every text it is given, as a path after the XTEST one would.
class TakingPath final : public DeliveryPath {
public:
    std::string name() const override { return "taker"; }
    bool reaches(const FocusAnswer&, std::string&) override { return true; }
    Arrival deliver(const FocusAnswer&, const std::string& text) override {
        taken.push_back(text);
        return Arrival::confirmed;
    }
    std::vector<std::string> taken;
};

// The typist failing before its first key hands the text to the next path, which may still
// reach the field; where none does, the user is told the typist's own sentence.
TEST_F(InsertionSession, TheTypistFailingBeforeItsFirstKeyHandsOverToTheNextPath) {
    using Kind = TextInsertionServiceError::Kind;
    struct Case {
        const char* name;
        std::shared_ptr<TextInserting> typist;
        const char* setUp;     // a shell command run before the delivery, or none
        const char* tearDown;  // and after it
        bool noDisplay;
        Kind told;
    };
    const Case cases[] = {
        {"no permission", std::make_shared<TextInsertionService>([] { return false; }), nullptr, nullptr, false,
         Kind::accessibilityPermissionMissing},
        {"no display", std::make_shared<TextInsertionService>(), nullptr, nullptr, true, Kind::eventSourceUnavailable},
        {"a shortcut key held", std::make_shared<TextInsertionService>(nullptr, nullptr, 300ms),
         "xdotool keydown Control_L", "xdotool keyup Control_L", false, Kind::shortcutKeyHeld},
    };
    FocusAnswer answer;
    answer.side = FocusSide::x11Window;
    answer.editable = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(target_->clear());
        ASSERT_TRUE(target_->focus("line"));
        auto typing = std::make_shared<XTestTypingPath>(c.typist);
        auto next = std::make_shared<TakingPath>();
        DeliveryRouter handingOver({typing, next});
        DeliveryRouter alone({typing});
        const std::string display = std::getenv("DISPLAY");
        if (c.noDisplay) setenv("DISPLAY", ":9999", 1);
        if (c.setUp) {
            ASSERT_EQ(std::system(c.setUp), 0);
        }
        const DeliveryPlan plan = handingOver.prepare(answer);
        const DeliveryOutcome handedOver = handingOver.deliver(plan, "handed over");
        const DeliveryOutcome told = alone.deliver(alone.prepare(answer), "told");
        if (c.tearDown) {
            ASSERT_EQ(std::system(c.tearDown), 0);
        }
        setenv("DISPLAY", display.c_str(), 1);

        ASSERT_EQ(plan.path, typing);
        EXPECT_EQ(handedOver, DeliveryOutcome::confirmed());
        EXPECT_EQ(next->taken, std::vector<std::string>{"handed over"});
        EXPECT_EQ(told, DeliveryOutcome::failed(c.told, false));
        EXPECT_EQ(target_->text("line"), "") << "a key reached the window";
    }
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

}  // namespace
}  // namespace murmurly
