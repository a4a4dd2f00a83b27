// The tray item's status window and icon, driven through a real controller.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QPushButton>

#include "ui/status_view.h"
#include "ui/tray_item.h"
#include "controller_rig.h"
#include "ui_test_support.h"

namespace murmurly {
namespace {

using testing::ControllerRig;
using testing::spinUntil;

// Searches the application's top-level widgets by object name, because the tests hold no pointer
// to the window. The answer is null until the window has been created, so a first use has to test
// the pointer before calling anything on it.
QWidget* statusWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "MurmurlyStatusWindow") return w;
    return nullptr;
}

TEST(StatusView, showsTheStatusOfKeyPermissionsAndMonitor) {
    const PermissionSnapshot all{PermissionState::granted, PermissionState::granted, PermissionState::granted};
    const PermissionSnapshot noMic{PermissionState::denied, PermissionState::granted, PermissionState::granted};
    struct Case {
        std::string key;
        PermissionSnapshot permissions;
        bool monitorFails;
        QString line;
    };
    // The rows fix an order of precedence. A missing key hides the other problems: row two also
    // has a denied permission and a failing monitor. With a key, a denied permission and a monitor
    // that cannot start give the same line, and "Ready" needs neither to be present.
    const std::vector<Case> cases = {
        {"", all, false, "Status: OpenAI key not configured"},
        {"", noMic, true, "Status: OpenAI key not configured"},
        {"sk-x", noMic, false, "Status: Not enough permissions"},
        {"sk-x", all, true, "Status: Not enough permissions"},
        {"sk-x", all, false, "Status: Ready"},
    };
    for (auto& c : cases) {
        // A new rig for each row keeps one row's key, permissions and monitor error out of the
        // next.
        ControllerRig rig(c.key, std::nullopt, c.permissions);
        // Set before startIfNeeded, so that the start itself meets the failure.
        rig.monitor->failStart = c.monitorFails;
        rig.controller->startIfNeeded();
        // For a failing row this waits until the error message has arrived. For the others it
        // holds at once while there is no message, so the view is built on a settled monitor state
        // in both cases.
        ASSERT_TRUE(spinUntil([&] { return rig.controller->monitorErrorMessage().has_value() == c.monitorFails; }));
        StatusView view(*rig.controller);
        EXPECT_TRUE(spinUntil([&] { return view.statusLine() == c.line; })) << view.statusLine().toStdString();
    }
}

TEST(StatusView, isLaidOutAsDesignedAndFollowsTheControllerLive) {
    ControllerRig rig("sk-x", std::nullopt, {PermissionState::granted, PermissionState::denied, PermissionState::granted});
    rig.controller->refreshStatus();
    StatusView view(*rig.controller);
    view.show();
    // The geometry below is read only once the view is visible, since the layout places the
    // children when the view is shown.
    ASSERT_TRUE(spinUntil([&] { return view.isVisible(); }));
    auto* line = view.findChild<QLabel*>("statusLine");
    auto* configure = view.findChild<QPushButton*>("configureButton");
    auto* quit = view.findChild<QPushButton*>("quitButton");
    EXPECT_EQ(line->font().pixelSize(), 12);
    EXPECT_EQ(line->font().weight(), QFont::DemiBold);
    EXPECT_EQ(configure->text(), "Configure");
    EXPECT_EQ(quit->text(), "Quit");
    EXPECT_GE(view.width(), 220);
    // Padding 10, spacing 10, in this order, each framed to the full width.
    EXPECT_EQ(line->geometry().topLeft(), QPoint(10, 10));
    // QRect::bottom() is top + height - 1, so the + 1 reaches the first row below the label and
    // the 10 is the spacing. A label at y = 10 that is 15 high has bottom() 24, and the button has
    // to start at 35.
    EXPECT_EQ(configure->geometry().top(), line->geometry().bottom() + 1 + 10);
    EXPECT_EQ(quit->geometry().top(), configure->geometry().bottom() + 1 + 10);
    // The 20 is the padding of 10 on the left and on the right.
    EXPECT_EQ(configure->width(), view.width() - 20);
    EXPECT_EQ(view.height(), quit->geometry().bottom() + 1 + 10);
    EXPECT_EQ(line->text(), "Status: Not enough permissions");

    // Live: a refresh that finds the permission granted changes the line at once.
    rig.permissions->set({PermissionState::granted, PermissionState::granted, PermissionState::granted});
    // No event loop runs between this call and the check, so the label has to change inside
    // refreshStatus itself. A queued update would fail here.
    rig.controller->refreshStatus();
    EXPECT_EQ(line->text(), "Status: Ready");
    // Shrinks the view to its new content first. Otherwise it could still have the width of the
    // longer status before, and the minimum would not be tested.
    view.adjustSize();
    EXPECT_GE(view.width(), 220);  // a short status keeps the minimum width
    // Every permission is granted at this point, so the missing key alone has to replace "Ready".
    rig.controller->setAPIKeyConfigured(false);
    EXPECT_EQ(line->text(), "Status: OpenAI key not configured");
}

