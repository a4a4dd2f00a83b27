// The configuration window on the X display, driven through a real controller.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ui/configuration_view.h"
#include "app/hub_model_library.h"
#include <QProgressBar>
#include "controller_rig.h"
#include "support/command_output.h"
#include "core/ini_preferences_store.h"
#include "linux/dbus/secret_service_credential_store.h"
#include "support/session_helpers.h"
#include "ui_test_support.h"

namespace murmurly {
namespace {

using testing::ControllerRig;
using testing::spin;
using testing::spinUntil;

// Looks the window up afresh by its object name, so it gives nullptr until a controller has shown
// the window once. A closed window is still found, since closing only hides it.
QWidget* window() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "MurmurlyConfigurationWindow") return w;
    return nullptr;
}

// The view now in the window (the previous one may await deletion).
ConfigurationView* view() {
    // The window itself must exist, or this dereferences nullptr. While it is closed its views are
    // not visible either, so the result is nullptr then.
    for (auto* v : window()->findChildren<ConfigurationView*>())
        if (v->isVisible()) return v;
    return nullptr;
}

// Finds a widget of type T by object name in the current view. A wrong name or a type that does
// not match gives nullptr, and text() uses the result unchecked, so a visible view has to be there
// first. Pointers obtained here belong to that view and must be looked up again after the next
// showConfiguration().
template <class T = QLabel>
T* child(const char* name) {
    return view()->findChild<T*>(name);
}

QString text(const char* name) { return child(name)->text(); }

// The visible texts of labels and buttons from the top down (left to right in a row).
QStringList textsInOrder() {
    struct Item {
        QPoint at;
        QString text;
    };
    std::vector<Item> items;
    for (QWidget* w : view()->findChildren<QWidget*>()) {
        // Widgets scrolled out of sight still count as visible to Qt, so the whole form is listed
        // and not just the part in the viewport.
        if (!w->isVisible()) continue;
        QString t;
        if (auto* l = qobject_cast<QLabel*>(w)) t = l->text();
        // Buttons get brackets to tell them from labels. Combo boxes, line edits and check boxes
        // yield no text and are left out of the list.
        if (auto* b = qobject_cast<QPushButton*>(w)) t = "[" + b->text() + "]";
        if (t.isEmpty()) continue;
        // The vertical centre is used so that widgets of different heights in one row line up: a
        // 20 pixel label at y 100 and a 30 pixel button at y 95 both give 110.
        items.push_back({w->mapTo(view(), QPoint(0, w->height() / 2)), t});
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return std::abs(a.at.y() - b.at.y()) > 4 ? a.at.y() < b.at.y() : a.at.x() < b.at.x();
    });
    QStringList texts;
    for (auto& i : items) texts << i.text;
    return texts;
}

TEST(ConfigurationWindow, firstShowCreatesTheCentredTitledFixedWindowInFront) {
    ControllerRig rig;
    // The window is made on the first showConfiguration(), not with the controller. This also
    // needs no window left over from an earlier test in the same process.
    EXPECT_EQ(window(), nullptr);
    rig.controller->showConfiguration();
    ASSERT_NE(window(), nullptr);
    ASSERT_TRUE(spinUntil([] { return window()->isVisible() && window()->isActiveWindow(); }));
    QWidget* w = window();
    EXPECT_EQ(w->windowTitle(), "Murmurly Configuration");
    EXPECT_EQ(w->width(), 560);
    EXPECT_GE(w->height(), 520);
    EXPECT_EQ(w->minimumSize(), w->maximumSize());  // not resizable
    EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);
    const QRect screen = QApplication::primaryScreen()->availableGeometry();
    // One pixel of slack for integer centres, where an odd and an even size cannot match exactly.
    EXPECT_NEAR(w->geometry().center().x(), screen.center().x(), 1);
    EXPECT_NEAR(w->geometry().center().y(), screen.center().y(), 1);
}

