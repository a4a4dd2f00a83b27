// The clipboard service and the clipboard lent to a paste, against the session's X server,
// read back (and set) by another process.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/command_output.h"
#include "support/temp_dir.h"
#include "linux/x11/clipboard_loan.h"
#include "linux/x11/clipboard_service.h"

namespace murmurly {
namespace {

using namespace std::chrono_literals;

// Runs fn on another thread while this (the GUI) thread keeps serving the clipboard.
template <class F>
auto whileServing(F fn) {
    auto result = std::async(std::launch::async, fn);
    while (result.wait_for(5ms) != std::future_status::ready) QCoreApplication::processEvents();
    return result.get();
}

// What another process reads from the CLIPBOARD selection.
std::string xclip(const std::string& target = "") {
    return whileServing([target] {
        return testing::commandOutput("xclip -o -selection clipboard" + (target.empty() ? "" : " -t " + target) +
                                      " 2>/dev/null");
    });
}

TEST(ClipboardService, AnotherProcessReadsExactlyTheTextWrittenFromAnyThread) {
    ClipboardService service;
    const std::pair<const char*, std::string> cases[] = {
        {"ascii", "Hello from the clipboard"},
        {"accents, combining mark, emoji and CJK", "café cafe\xCC\x81 \xF0\x9F\x98\x80 漢字"},
        {"several lines", "first\nsecond\n\tthird"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        whileServing([&service, text = text] {
            service.write(text);
            return 0;
        });
        EXPECT_EQ(xclip(), text);
    }
    // Straight from the GUI thread as well.
    service.write("from the GUI thread");
    EXPECT_EQ(xclip(), "from the GUI thread");
}

TEST(ClipboardService, ReplacesEveryEarlierFormat) {
    auto* earlier = new QMimeData;
    earlier->setHtml("<b>rich</b>");
    earlier->setText("rich");
    QGuiApplication::clipboard()->setMimeData(earlier);
    ASSERT_NE(xclip("TARGETS").find("text/html"), std::string::npos);

    ClipboardService service;
    whileServing([&service] {
        service.write("plain now");
        return 0;
    });
    std::string targets = xclip("TARGETS");
    EXPECT_EQ(targets.find("text/html"), std::string::npos) << targets;
    EXPECT_EQ(xclip(), "plain now");
}

TEST(ClipboardService, EmptyTextLeavesAnEmptyClipboard) {
    ClipboardService service;
    service.write("something");
    ASSERT_EQ(xclip(), "something");
    whileServing([&service] {
        service.write("");
        return 0;
    });
    // Still owned, offering an empty text (not a clipboard without owner).
    EXPECT_NE(xclip("TARGETS").find("text/plain"), std::string::npos);
    EXPECT_EQ(xclip("text/plain"), "");
}

// What another process copies (xclip keeps serving it from the background).
void copyFromAnotherProcess(const std::string& text) {
    whileServing([text] {
        if (FILE* pipe = popen("xclip -i -selection clipboard >/dev/null 2>&1", "w")) {
            fwrite(text.data(), 1, text.size(), pipe);
            pclose(pipe);
        }
        return 0;
    });
    ASSERT_EQ(xclip(), text);
}

// What a native Wayland window would paste: the compositor's own clipboard.
std::string wlPaste() { return testing::commandOutput("wl-paste --no-newline 2>/dev/null"); }

// On a wlroots compositor (clipboard_service_sway_test runs this inside a headless sway)
// native Wayland windows paste the compositor's clipboard, which only wl-copy sets for us.
// Without a working wl-copy the text is on the X clipboard alone, and write() says so.
TEST(ClipboardServiceOnWayland, SaysWhereTheTextCanBePastedWhenWlCopyCannotSetTheWaylandClipboard) {
    if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs a wlroots Wayland session";
    testing::TempDir dir;
    const auto empty = dir.path() / "empty", failing = dir.path() / "failing";
    std::filesystem::create_directories(empty);
    std::filesystem::create_directories(failing);
    std::ofstream(failing / "wl-copy") << "#!/bin/sh\ncat >/dev/null\nexit 1\n";
    std::filesystem::permissions(failing / "wl-copy", std::filesystem::perms::owner_all);
    const std::string path = std::getenv("PATH");

    struct Case {
        const char* name;
        std::string path;
        bool native;      // native Wayland windows can paste it
        const char* why;  // what the limitation names
        bool checkSeesIt;  // `murmurly check`'s question finds the problem
    };
    const std::vector<Case> cases = {
        {"wl-copy installed", path, true, "", false},
        {"wl-copy missing", empty.string(), false, "wl-copy (package wl-clipboard) is not installed", true},
        {"wl-copy failing", failing.string() + ":" + path, false, "wl-copy failed", false},
    };
    ClipboardService service;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = std::string("copied with ") + c.name + ": café 🎉";
        ::setenv("PATH", c.path.c_str(), 1);
        const ClipboardCopy copy = whileServing([&] { return service.write(text); });
        const bool problemSeen = !ClipboardService::waylandClipboardProblem().empty();
        ::setenv("PATH", path.c_str(), 1);
        // X (XWayland) applications always get it.
        EXPECT_EQ(xclip(), text);
        EXPECT_EQ(problemSeen, c.checkSeesIt);
        if (c.native) {
            EXPECT_EQ(copy.limitation, "");
            EXPECT_EQ(wlPaste(), text);
        } else {
            EXPECT_EQ(copy.limitation.rfind("Transcript copied to the X clipboard only", 0), 0u) << copy.limitation;
            EXPECT_NE(copy.limitation.find(c.why), std::string::npos) << copy.limitation;
            EXPECT_NE(wlPaste(), text) << "then the notice need not say so";
        }
    }
}

std::unique_ptr<ClipboardLoan> lend(const std::string& text) {
    return whileServing([text] { return ClipboardLoan::lend(text); });
}

void giveBack(std::unique_ptr<ClipboardLoan>& loan) {
    whileServing([&loan] {
        loan.reset();
        return 0;
    });
}

TEST(ClipboardLoan, OnlyReadingTheTextCountsAsARead) {
    auto loan = lend("lent text");
    ASSERT_TRUE(loan);
    EXPECT_NE(xclip("TARGETS").find("UTF8_STRING"), std::string::npos);
    EXPECT_EQ(loan->reads(), 0);  // asking which formats there are is no paste
    EXPECT_EQ(xclip(), "lent text");
    EXPECT_GE(loan->reads(), 1);
    giveBack(loan);
}

TEST(ClipboardLoan, WhatTheUserHadComesBack) {
    // Another process's text.
    copyFromAnotherProcess("the user's own text: café 🎉");
    auto loan = lend("lent text");
    ASSERT_TRUE(loan);
    EXPECT_EQ(xclip(), "lent text");
    giveBack(loan);
    EXPECT_EQ(xclip(), "the user's own text: café 🎉");

    // Several formats of our own, every one of them.
    auto* rich = new QMimeData;
    rich->setHtml("<b>rich</b>");
    rich->setText("rich");
    QGuiApplication::clipboard()->setMimeData(rich);
    loan = lend("lent text");
    EXPECT_EQ(xclip("TARGETS").find("text/html"), std::string::npos);
    giveBack(loan);
    EXPECT_EQ(xclip("text/html"), "<b>rich</b>");
    EXPECT_EQ(xclip(), "rich");

    // An empty clipboard stays empty.
    QGuiApplication::clipboard()->clear();
    ASSERT_EQ(xclip("TARGETS"), "");
    loan = lend("lent text");
    EXPECT_EQ(xclip(), "lent text");
    giveBack(loan);
    EXPECT_EQ(xclip("TARGETS"), "");
}

TEST(ClipboardLoan, SomethingCopiedDuringThePasteStays) {
    copyFromAnotherProcess("older");
    auto loan = lend("lent text");
    ASSERT_TRUE(loan);
    copyFromAnotherProcess("copied meanwhile");
    giveBack(loan);
    EXPECT_EQ(xclip(), "copied meanwhile");
}

// Another application owning the clipboard (clipboard_owner.cpp); it quits with this object.
class ClipboardOwner {
public:
    explicit ClipboardOwner(const QStringList& arguments) {
        process_.start(QStringLiteral(CLIPBOARD_OWNER_PATH), arguments);
        while (!process_.canReadLine() && process_.waitForReadyRead(10000)) {
        }
        ready_ = process_.readLine().trimmed() == "ready";
    }
    ~ClipboardOwner() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    bool ready() const { return ready_; }

private:
    QProcess process_;
    bool ready_ = false;
};

// Runs fn on another thread like whileServing, and tells the longest time the GUI thread
// went without running a 20 ms timer meanwhile.
template <class F>
auto timingTheGuiThread(F fn, std::chrono::steady_clock::duration& longestGap) {
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    longestGap = {};
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longestGap = std::max(longestGap, now - last);
        last = now;
    });
    timer.start(20);
    auto result = whileServing(fn);
    longestGap = std::max(longestGap, Clock::now() - last);
    return result;
}