// A setting the request would refuse shows in the window, in the request's own words,
// read afresh whenever the window opens.
TEST(StatusView, saysWhichTranscriptionSettingCannotBeSent) {
    // Shared with the provider lambda below, which copies out the current value on each call.
    // Assigning to *current therefore changes what the next read gets, with the same rig,
    // controller and view.
    auto current = std::make_shared<TranscriptionSettings>();
    AppConfig config;
    config.keyProvider = [] { return std::string("sk-x"); };
    config.settingsProvider = [current] { return *current; };
    ControllerRig rig("sk-x", std::nullopt, {PermissionState::granted, PermissionState::granted, PermissionState::granted},
                      nullptr, config);
    rig.controller->refreshStatus();
    StatusView view(*rig.controller);
    view.show();
    ASSERT_TRUE(spinUntil([&] { return view.isVisible(); }));

    struct Case {
        const char* name;
        TranscriptionSettings settings;
        std::string says;  // empty: nothing to say
    };
    // Each middle row breaks one setting, and its text is only the start of the expected message.
    // The last row follows the broken ones to show that an earlier message is cleared again.
    const std::vector<Case> cases = {
        {"valid", {}, ""},
        {"unknown language", {"whisper-1", "xx", ""}, "The language setting \"xx\" is not a known ISO 639-1"},
        {"prompt of 2,000 bytes", {"whisper-1", "en", std::string(2000, 'a')}, "The prompt setting is 2000 bytes long"},
        {"empty model", {"", "en", ""}, "The model setting is empty"},
        {"valid again", {"whisper-1", "auto", "Murmurly, PipeWire"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *current = c.settings;
        // The assignment above notifies nobody. Hiding and showing the view is what makes it read
        // the settings again, so without this pair the previous row's text would remain.
        view.hide();
        view.show();
        const std::string shown = view.settingsProblemLine().toStdString();
        if (c.says.empty()) {
            EXPECT_EQ(shown, "");
            // The label stays a child of the view and is merely hidden, which is why findChild can
            // be dereferenced here too.
            EXPECT_FALSE(view.findChild<QLabel*>("settingsProblem")->isVisible());
        } else {
            // rfind with position 0 can match only at the very start, so this is a "starts with"
            // test: 0 on a match, npos otherwise.
            EXPECT_EQ(shown.rfind(c.says, 0), 0u) << shown;
            // The whole text is compared with settingsProblem, so the view cannot drift into
            // wording of its own.
            EXPECT_EQ(shown, settingsProblem(c.settings).value_or("")) << "not the request's own rule";
            EXPECT_TRUE(view.findChild<QLabel*>("settingsProblem")->isVisible());
        }
        // A settings problem has its own label and leaves the status line alone.
        EXPECT_EQ(view.statusLine(), "Status: Ready");
    }
}

TEST(StatusView, configureOpensTheConfigurationAndQuitEndsTheApplication) {
    ControllerRig rig;
    StatusView view(*rig.controller);
    int finished = 0;
    QObject::connect(&view, &StatusView::finished, [&] { ++finished; });
    view.findChild<QPushButton*>("configureButton")->click();
    EXPECT_TRUE(spinUntil([] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "MurmurlyConfigurationWindow" && w->isVisible()) return true;
        return false;
    }));
    view.findChild<QPushButton*>("quitButton")->click();
    // The rig's terminator counts the request to quit, so the test process itself carries on.
    EXPECT_TRUE(spinUntil([&] { return rig.terminator->calls == 1; }));
    // One signal from each button: Configure and Quit both report that the view is finished with.
    EXPECT_EQ(finished, 2);
}