// The stored key is there but hidden, and each permission's state, hint and button sit in
// that permission's own row.
TEST(ConfigurationWindow, showsTheStoredKeyHiddenAndEachPermissionInItsOwnRow) {
    // The snapshot lists microphone, accessibility and input monitoring in that order, and a
    // different state for each exposes a row wired to the wrong permission.
    ControllerRig rig("sk-stored", std::nullopt,
                      {PermissionState::granted, PermissionState::denied, PermissionState::notDetermined});
    rig.controller->showConfiguration();
    ASSERT_TRUE(spinUntil([] { return window() && window()->isVisible(); }));
    auto* field = child<QLineEdit>("apiKeyField");
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field->text(), "sk-stored");
    EXPECT_EQ(text("keyStatus"), "Status: Configured");

    struct Row {
        const char* name;
        QString state;
        QString hint;
        QString button;
    };
    for (const Row& r : {Row{"microphone", "Microphone: Granted", "Navigate: Settings -> Privacy -> Microphone",
                             "Open Microphone Settings"},
                         Row{"accessibility", "Accessibility: Denied",
                             "Navigate: Settings -> Accessibility -> turn on assistive technologies",
                             "Open Accessibility Settings"},
                         Row{"inputMonitoring", "Input Monitoring: Not Determined",
                             "Navigate: add yourself to the input group: sudo usermod -aG input $USER, then log in "
                             "again",
                             "Open Input Monitoring Settings"}}) {
        // Searching from the row and not from the view is what ties the hint and button to their
        // permission; the same text in a neighbouring row would not satisfy it.
        QWidget* row = view()->findChild<QWidget*>(QString(r.name) + "Row");
        ASSERT_NE(row, nullptr) << r.name;
        QStringList texts;
        for (auto* l : row->findChildren<QLabel*>()) texts << l->text();
        EXPECT_TRUE(texts.contains(r.state)) << r.name << ": " << texts.join(" | ").toStdString();
        EXPECT_TRUE(texts.contains(r.hint)) << r.name << ": " << texts.join(" | ").toStdString();
        EXPECT_EQ(row->findChild<QPushButton*>()->text(), r.button) << r.name;
    }
    EXPECT_EQ(text("triggerKey"), "Fn");
    EXPECT_EQ(text("overallStatus"), "Overall Status: Not enough permissions");
}

TEST(ConfigurationWindow, savesTheTrimmedKeyAndSaysSo) {
    ControllerRig rig("");
    rig.controller->showConfiguration();
    ASSERT_TRUE(spinUntil([] { return window() && window()->isVisible(); }));
    EXPECT_EQ(text("keyStatus"), "Status: Not configured");
    EXPECT_EQ(text("overallStatus"), "Overall Status: OpenAI key not configured");
    EXPECT_FALSE(child("saveMessage")->isVisible());

    // The blanks and the newline check the trimming: the controller and the keyring get "sk-new"
    // while the field keeps all that was typed.
    child<QLineEdit>("apiKeyField")->setText("  sk-new \n");
    child<QPushButton>("saveButton")->click();
    EXPECT_EQ(rig.controller->config().apiKey(), "sk-new") << "in effect before the keyring has answered";
    EXPECT_TRUE(child("saveMessage")->isVisible());
    // The keyring write ends later than the click handler, so its message and the stored value are
    // only expected after the event loop has run.
    EXPECT_TRUE(spinUntil([] { return text("saveMessage") == "API key saved on this computer."; }))
        << text("saveMessage").toStdString();
    EXPECT_EQ(rig.credentials->read("Murmurly.OpenAIAPIKey"), "sk-new");
    EXPECT_EQ(child<QLineEdit>("apiKeyField")->text(), "  sk-new \n");  // as typed
    EXPECT_EQ(text("keyStatus"), "Status: Configured");
    EXPECT_TRUE(rig.controller->apiKeyConfigured());
    // The message stands to the right of the button.
    EXPECT_GT(child("saveMessage")->mapTo(view(), QPoint()).x(),
              child<QPushButton>("saveButton")->mapTo(view(), QPoint()).x() + child<QPushButton>("saveButton")->width());

    // An empty field saves an empty key.
    child<QLineEdit>("apiKeyField")->clear();
    child<QPushButton>("saveButton")->click();
    EXPECT_EQ(text("keyStatus"), "Status: Not configured");
    EXPECT_TRUE(spinUntil([&] { return rig.credentials->read("Murmurly.OpenAIAPIKey").empty(); }));
    EXPECT_EQ(text("overallStatus"), "Overall Status: OpenAI key not configured");
}