std::string seconds(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration<double>(d).count()) + " s";
}

// A 2560 x 2048 image (20 MB as pixels) that its owner offers in every encoding Qt writes:
// converting them all used to hold the GUI thread for seconds and keep each one in memory.
TEST(ClipboardLoan, AHugeImageOfAnotherApplicationComesBackWithoutHoldingTheGuiThread) {
    ClipboardOwner owner({"image", "2560", "2048"});
    ASSERT_TRUE(owner.ready());
    const std::string png = xclip("image/png");  // the one encoding kept
    ASSERT_GT(png.size(), 1000u);

    std::chrono::steady_clock::duration held{};
    auto loan = timingTheGuiThread([] { return ClipboardLoan::lend("lent text"); }, held);
    ASSERT_TRUE(loan);
    EXPECT_LT(held, 1500ms) << "the GUI thread was held " << seconds(held);
    EXPECT_TRUE(loan->keepsUserClipboard());
    EXPECT_EQ(xclip(), "lent text");

    timingTheGuiThread([&loan] {
        loan.reset();
        return 0;
    }, held);
    EXPECT_LT(held, 1500ms) << "giving back held the GUI thread " << seconds(held);
    EXPECT_EQ(xclip(), "a picture");
    EXPECT_TRUE(xclip("image/png") == png) << "the image did not come back intact";
}

// An owner that never answers: nothing can be kept, so the transcript stays where it is
// rather than leaving an empty clipboard after the paste.
TEST(ClipboardLoan, AClipboardThatCannotBeKeptLeavesTheLentText) {
    ClipboardOwner owner({"silent"});
    ASSERT_TRUE(owner.ready());
    std::chrono::steady_clock::duration held{};
    auto loan = timingTheGuiThread([] { return ClipboardLoan::lend("lent text"); }, held);
    ASSERT_TRUE(loan);
    EXPECT_LT(held, 1500ms) << "the GUI thread was held " << seconds(held);
    EXPECT_FALSE(loan->keepsUserClipboard());
    EXPECT_EQ(xclip(), "lent text");
    giveBack(loan);
    EXPECT_EQ(xclip(), "lent text");
}

}  // namespace
}  // namespace murmurly

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