TEST(TrayItem, opensTheStatusWindowWithAFreshStatusEachTime) {
    ControllerRig rig("sk-x", std::nullopt, {PermissionState::denied, PermissionState::granted, PermissionState::granted});
    rig.controller->refreshStatus();
    TrayItem tray(rig.controller);
    // The permission is granted meanwhile; opening the window reads it again.
    rig.permissions->set({PermissionState::granted, PermissionState::granted, PermissionState::granted});
    // Nothing calls refreshStatus after the permissions were changed, so "Ready" can only come
    // from the reading done on opening.
    tray.openStatusWindow();
    ASSERT_TRUE(spinUntil([] { return statusWindow() && statusWindow()->isVisible(); }));
    // This pointer is used again after the window has been hidden and reopened, which relies on
    // the tray item keeping one window and one view instead of building new ones.
    auto* view = statusWindow()->findChild<StatusView*>();
    EXPECT_EQ(view->statusLine(), "Status: Ready");
    EXPECT_GE(statusWindow()->width(), 220);
    // Frameless and inside the screen.
    EXPECT_TRUE(statusWindow()->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(QApplication::primaryScreen()->geometry().contains(statusWindow()->geometry()));

    // Hidden first, so that the next wait for visibility cannot be satisfied by the earlier
    // opening.
    statusWindow()->hide();
    // A permission that was not asked for yet counts as missing, just like a denied one.
    rig.permissions->set({PermissionState::granted, PermissionState::notDetermined, PermissionState::granted});
    tray.openStatusWindow();
    ASSERT_TRUE(spinUntil([] { return statusWindow()->isVisible(); }));
    EXPECT_EQ(view->statusLine(), "Status: Not enough permissions");
    statusWindow()->hide();
}

TEST(TrayItem, iconFollowsTheDictationState) {
    ControllerRig rig;
    rig.controller->startIfNeeded();
    TrayItem tray(rig.controller);
    EXPECT_EQ(tray.shownIcon(), DictationState::Kind::idle);

    // A dictation whose upload cannot reach the server: recording, transcribing, error, idle.
    std::vector<DictationState::Kind> seen;
    // Notes the icon only when it differs from the last one noted, so repeated notifications in
    // one state add nothing. The emptiness test has to come first, because back() on an empty
    // vector is undefined.
    auto token = rig.controller->addObserver([&] {
        if (seen.empty() || seen.back() != tray.shownIcon()) seen.push_back(tray.shownIcon());
    });
    rig.controller->handleFnEvent(FnKeyEvent::pressed);
    ASSERT_TRUE(spinUntil([&] { return tray.shownIcon() == DictationState::Kind::recording; }));
    testing::spin(250);
    rig.controller->handleFnEvent(FnKeyEvent::released);
    ASSERT_TRUE(spinUntil([&] { return tray.shownIcon() == DictationState::Kind::error; }));
    // The error icon goes back to idle by itself after a while, hence a longer limit than the
    // default 3000 ms.
    ASSERT_TRUE(spinUntil([&] { return tray.shownIcon() == DictationState::Kind::idle; }, 4000));
    // The observer refers to seen and tray by reference, and both are destroyed before the rig.
    // Removing it here keeps the controller from calling into dead objects.
    rig.controller->removeObserver(token);
    const std::vector<DictationState::Kind> expected = {DictationState::Kind::recording,
                                                        DictationState::Kind::transcribing,
                                                        DictationState::Kind::error, DictationState::Kind::idle};
    EXPECT_EQ(seen, expected);
}

// Press, hold long enough to count, release; back to idle (through the error display when
// the upload fails).
void dictate(ControllerRig& rig) {
    rig.controller->handleFnEvent(FnKeyEvent::pressed);
    // A failed ASSERT_TRUE returns from dictate only. The calling test goes on, so its later
    // checks may fail as a consequence.
    ASSERT_TRUE(spinUntil([&] { return rig.controller->dictationState().kind() == DictationState::Kind::recording; }));
    testing::spin(250);
    rig.controller->handleFnEvent(FnKeyEvent::released);
    ASSERT_TRUE(spinUntil([&] { return rig.controller->dictationState().kind() != DictationState::Kind::recording; }));
    ASSERT_TRUE(spinUntil([&] { return rig.controller->dictationState().kind() == DictationState::Kind::idle; }, 5000));
}

TEST(StatusView, aRecordingWhoseUploadFailedIsSentAgainFromTheStatusWindowAndTheTray) {
    ControllerRig rig;
    rig.controller->startIfNeeded();
    // The tray and the view share one controller, so a change in what is kept has to show in both.
    TrayItem tray(rig.controller);
    StatusView view(*rig.controller);
    view.show();
    auto* retry = view.findChild<QPushButton*>("retryButton");
    ASSERT_NE(retry, nullptr);
    EXPECT_FALSE(retry->isVisible()) << "nothing kept yet";
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(tray.menuEntries(), (std::vector<std::string>{"Configure", "Quit"}));

    // No connection, twice: the recording is kept and offered.
    rig.http->lineUp({std::nullopt, std::nullopt});
    dictate(rig);
    // One dictation uses up both answers: the upload is tried a second time before the recording
    // is kept. The user is still notified only once, as the count below checks.
    EXPECT_EQ(rig.http->requests, 2);
    EXPECT_EQ(rig.kept->count(), 1u);
    ASSERT_TRUE(spinUntil([&] { return retry->isVisible(); }));
    EXPECT_EQ(retry->text(), "Retry");
    EXPECT_EQ(tray.menuEntries(), (std::vector<std::string>{"Retry", "Configure", "Quit"}));
    EXPECT_EQ(rig.log->count("notify:Murmurly Error|Transcription error: Couldn't connect to server The recording is "
                             "kept: choose \"Retry\" in Murmurly's menu, or run \"murmurly retry\"."),
              1u);

    // The server is back: sent again, typed, and the offer goes.
    rig.http->lineUp({"said again"});
    retry->click();
    ASSERT_TRUE(spinUntil([&] { return rig.log->count("insert:said again") == 1; }));
    ASSERT_TRUE(spinUntil([&] { return !retry->isVisible(); }));
    EXPECT_EQ(rig.kept->count(), 0u);
    EXPECT_EQ(tray.menuEntries(), (std::vector<std::string>{"Configure", "Quit"}));

    // Nothing kept any more: the controller says so rather than starting anything.
    try {
        // Reaching the line after this call is the failure. An exception of another type passes
        // the catch and is reported by the test framework.
        rig.controller->retryKeptRecording();
        ADD_FAILURE() << "started a retry of nothing";
    } catch (const Failure<RecordingKeepingError>& failure) {
        EXPECT_STREQ(failure.what(), "No recording is waiting to be sent again.");
    }
}

TEST(StatusView, listsThisRunsTranscriptsNewestFirstWithCopyAndClear) {
    ControllerRig rig;
    rig.controller->startIfNeeded();
    StatusView view(*rig.controller);
    view.show();
    EXPECT_TRUE(view.listedTranscripts().isEmpty());
    // The answers are used in order, one for each dictation, so "first words" belongs to the older
    // one.
    rig.http->lineUp({"first words", "second words"});
    dictate(rig);
    dictate(rig);
    ASSERT_TRUE(spinUntil([&] { return view.listedTranscripts().size() == 2; }));
    EXPECT_EQ(view.listedTranscripts(), (QStringList{"second words", "first words"}));
    const auto rows = view.findChildren<QLabel*>("recentTranscript");
    ASSERT_EQ(rows.size(), 2);
    const auto copies = view.findChildren<QPushButton*>("copyTranscriptButton");
    ASSERT_EQ(copies.size(), 2);
    // The older one, as if typed into the wrong window.
    QPushButton* older = nullptr;
    // A widget's own position is relative to its parent, so mapTo brings both buttons into the
    // view's coordinates. The greater y is further down, and with the newest on top that is the
    // older transcript. The order of findChildren is not relied on.
    for (auto* c : copies)
        if (!older || c->mapTo(&view, QPoint()).y() > older->mapTo(&view, QPoint()).y()) older = c;
    older->click();
    ASSERT_TRUE(spinUntil([&] { return rig.log->count("clipboard:first words") == 1; }));
    EXPECT_EQ(older->text(), "Copied");

    view.findChild<QPushButton*>("clearTranscriptsButton")->click();
    ASSERT_TRUE(spinUntil([&] { return view.listedTranscripts().isEmpty(); }));
    EXPECT_TRUE(rig.controller->recentTranscripts().empty());
    // The rows have to be gone from the widget tree, not just hidden, since findChildren would
    // also find hidden labels.
    EXPECT_TRUE(view.findChildren<QLabel*>("recentTranscript").isEmpty());
}

}  // namespace
}  // namespace murmurly