TEST(ConfigurationWindow, prefillsTheKeyFromTheEnvironment) {
    ControllerRig rig("", std::string("sk-from-env"));
    rig.controller->showConfiguration();
    ASSERT_TRUE(spinUntil([] { return window() && window()->isVisible(); }));
    EXPECT_EQ(child<QLineEdit>("apiKeyField")->text(), "sk-from-env");
    EXPECT_EQ(text("keyStatus"), "Status: Configured");
}

TEST(ConfigurationWindow, comesBackWhereTheUserLeftItWithAFreshView) {
    ControllerRig rig;
    rig.controller->showConfiguration();
    ASSERT_TRUE(spinUntil([] { return window() && window()->isVisible(); }));
    QWidget* first = window();
    child<QLineEdit>("apiKeyField")->setText("sk-typed");
    child<QPushButton>("saveButton")->click();
    // Typed after the save and never saved: the reopened view must show "sk-typed", the value in
    // effect, and drop this draft.
    child<QLineEdit>("apiKeyField")->setText("sk-unsaved draft");
    ASSERT_TRUE(child("saveMessage")->isVisible());

    first->move(first->pos() + QPoint(-100, 40));
    // The move is carried out by the window manager, so the position to compare with is read only
    // once it has taken effect.
    ASSERT_TRUE(spinUntil([&] { return first->pos().x() < 300; }));
    const QPoint moved = first->pos();
    first->close();
    ASSERT_TRUE(spinUntil([&] { return !first->isVisible(); }));
    EXPECT_EQ(window(), first);  // hidden, not destroyed

    rig.controller->showConfiguration();
    ASSERT_TRUE(spinUntil([&] { return first->isVisible(); }));
    EXPECT_EQ(window(), first);
    EXPECT_EQ(first->pos(), moved);
    EXPECT_EQ(child<QLineEdit>("apiKeyField")->text(), "sk-typed");
    EXPECT_FALSE(child("saveMessage")->isVisible());
}

// A keyring that accepts the connection and never answers: the window opens, shows that
// the keyring is being read, saves without waiting and keeps the key when closed mid-save.
TEST(ConfigurationWindow, staysResponsiveWithAKeyringThatNeverAnswers) {
    testing::SilentSocket silent;
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + silent.path());
    // Each keyring call is given up after 5 s, as in the app.
    ControllerRig rig("", std::nullopt,
                      {PermissionState::granted, PermissionState::granted, PermissionState::granted},
                      std::make_shared<SecretServiceCredentialStore>());
    const auto start = std::chrono::steady_clock::now();
    rig.controller->showConfiguration();
    ASSERT_TRUE(spinUntil([] { return window() && window()->isVisible(); }));
    // Less than the 5 s after which a keyring call is given up, so an opening that waited for one
    // such call would miss this limit.
    EXPECT_LT(testing::secondsSince(start), 2.0) << "opening waited on the keyring";
    EXPECT_EQ(text("keyStatus"), QString::fromUtf8("Status: Reading the keyring\u2026"));

    child<QLineEdit>("apiKeyField")->setText("sk-typed");
    const auto click = std::chrono::steady_clock::now();
    child<QPushButton>("saveButton")->click();
    EXPECT_LT(testing::secondsSince(click), 2.0) << "the save waited on the keyring";
    EXPECT_EQ(text("saveMessage"), QString::fromUtf8("Saving to the keyring\u2026"));
    EXPECT_EQ(text("keyStatus"), "Status: Configured");
    EXPECT_EQ(rig.controller->config().apiKey(), "sk-typed");

    // The event loop runs on while the keyring is silent, and the save's end is told.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(50);
    EXPECT_TRUE(spinUntil([] { return text("saveMessage").startsWith("The keyring did not answer"); }, 30000))
        << text("saveMessage").toStdString();
    // More than 20 ticks of 50 ms mean the event loop ran for over a second during the wait; a
    // save that blocked it for the 5 s would leave few, as a QTimer does not catch up on missed
    // timeouts.
    EXPECT_GT(ticks, 20);

    // A save the window does not live to see is still in effect.
    child<QLineEdit>("apiKeyField")->setText("sk-second");
    child<QPushButton>("saveButton")->click();
    window()->close();
    rig.controller->showConfiguration();  // a fresh view; the old one is deleted
    // view() is tested first because child() would dereference it. The key is shown again from the
    // controller's setting, as the silent keyring can supply none.
    EXPECT_TRUE(spinUntil([] { return view() && child<QLineEdit>("apiKeyField")->text() == "sk-second"; }));
    EXPECT_EQ(rig.controller->config().apiKey(), "sk-second");
}

TEST(ConfigurationWindow, followsTheControllerAndCallsItsOperations) {
    ControllerRig rig;
    rig.controller->showConfiguration();
    ASSERT_TRUE(spinUntil([] { return window() && window()->isVisible(); }));
    EXPECT_EQ(text("overallStatus"), "Overall Status: Ready");

    // Refresh re-reads the permissions.
    rig.permissions->set({PermissionState::granted, PermissionState::granted, PermissionState::denied});
    child<QPushButton>("refreshButton")->click();
    EXPECT_EQ(text("inputMonitoringState"), "Input Monitoring: Denied");
    EXPECT_EQ(text("overallStatus"), "Overall Status: Not enough permissions");

    // Test Permissions asks for each permission in the background, then shows the result.
    rig.permissions->set({PermissionState::granted, PermissionState::granted, PermissionState::granted});
    child<QPushButton>("testPermissionsButton")->click();
    // Waits because the requests run in the background, unlike Refresh, whose result is expected
    // right after the click.
    EXPECT_TRUE(spinUntil([] { return text("overallStatus") == "Overall Status: Ready"; }));
    EXPECT_EQ(rig.log->count("permissions.requestInputMonitoring"), 1u);

    // Each row's button opens its settings.
    const std::vector<std::pair<const char*, SettingsPane>> rows = {{"microphoneButton", SettingsPane::microphone},
                                                                    {"accessibilityButton", SettingsPane::accessibility},
                                                                    {"inputMonitoringButton", SettingsPane::inputMonitoring}};
    for (auto& [button, pane] : rows) {
        // Cleared so that front() is the first link this button opened and not one left by the row
        // before.
        rig.settings->opened.clear();
        child<QPushButton>(button)->click();
        ASSERT_FALSE(rig.settings->opened.empty()) << button;
        EXPECT_EQ(rig.settings->opened.front(), settingsLinks(pane).front()) << button;
    }
}