namespace murmurly {
namespace {

// With a tray host on the display (trayer, an XEmbed tray), the icon is embedded and a
// click on it opens the status window next to it.
TEST(TrayItem, clickingTheEmbeddedIconOpensTheStatusWindowNextToIt) {
    QProcess host;
    host.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                          "--heighttype", "pixel", "--height", "24", "--SetDockType", "false"});
    // Without the host program the test is skipped, not failed. If a later assertion returns
    // early, the destructor of QProcess still kills the host.
    if (!host.waitForStarted(3000)) GTEST_SKIP() << "trayer is not installed";
    ASSERT_TRUE(spinUntil([] { return TrayItem::isSystemTrayAvailable(); }, 5000));

    ControllerRig rig;
    TrayItem tray(rig.controller);
    QRect icon;
    // A rectangle that is invalid or at most 4 pixels wide is not yet accepted as the icon's
    // place.
    ASSERT_TRUE(spinUntil([&] {
        const auto r = tray.iconRect();
        icon = QRect(r.x, r.y, r.width, r.height);
        return icon.isValid() && icon.width() > 4;
    }, 5000));
    // The host maps the embedded icon a moment after it reports its place.
    testing::spin(500);
    // Read again, because the icon may have moved during the pause and the click needs its present
    // place.
    const auto settled = tray.iconRect();
    icon = QRect(settled.x, settled.y, settled.width, settled.height);
    // A real pointer click goes through the display and the tray host, which calling
    // openStatusWindow directly would bypass.
    testing::run("xdotool", {"mousemove", QString::number(icon.center().x()), QString::number(icon.center().y()),
                             "click", "1"});
    ASSERT_TRUE(spinUntil([] { return statusWindow() && statusWindow()->isVisible(); }));
    const QRect popup = statusWindow()->geometry();
    // The host sits at the top edge: the window opens right below the icon.
    EXPECT_EQ(popup.top(), icon.bottom() + 1);
    // The icon sits near the right edge, so the window may be shifted sideways to stay on the
    // screen, but by no more than its own width.
    EXPECT_LE(std::abs(popup.left() - icon.left()), popup.width());
    EXPECT_TRUE(QApplication::primaryScreen()->geometry().contains(popup));
    statusWindow()->hide();
    host.kill();
    host.waitForFinished(3000);
}

}  // namespace
}  // namespace murmurly