TEST(ConfigurationWindow, readsTheNewPushToTalkKeyFromTheKeyboard) {
    ControllerRig rig;
    // Set before any key is chosen: rig.monitor then turns down KEY_A with a reason, which the
    // second capture below relies on.
    rig.monitor->refused = {"KEY_A"};
    rig.controller->showConfiguration();
    ASSERT_TRUE(spinUntil([] { return window() && window()->isActiveWindow(); }));
    EXPECT_EQ(text("triggerKey"), "Fn");

    // The X input focus on the window, whatever earlier programs on the display left.
    testing::run("xdotool", {"windowfocus", "--sync", QString::number(window()->winId())});
    // xdotool takes X keysyms, while the monitor is given kernel key names, so these presses also
    // cover the translation: "Pause" becomes KEY_PAUSE and "a" becomes KEY_A.
    auto press = [](const char* keysym) { testing::run("xdotool", {"key", keysym}); };

    child<QPushButton>("changeKeyButton")->click();
    // The button is disabled while the window waits for a key, which is what the Escape step below
    // uses to see that waiting has ended.
    EXPECT_FALSE(child<QPushButton>("changeKeyButton")->isEnabled());
    press("Pause");
    EXPECT_TRUE(spinUntil([] { return text("triggerKey") == "Pause"; })) << text("triggerKey").toStdString();
    EXPECT_EQ(rig.monitor->key, "KEY_PAUSE");
    EXPECT_FALSE(child("triggerKeyError")->isVisible());

    // A key the monitor refuses: its reason shows, the key stays.
    child<QPushButton>("changeKeyButton")->click();
    press("a");
    EXPECT_TRUE(spinUntil([] { return child("triggerKeyError")->isVisible(); }));
    EXPECT_TRUE(text("triggerKeyError").contains("KEY_A")) << text("triggerKeyError").toStdString();
    EXPECT_EQ(text("triggerKey"), "Pause");

    // Escape gives up without a change, and keys then go to the window as usual.
    child<QPushButton>("changeKeyButton")->click();
    press("Escape");
    // Keys are captured until this turns true; typing the x sooner could have it taken as the new
    // push-to-talk key.
    EXPECT_TRUE(spinUntil([] { return child<QPushButton>("changeKeyButton")->isEnabled(); }));
    EXPECT_EQ(rig.monitor->key, "KEY_PAUSE");
    child<QLineEdit>("apiKeyField")->setFocus();
    child<QLineEdit>("apiKeyField")->clear();
    press("x");
    EXPECT_TRUE(spinUntil([] { return child<QLineEdit>("apiKeyField")->text() == "x"; }));
}

// The whole window as the app shows it (transcription settings included) on a laptop's
// 1366 x 768 screen: at most 700 pixels tall, and whatever does not fit is reached by
// scrolling, the bottom row included.
TEST(ConfigurationWindow, fitsALaptopScreenAndScrollsToEverything) {
    ControllerRig rig;
    testing::TempDir configDir;
    auto store = std::make_shared<IniPreferencesStore>(configDir.path() / "murmurly.conf");
    rig.useSettingsFile(store, {});
    rig.controller->showConfiguration();
    ASSERT_TRUE(spinUntil([] { return window() && window()->isVisible(); }));
    EXPECT_LE(window()->height(), 700);
    EXPECT_EQ(window()->width(), 560);
    auto* scroll = window()->findChild<QScrollArea*>("configurationScroll");
    ASSERT_NE(scroll, nullptr);
    QWidget* last = child<QPushButton>("testPermissionsButton");
    scroll->ensureWidgetVisible(last);
    spin(50);
    // The lowest pixel row of a button 30 high is 29, since 30 would already lie below it; hence
    // the minus one. In viewport coordinates this row must be inside the visible rectangle.
    const QPoint bottom = last->mapTo(scroll->viewport(), QPoint(0, last->height() - 1));
    EXPECT_TRUE(scroll->viewport()->rect().contains(bottom)) << "the bottom row cannot be scrolled to";
    // A maximum of 0 leaves the bar no range, so the form is no wider than the viewport.
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << "nothing hides to the side";
}

// "Start Murmurly at login" writes the desktop's autostart entry and removes it again; a
// fresh window shows what the file says.
TEST(ConfigurationWindow, startAtLoginWritesAndRemovesTheAutostartEntry) {
    testing::TempDir config;
    // Set before the rig is built so that the entry is looked for and written in the temporary
    // directory, not in the real configuration of whoever runs the test.
    testing::ScopedEnv home("XDG_CONFIG_HOME", config.path().string());
    const auto entry = config.path() / "autostart" / "murmurly.desktop";
    ControllerRig rig;
    rig.controller->showConfiguration();
    ASSERT_TRUE(spinUntil([] { return window() && window()->isVisible(); }));
    auto* start = child<QCheckBox>("autostartSwitch");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->text(), "Start Murmurly at login");
    EXPECT_FALSE(start->isChecked());

    start->click();
    ASSERT_TRUE(std::filesystem::exists(entry));
    // The validator prints nothing for a good entry, so the output is just the echoed exit status;
    // any warning, merged in by 2>&1, would make the comparison fail.
    EXPECT_EQ(testing::commandOutput("desktop-file-validate '" + entry.string() + "' 2>&1; echo status $?"), "status 0\n");
    std::ifstream in(entry);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The leading newline ties Exec= to the start of a line, and the slash requires an absolute
    // path.
    EXPECT_NE(text.find("\nExec=/"), std::string::npos) << text;

    window()->close();
    rig.controller->showConfiguration();
    ASSERT_TRUE(spinUntil([] { return view() != nullptr; }));
    EXPECT_TRUE(child<QCheckBox>("autostartSwitch")->isChecked());
    child<QCheckBox>("autostartSwitch")->click();
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(child("autostartMessage")->isVisible());
}

TEST(ConfigurationWindow, theHandsFreeSwitchKeepsItsSettingInTheFile) {
    ControllerRig rig;
    testing::TempDir configDir;
    const auto file = configDir.path() / "murmurly.conf";
    // A comment and an unrelated setting stand in the file beforehand so that the write can be
    // checked for leaving them untouched.
    std::ofstream(file) << "# mine\nlanguage=de\n";
    auto store = std::make_shared<IniPreferencesStore>(file);
    rig.useSettingsFile(store, {});
    rig.controller->showConfiguration();
    ASSERT_TRUE(spinUntil([] { return window() && window()->isVisible(); }));
    auto* handsFree = child<QCheckBox>("handsFreeSwitch");
    ASSERT_NE(handsFree, nullptr);
    EXPECT_FALSE(handsFree->isChecked()) << "off by default";
    handsFree->click();
    // A second store reads the file from disk, so this holds only if the click itself wrote the
    // value; asking store would not prove that. There is no Save step for this switch.
    EXPECT_TRUE(IniPreferencesStore(file).boolean("hands_free"));
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("# mine\nlanguage=de\n"), std::string::npos) << "the user's lines stay";

    window()->close();
    rig.controller->showConfiguration();
    ASSERT_TRUE(spinUntil([] { return view() != nullptr; }));
    EXPECT_TRUE(child<QCheckBox>("handsFreeSwitch")->isChecked());
    child<QCheckBox>("handsFreeSwitch")->click();
    EXPECT_FALSE(IniPreferencesStore(file).boolean("hands_free"));
}

TEST(ConfigurationWindow, choosesLanguageModelAndPromptAndRefusesBadValues) {
    ControllerRig rig;
    testing::TempDir configDir;
    const auto file = configDir.path() / "murmurly.conf";
    std::ofstream(file) << "trigger_key=KEY_RIGHTCTRL\nlanguage=de\n";
    auto store = std::make_shared<IniPreferencesStore>(file);
    // The prompt comes from the environment, the language from the file and the model from
    // neither, so the three fields cover the three sources of a setting.
    rig.useSettingsFile(store, {{"MURMURLY_PROMPT", "from the environment"}});
    rig.controller->showConfiguration();
    ASSERT_TRUE(spinUntil([] { return window() && window()->isVisible(); }));

    const QStringList texts = textsInOrder();
    const QStringList section = {"Transcription", "Engine", "Local model", "Not downloaded yet.", "Language",
                                 "Cloud model", "Prompt",
                                 "Set by the environment, which wins over this window: MURMURLY_PROMPT",
                                 "[Save Transcription Settings]", "[Test Permissions]"};
    // Everything from the heading on must follow without gaps, ending in the Test Permissions
    // button after the section. mid() takes the ten entries to compare; a label added in between,
    // or a moved one, fails here.
    const qsizetype at = texts.indexOf("Transcription");
    ASSERT_GT(at, texts.indexOf("Push-to-talk key")) << texts.join("\n").toStdString();
    EXPECT_EQ(texts.mid(at, section.size()), section) << texts.join("\n").toStdString();

    // What is in effect: the file's language, the default model, the environment's prompt.
    auto* language = child<QComboBox>("languageChoice");
    auto* model = child<QComboBox>("modelChoice");
    auto* prompt = child<QLineEdit>("promptField");
    EXPECT_EQ(language->currentText(), "Deutsch");
    EXPECT_EQ(language->itemText(0), "Automatic");
    for (const char* name : {"English", "Fran\u00e7ais", "\u65e5\u672c\u8a9e", "\u0420\u0443\u0441\u0441\u043a\u0438\u0439"})
        EXPECT_GE(language->findText(QString::fromUtf8(name)), 0) << name;
    EXPECT_EQ(model->currentText(), "whisper-1");
    EXPECT_TRUE(model->isEditable());
    EXPECT_GE(model->findText("gpt-4o-transcribe"), 0);
    EXPECT_GE(model->findText("gpt-4o-mini-transcribe"), 0);
    EXPECT_EQ(prompt->text(), "from the environment");
    EXPECT_FALSE(prompt->isEnabled());

    // Automatic and a model of a self-hosted server; the environment's prompt is not written.
    language->setCurrentIndex(0);
    model->setCurrentText("Systran/faster-whisper-small");
    child<QPushButton>("saveSettingsButton")->click();
    EXPECT_EQ(text("settingsMessage"), "Transcription settings saved.");
    // Index 0, shown as Automatic, is written out as "auto" and so replaces the file's "de".
    EXPECT_EQ(store->string("language"), "auto");
    EXPECT_EQ(store->string("model"), "Systran/faster-whisper-small");
    // Written without the environment's prompt: otherwise that value would stay in force after the
    // variable is gone.
    EXPECT_EQ(store->string("prompt"), "");
    EXPECT_EQ(store->string("trigger_key"), "KEY_RIGHTCTRL");

    // An empty model is refused with its reason, and nothing is written.
    model->setCurrentText("  ");
    child<QPushButton>("saveSettingsButton")->click();
    EXPECT_TRUE(text("settingsMessage").startsWith("The model setting is empty")) << text("settingsMessage").toStdString();
    EXPECT_EQ(store->string("model"), "Systran/faster-whisper-small");

    // A language outside the list shows as its code; shown again, the view reads the file afresh.
    store->set("language", "sw");
    rig.controller->showConfiguration();
    ASSERT_TRUE(spinUntil([] { return view() && child<QComboBox>("languageChoice"); }));
    // Looked up again because language and model point into the view that showConfiguration() has
    // replaced.
    EXPECT_EQ(child<QComboBox>("languageChoice")->currentText(), "sw");
    EXPECT_EQ(child<QComboBox>("modelChoice")->currentText(), "Systran/faster-whisper-small");
    EXPECT_FALSE(child("settingsMessage")->isVisible());
}

// The stand-in model hub (tests/support/model_hub_server.py) as a process of its own,
// serving test-org/whisper-mini.
class StandInHubProcess {
public:
    // Starts the server with its standard output on a pipe and waits for the first line, which
    // carries its endpoint. No object exists until that line has come, so endpoint() can be used
    // at once.
    StandInHubProcess() {
        int out[2];
        // O_CLOEXEC keeps both pipe ends from the child; the dup2 action puts a copy without that
        // flag on its standard output, so the server holds the write end only there.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // posix_spawn does not search PATH, so the interpreter is given by its full path. The list
        // ends in nullptr as exec requires.
        const char* argv[] = {"/usr/bin/python3", MODEL_HUB_SERVER, nullptr};
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) throw std::runtime_error("cannot start python3");
        FILE* lines = ::fdopen(out[0], "r");
        char line[128] = {};
        // Blocks until the server has printed its line. As the parent's copy of the write end is
        // closed by now, a server that exits early brings end of file and the exception, not an
        // endless wait.
        if (!std::fgets(line, sizeof line, lines)) throw std::runtime_error("the stand-in hub did not start");
        std::fclose(lines);
        // fgets keeps the line's newline, which the loop below strips so that paths can be
        // appended to the endpoint.
        endpoint_ = line;
        while (!endpoint_.empty() && endpoint_.back() == '\n') endpoint_.pop_back();
    }
    // Waits after the signal so that the server is gone and leaves no zombie behind.
    ~StandInHubProcess() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& endpoint() const { return endpoint_; }

private:
    // Filled in by posix_spawn before the constructor can finish, and the destructor runs only for
    // a finished object. This matters because kill with -1 would signal every process the user may
    // signal.
    pid_t pid_ = -1;
    std::string endpoint_;
};

TEST(ConfigurationWindow, offersAModelWithItsSizeDownloadsItAndKeepsTheChoice) {
    // Declared first and therefore destroyed last, so the server outlives the rig and its model
    // library.
    StandInHubProcess hub;
    testing::TempDir cache;
    HubPlace place;
    place.endpoint = hub.endpoint();
    // A temporary cache starts empty, so no model counts as present and the test stays out of the
    // user's own downloads.
    place.cache = cache.path();
    // No key: the window offers a download beside the key.
    ControllerRig rig("", std::nullopt, {PermissionState::granted, PermissionState::granted, PermissionState::granted},
                      nullptr, std::nullopt, std::make_shared<HubModelLibrary>(place));
    testing::TempDir configDir;
    auto store = std::make_shared<IniPreferencesStore>(configDir.path() / "murmurly.conf");
    rig.useSettingsFile(store, {});
    rig.controller->showConfiguration();
    ASSERT_TRUE(spinUntil([] { return window() && window()->isVisible(); }));

    auto* engine = child<QComboBox>("engineChoice");
    auto* model = child<QComboBox>("localModelChoice");
    EXPECT_TRUE(engine->currentText().startsWith("Automatic")) << engine->currentText().toStdString();
    EXPECT_EQ(model->currentData().toString(), "openai/whisper-base");
    EXPECT_TRUE(model->currentText().contains("294.8 MB")) << model->currentText().toStdString();
    EXPECT_TRUE(child("firstStartHint")->isVisible());
    EXPECT_TRUE(text("firstStartHint").contains("download openai/whisper-base (294.8 MB)"))
        << text("firstStartHint").toStdString();
    EXPECT_EQ(text("modelStatus"), "Not downloaded yet.");

    // Another model by name, fetched; its choice is kept.
    model->setCurrentText("test-org/whisper-mini");
    child<QPushButton>("downloadModelButton")->click();
    ASSERT_TRUE(spinUntil([] { return text("modelStatus") == "On this computer."; }, 20000))
        << text("modelStatus").toStdString();
    // The download alone records the model; the save button has not been pressed yet.
    EXPECT_EQ(store->string("local_model"), "test-org/whisper-mini");
    EXPECT_EQ(child<QPushButton>("downloadModelButton")->text(), "Downloaded");
    EXPECT_FALSE(child<QPushButton>("downloadModelButton")->isEnabled());
    EXPECT_FALSE(child<QProgressBar>("downloadProgress")->isVisible());
    EXPECT_FALSE(child("firstStartHint")->isVisible());
    // Checks the cache directory itself through a separate HubCache, so the status label is not
    // the only proof of a complete download.
    EXPECT_TRUE(HubCache(cache.path()).completeSnapshot("test-org/whisper-mini").has_value());

    // A model the hub does not have: its reason, in the window.
    model->setCurrentText("test-org/no-such-model");
    child<QPushButton>("downloadModelButton")->click();
    ASSERT_TRUE(spinUntil([] { return text("modelStatus").contains("has no model"); }, 20000))
        << text("modelStatus").toStdString();

    // The engine chosen and saved.
    engine->setCurrentIndex(engine->findText("On this computer: nothing leaves it"));
    // The box still holds the name the hub did not know, so the downloaded model has to be chosen
    // again before saving.
    model->setCurrentText("test-org/whisper-mini");
    child<QPushButton>("saveSettingsButton")->click();
    EXPECT_EQ(store->string("engine"), "local");
    EXPECT_EQ(store->string("local_model"), "test-org/whisper-mini");
}

}  // namespace
}  // namespace murmurly
