/*
 * Builds the settings widgets once, then keeps them in step with a MenuBarController, which holds
 * the state and carries out the changes. The constructor adds the sections in screen order and
 * registers refresh() as the observer callback, so status texts follow the controller. appear()
 * also loads the stored settings into the editable fields. Clicks go straight to the controller,
 * and the outcome of a key save comes back through a numbered callback. Two flags separate the
 * program's changes from the user's: filling_ silences the checkbox handlers, and keyEdited_
 * protects a typed API key. During key capture the view filters the key events of the whole
 * application.
 */
#include "ui/configuration_view.h"


#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QVBoxLayout>

#include "core/key_display_name.h"
#include "ui/ui_style.h"
#include "core/app_config.h"
#include "core/engine_choice.h"
#include "core/menu_bar_controller.h"
#include "core/transcription_settings.h"
#include "core/user_settings.h"

namespace murmurly {

namespace {

// A plain frame draws its line in the palette's WindowText colour, so fading that colour to 15%
// opacity gives a faint rule that follows the theme of the moment it is built.
QWidget* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setLineWidth(1);
    line->setFixedHeight(1);
    QPalette p = line->palette();
    QColor c = p.color(QPalette::WindowText);
    c.setAlphaF(0.15);
    p.setColor(QPalette::WindowText, c);
    line->setPalette(p);
    return line;
}

// The layout is created without a parent. Ownership passes to Qt when the caller hands it to
// addLayout() or setLayout(), so each result must be placed in one of them.
QVBoxLayout* stack(int spacing) {
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QHBoxLayout* row(int spacing) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignVCenter);
    return layout;
}

// The texts are translated in the ConfigurationView context because a free function has no tr() of
// its own. A value outside the enum gives an empty string.
QString stateText(PermissionState state) {
    switch (state) {
        case PermissionState::granted: return QApplication::translate("ConfigurationView", "Granted");
        case PermissionState::denied: return QApplication::translate("ConfigurationView", "Denied");
        case PermissionState::notDetermined: return QApplication::translate("ConfigurationView", "Not Determined");
    }
    return {};
}

}  // namespace

// The function turns a native scan code into a key name. Until one is set, keyCaptured() treats
// every key as unusable.
void ConfigurationView::nameKeysWith(KeyNaming keyName) { keyName_ = std::move(keyName); }

ConfigurationView::ConfigurationView(MenuBarController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName("ConfigurationView");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->setSpacing(0);
    auto* root = stack(14);
    // Equal stretches above and below keep the sections vertically centred when the window is
    // taller than they need.
    outer->addStretch(1);
    outer->addLayout(root);
    outer->addStretch(1);

    root->addWidget(ui::label(tr("Configuration"), 20, QFont::DemiBold));
    root->addWidget(ui::label(tr("Set your OpenAI API key and verify required permissions."), 12, QFont::Normal, true));
    root->addWidget(divider());

    root->addLayout(apiKeySection());
    root->addWidget(divider());
    root->addLayout(permissionsSection());
    root->addWidget(divider());
    root->addLayout(triggerKeySection());
    root->addWidget(divider());
    root->addLayout(startAtLoginSection());
    root->addWidget(divider());

    // Without a settings file this section is not built, so its widgets do not exist.
    // refreshLocalModel() tests localModel_ for that, and appear() asks hasFile() again before
    // filling the fields.
    if (controller_.settings().hasFile()) {
        root->addLayout(transcriptionSection());
        root->addWidget(divider());
    }

    root->addLayout(actionsRow());

    // This comes after all sections because refresh() uses their labels without null checks. The
    // observer only reports later changes, so the direct call below gives the labels their first
    // texts.
    observation_ = std::make_unique<ControllerObservation>(controller_, [this] { refresh(); });
    refresh();
}

// The API key: the field (hidden), "Save API Key" with what the save did, and the key's status.
QLayout* ConfigurationView::apiKeySection() {
    auto* keySection = stack(8);
    keySection->addWidget(ui::label(tr("OpenAI API Key"), 13, QFont::DemiBold));
    apiKeyField_ = new QLineEdit;
    apiKeyField_->setObjectName("apiKeyField");
    apiKeyField_->setEchoMode(QLineEdit::Password);
    apiKeyField_->setPlaceholderText(tr("sk-\u2026"));
    keySection->addWidget(apiKeyField_);
    auto* saveRow = row(8);
    auto* saveButton = new QPushButton(tr("Save API Key"));
    saveButton->setObjectName("saveButton");
    // Save is the one default button here. The other push buttons switch auto-default off, so that
    // in a dialog Enter does not move to whichever of them has the focus.
    saveButton->setDefault(true);
    saveRow->addWidget(saveButton);
    saveMessage_ = ui::label(QString(), 11, QFont::Normal, true);
    saveMessage_->setObjectName("saveMessage");
    saveMessage_->hide();
    saveRow->addWidget(saveMessage_);
    saveRow->addStretch(1);
    keySection->addLayout(saveRow);
    keyStatus_ = ui::label(QString(), 11, QFont::Normal, true);
    keyStatus_->setObjectName("keyStatus");
    keySection->addWidget(keyStatus_);
    connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
    connect(apiKeyField_, &QLineEdit::returnPressed, this, [this] { save(); });
    // textEdited fires for typing and pasting but not for setText(), so the fills in appear() and
    // refresh() do not mark the field as edited.
    connect(apiKeyField_, &QLineEdit::textEdited, this, [this] { keyEdited_ = true; });
    return keySection;
}

// The three permissions, each with its state, where it is granted and a button to go there.
QLayout* ConfigurationView::permissionsSection() {
    auto* permissions = stack(10);
    permissions->addWidget(ui::label(tr("Permissions"), 13, QFont::DemiBold));
    // The label member is passed by reference and set inside permissionBlock(). refresh() uses all
    // three labels, so each must be created here before the first refresh.
    permissions->addWidget(permissionBlock(SettingsPane::microphone, tr("Microphone"),
                                           tr("Settings -> Privacy -> Microphone"), tr("Open Microphone Settings"),
                                           microphone_, "microphone"));
    permissions->addWidget(permissionBlock(SettingsPane::accessibility, tr("Accessibility"),
                                           tr("Settings -> Accessibility -> turn on assistive technologies"),
                                           tr("Open Accessibility Settings"), accessibility_, "accessibility"));
    permissions->addWidget(permissionBlock(
        SettingsPane::inputMonitoring, tr("Input Monitoring"),
        tr("add yourself to the input group: sudo usermod -aG input $USER, then log in again"),
        tr("Open Input Monitoring Settings"), inputMonitoring_, "inputMonitoring"));
    return permissions;
}

// The push-to-talk key: its name, "Change…" to read a new one from the keyboard, what
// went wrong, and hands-free where the settings are kept.
QLayout* ConfigurationView::triggerKeySection() {
    auto* trigger = stack(8);
    trigger->addWidget(ui::label(tr("Push-to-talk key"), 13, QFont::DemiBold));
    auto* triggerRow = row(8);
    triggerKey_ = ui::label(QString(), 12);
    triggerKey_->setObjectName("triggerKey");
    triggerRow->addWidget(triggerKey_);
    changeKey_ = new QPushButton(tr("Change\u2026"));
    changeKey_->setObjectName("changeKeyButton");
    changeKey_->setAutoDefault(false);
    triggerRow->addWidget(changeKey_);
    triggerKeyError_ = ui::label(QString(), 11);
    triggerKeyError_->setObjectName("triggerKeyError");
    {
        QPalette p = triggerKeyError_->palette();
        // Only this label's own palette is changed, so the error is red while its neighbours keep
        // the theme's colours.
        p.setColor(QPalette::WindowText, QColor(0xC0, 0x1C, 0x28));
        triggerKeyError_->setPalette(p);
    }
    triggerKeyError_->setWordWrap(true);
    triggerKeyError_->hide();
    triggerRow->addWidget(triggerKeyError_, 1);
    triggerRow->addStretch(0);
    trigger->addLayout(triggerRow);
    connect(changeKey_, &QPushButton::clicked, this, [this] { startKeyCapture(); });
    // Hands-free, where the settings are kept: a double tap keeps the recording on.
    if (controller_.settings().hasFile()) {
        handsFree_ = new QCheckBox(tr("Double-tap the key to keep recording until the next tap"));
        handsFree_->setObjectName("handsFreeSwitch");
        handsFree_->setFont(ui::font(12));
        trigger->addWidget(handsFree_);
        connect(handsFree_, &QCheckBox::toggled, this, [this](bool on) {
            // setChecked() emits toggled just as a click does. Without this test, showing the
            // stored value in appear() would write it back to the settings.
            if (filling_) return;
            controller_.settings().setHandsFree(on);
        });
    }
    return trigger;
}

// Starting with the desktop.
QLayout* ConfigurationView::startAtLoginSection() {
    auto* login = stack(4);
    startAtLogin_ = new QCheckBox(tr("Start Murmurly at login"));
    startAtLogin_->setObjectName("autostartSwitch");
    startAtLogin_->setFont(ui::font(12));
    login->addWidget(startAtLogin_);
    startAtLoginMessage_ = ui::label(QString(), 11, QFont::Normal, true);
    startAtLoginMessage_->setObjectName("autostartMessage");
    startAtLoginMessage_->setWordWrap(true);
    startAtLoginMessage_->hide();
    login->addWidget(startAtLoginMessage_);
    connect(startAtLogin_, &QCheckBox::toggled, this, [this](bool on) {
        if (filling_) return;
        // The result is empty on success and otherwise names what could not be changed, so one
        // value decides both the text and the visibility of the message.
        const auto failed = controller_.settings().setStartsAtLogin(on);
        startAtLoginMessage_->setText(failed ? tr("Could not change %1").arg(QString::fromStdString(failed->string()))
                                             : QString());
        startAtLoginMessage_->setVisible(failed.has_value());
        // Reads the real state back, so after a failed change the box returns to what is in effect
        // instead of showing what was clicked. The fill sets filling_, which stops this handler
        // from calling itself again.
        fillStartAtLogin();
    });
    return login;
}

// Test, refresh and the overall status.
QLayout* ConfigurationView::actionsRow() {
    auto* actions = row(8);
    auto* test = new QPushButton(tr("Test Permissions"));
    test->setObjectName("testPermissionsButton");
    test->setAutoDefault(false);
    auto* refreshButton = new QPushButton(tr("Refresh"));
    refreshButton->setObjectName("refreshButton");
    refreshButton->setAutoDefault(false);
    actions->addWidget(test);
    actions->addWidget(refreshButton);
    actions->addStretch(1);
    overallStatus_ = ui::label(QString(), 11, QFont::Normal, true);
    overallStatus_->setObjectName("overallStatus");
    actions->addWidget(overallStatus_);
    connect(test, &QPushButton::clicked, this, [this] { controller_.testPermissions(); });
    // Nothing is redrawn here: new values reach the labels when the controller notifies the
    // observation, which calls refresh().
    connect(refreshButton, &QPushButton::clicked, this, [this] { controller_.refreshStatus(); });
    return actions;
}

// The child widgets are still alive here, since QWidget's destructor deletes them after this body.
// stopKeyCapture() may therefore still touch the button and label while it takes the filter off
// the application.
ConfigurationView::~ConfigurationView() {
    stopKeyCapture();
    detach();
}

// The observer callback captures this, so the observation has to end before the view's members go.
// The destructor calls this as well, whether or not it was called earlier.
void ConfigurationView::detach() {
    if (observation_) observation_->end();
}

// Builds one permission's block and hands its state label back through stateLabel. objectName is a
// stem: "microphone" gives microphoneRow, microphoneState and microphoneButton, names by which the
// widgets can be found.
QWidget* ConfigurationView::permissionBlock(SettingsPane pane, const QString& title, const QString& route,
                                            const QString& actionTitle, QLabel*& stateLabel, const char* objectName) {
    auto* block = new QWidget;
    block->setObjectName(QString(objectName) + "Row");
    auto* layout = stack(4);
    block->setLayout(layout);
    stateLabel = ui::label(QString(), 12, QFont::Medium);
    stateLabel->setObjectName(QString(objectName) + "State");
    // The title is kept on the label itself, and refresh() reads it back to build texts such as
    // "Microphone: Granted".
    stateLabel->setProperty("rowTitle", title);
    layout->addWidget(stateLabel);
    auto* routeLabel = ui::label(tr("Navigate: %1").arg(route), 11, QFont::Normal, true);
    routeLabel->setWordWrap(true);
    layout->addWidget(routeLabel);
    auto* button = new QPushButton(actionTitle);
    button->setObjectName(QString(objectName) + "Button");
    button->setFont(ui::font(11));
    button->setAutoDefault(false);
    layout->addWidget(button, 0, Qt::AlignLeft);
    connect(button, &QPushButton::clicked, this, [this, pane] { controller_.openSystemSettings(pane); });
    return block;
}

// To be called when the view is shown. The constructor's refresh() does not load the transcription
// fields, the login box or the hands-free box, so until this runs they hold their initial values.
// Running it again replaces edits that were not saved, including a typed API key.
void ConfigurationView::appear() {
    controller_.refreshStatus();
    // From memory: the key store read the keyring in the background (the field is
    // filled again below, in refresh(), if the keyring answers later).
    keyEdited_ = false;
    apiKeyField_->setText(QString::fromStdString(controller_.config().apiKey()));
    saveMessage_->clear();
    saveMessage_->hide();
    if (controller_.settings().hasFile()) fillTranscriptionSettings();
    fillStartAtLogin();
    if (handsFree_) {
        // The flag is raised only around setChecked(), which calls the toggled handler before it
        // returns. Lowering it at once lets the next real click through.
        filling_ = true;
        handsFree_->setChecked(controller_.settings().handsFree());
        filling_ = false;
    }
    refresh();
}

// Shared by appear() and the box's own toggled handler, so the box shows the setting as it is now
// in both cases.
void ConfigurationView::fillStartAtLogin() {
    filling_ = true;
    startAtLogin_->setChecked(controller_.settings().startsAtLogin());
    filling_ = false;
}

QLayout* ConfigurationView::transcriptionSection() {
    auto* section = stack(8);
    section->addWidget(ui::label(tr("Transcription"), 13, QFont::DemiBold));
    const auto fieldRow = [section](const QString& title, QWidget* field) {
        auto* r = row(8);
        auto* l = ui::label(title, 12);
        // A common minimum width for the titles lines up the fields. engineRows() uses the same
        // 70, so a change here belongs there too.
        l->setMinimumWidth(70);
        r->addWidget(l);
        r->addWidget(field, 1);
        section->addLayout(r);
    };

    section->addLayout(engineRows());

    language_ = new QComboBox;
    language_->setObjectName("languageChoice");
    for (const LanguageChoice& choice : commonLanguages())
        language_->addItem(QString::fromStdString(choice.name), QString::fromStdString(choice.code));
    fieldRow(tr("Language"), language_);

    model_ = new QComboBox;
    model_->setObjectName("modelChoice");
    model_->setEditable(true);  // any model name the server knows
    // Typed text stays in the edit field and is not added to the list when Enter is pressed.
    model_->setInsertPolicy(QComboBox::NoInsert);
    for (const std::string& name : transcription_setting::suggestedModels) model_->addItem(QString::fromStdString(name));
    fieldRow(tr("Cloud model"), model_);

    prompt_ = new QLineEdit;
    prompt_->setObjectName("promptField");
    prompt_->setPlaceholderText(tr("Names and terms to expect (optional)"));
    fieldRow(tr("Prompt"), prompt_);

    settingsOverride_ = ui::label(QString(), 11, QFont::Normal, true);
    settingsOverride_->setObjectName("settingsOverride");
    settingsOverride_->setWordWrap(true);
    settingsOverride_->hide();
    section->addWidget(settingsOverride_);

    auto* saveRow = row(8);
    auto* save = new QPushButton(tr("Save Transcription Settings"));
    save->setObjectName("saveSettingsButton");
    save->setAutoDefault(false);
    save->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    saveRow->addWidget(save);
    settingsMessage_ = ui::label(QString(), 11, QFont::Normal, true);
    settingsMessage_->setObjectName("settingsMessage");
    settingsMessage_->setWordWrap(true);
    settingsMessage_->hide();
    saveRow->addWidget(settingsMessage_, 1);
    section->addLayout(saveRow);
    connect(save, &QPushButton::clicked, this, [this] { saveTranscriptionSettings(); });
    return section;
}

QLayout* ConfigurationView::engineRows() {
    auto* rows = stack(8);
    const auto fieldRow = [rows](const QString& title, QWidget* field, QWidget* extra = nullptr) {
        auto* r = row(8);
        auto* l = ui::label(title, 12);
        l->setMinimumWidth(70);
        r->addWidget(l);
        r->addWidget(field, 1);
        if (extra) r->addWidget(extra);
        rows->addLayout(r);
    };
    engine_ = new QComboBox;
    engine_->setObjectName("engineChoice");
    // Each entry carries its Engine value as an int. Saving casts it back, so the order and
    // wording of the entries can change without changing what is stored.
    engine_->addItem(tr("Automatic: the cloud with an API key, else this computer"), static_cast<int>(Engine::automatic));
    engine_->addItem(tr("OpenAI (cloud): recordings are sent to the server"), static_cast<int>(Engine::cloud));
    engine_->addItem(tr("On this computer: nothing leaves it"), static_cast<int>(Engine::local));
    // Long entries must not widen the window: the closed box shows what fits.
    engine_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    engine_->setMinimumContentsLength(24);
    fieldRow(tr("Engine"), engine_);

    localModel_ = new QComboBox;
    localModel_->setObjectName("localModelChoice");
    localModel_->setEditable(true);  // another hub model, or a folder holding one
    localModel_->setInsertPolicy(QComboBox::NoInsert);
    localModel_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    localModel_->setMinimumContentsLength(24);
    for (const OfferedModel& offered : offeredLocalModels()) {
        // The visible text adds size and description, while the bare repository name is the item
        // data. chosenLocalModel() undoes this, so the shown text must not be used as a model
        // name.
        localModel_->addItem(tr("%1  (%2, %3)")
                                 .arg(QString::fromStdString(offered.repository),
                                      QString::fromStdString(readableSize(offered.downloadBytes)),
                                      QString::fromStdString(offered.description)),
                             QString::fromStdString(offered.repository));
    }
    downloadModel_ = new QPushButton(tr("Download"));
    downloadModel_->setObjectName("downloadModelButton");
    downloadModel_->setAutoDefault(false);
    fieldRow(tr("Local model"), localModel_, downloadModel_);

    downloadProgress_ = new QProgressBar;
    downloadProgress_->setObjectName("downloadProgress");
    // Progress is counted in thousandths, which moves the bar in finer steps than percent would.
    downloadProgress_->setRange(0, 1000);
    downloadProgress_->hide();
    rows->addWidget(downloadProgress_);
    modelStatus_ = ui::label(QString(), 11, QFont::Normal, true);
    modelStatus_->setObjectName("modelStatus");
    modelStatus_->setWordWrap(true);
    rows->addWidget(modelStatus_);
    firstStart_ = ui::label(QString(), 11);
    firstStart_->setObjectName("firstStartHint");
    firstStart_->setWordWrap(true);
    firstStart_->hide();
    rows->addWidget(firstStart_);

    // Connected only after the entries were added and the widgets below were made. The first
    // addItem() already changes the current text, and refreshLocalModel() would then use a button,
    // bar and labels that do not exist yet.
    connect(localModel_, &QComboBox::currentTextChanged, this, [this] { refreshLocalModel(); });
    connect(downloadModel_, &QPushButton::clicked, this, [this] {
        // One button both starts and stops: while a download runs it is labelled "Stop", whichever
        // model is chosen in the box.
        if (controller_.modelDownload().running) {
            controller_.cancelModelDownload();
            return;
        }
        // Downloading names the model too: it is saved as the local model at once.
        controller_.settings().saveLocalModel(chosenLocalModel());
        controller_.downloadModel(chosenLocalModel());
        refreshLocalModel();
    });
    return rows;
}

// Gives the model name for what the box shows. Text equal to a listed entry, such as "org/model
// (size, description)", gives its item data "org/model". Anything else is taken as typed, without
// outer spaces, so " /home/me/model " gives "/home/me/model". The match goes by text and not by
// current index, because typing into an editable box can leave the index on an older entry.
std::string ConfigurationView::chosenLocalModel() const {
    const int at = localModel_->findText(localModel_->currentText());
    if (at >= 0 && !localModel_->itemData(at).toString().isEmpty()) return localModel_->itemData(at).toString().toStdString();
    return localModel_->currentText().trimmed().toStdString();
}

// The local model's state: on this computer, downloading (with its progress), or what the
// last download said.
void ConfigurationView::refreshLocalModel() {
    if (!localModel_) return;
    const std::string model = chosenLocalModel();
    const ModelDownloadState& download = controller_.modelDownload();
    const bool here = controller_.isModelAvailable(model);
    const LocalModelReading reading = controller_.settings().readLocalModel(model);
    const bool hub = reading.source && reading.source->kind == LocalModelSource::Kind::hub;
    downloadModel_->setVisible(controller_.hasModelLibrary());
    // While a download runs the button must stay usable to stop it. Otherwise it is enabled only
    // for a hub model that is not here yet, since a folder or an unreadable name cannot be
    // downloaded.
    downloadModel_->setEnabled(download.running || (hub && !here));
    downloadModel_->setText(download.running ? tr("Stop") : here ? tr("Downloaded") : tr("Download"));
    downloadProgress_->setVisible(download.running);
    // A total of 0 means no fraction can be formed, so the bar keeps its last value and no
    // division by zero occurs. With 30 of 120 bytes done the value is 250 of 1000.
    if (download.running && download.total)
        downloadProgress_->setValue(static_cast<int>(1000.0 * static_cast<double>(download.done) /
                                                     static_cast<double>(download.total)));
    QString status;
    // The order of the tests decides what is said. A running download comes first, even one for
    // another model, and is named by its own repository. An error is shown only while the model it
    // belongs to is chosen, and then ahead of the model's presence.
    if (download.running) {
        status = tr("Downloading %1: %2 of %3")
                     .arg(QString::fromStdString(download.repository), QString::fromStdString(readableSize(download.done)),
                          QString::fromStdString(readableSize(download.total)));
    } else if (download.error && download.repository == model) {
        status = QString::fromStdString(*download.error);
    } else if (here) {
        status = tr("On this computer.");
    } else if (!reading.source) {
        status = QString::fromStdString(reading.problem);
    } else if (hub) {
        status = tr("Not downloaded yet.");
    } else {
        status = tr("This folder does not hold a whole Whisper model.");
    }
    modelStatus_->setText(status);
    // With no key and no model, both ways to words are offered side by side.
    const bool nothing = !controller_.apiKeyConfigured() && !controller_.config().apiKeyPending() && !here &&
                         !download.running;
    // Zero stands for a model that is not among the offered ones. The hint then names it without a
    // size.
    unsigned long long size = 0;
    for (const OfferedModel& offered : offeredLocalModels())
        if (offered.repository == model) size = offered.downloadBytes;
    const QString named = size ? tr("%1 (%2)").arg(QString::fromStdString(model), QString::fromStdString(readableSize(size)))
                               : QString::fromStdString(model);
    firstStart_->setText(
        tr("No API key yet: paste one above, or download %1 to transcribe on this computer, without a key and "
           "without the network.")
            .arg(named));
    // The hint proposes a download, so it is shown only for a hub model and not for a folder.
    firstStart_->setVisible(nothing && hub);
}

// The settings in effect (the environment's included); a field an environment variable
// sets is shown but cannot be changed here.
void ConfigurationView::fillTranscriptionSettings() {
    UserSettings& settings = controller_.settings();
    const TranscriptionSettings current = settings.transcription();
    int at = language_->findData(QString::fromStdString(current.language));
    // A stored code missing from the list is added with the code as its own name, so that saving
    // does not replace it with another language. With 10 entries the new one has index 10, which
    // is count() - 1. It stays in the list, so the next fill finds it.
    if (at < 0) {
        language_->addItem(QString::fromStdString(current.language), QString::fromStdString(current.language));
        at = language_->count() - 1;
    }
    language_->setCurrentIndex(at);
    model_->setCurrentText(QString::fromStdString(current.model));
    prompt_->setText(QString::fromStdString(current.prompt));

    const EngineSettings engine = settings.engine();
    // findData() gives -1 for an engine value without an entry, and max() turns that into 0, the
    // "Automatic" entry.
    engine_->setCurrentIndex(std::max(0, engine_->findData(static_cast<int>(engine.engine))));
    const int offered = localModel_->findData(QString::fromStdString(engine.localModel));
    // An offered model is selected by index so that its full text is shown. Another name or a
    // folder goes into the edit field as it is, and chosenLocalModel() returns it from there.
    if (offered >= 0) localModel_->setCurrentIndex(offered);
    else localModel_->setCurrentText(QString::fromStdString(engine.localModel));

    QStringList overridden;
    // Pairs each setting key with the widget that edits it. A new setting that the environment can
    // override needs a line here, or its field would stay editable.
    for (auto [key, field] : {std::pair<const char*, QWidget*>{engine_setting::engineKey, engine_},
                              std::pair<const char*, QWidget*>{engine_setting::localModelKey, localModel_},
                              std::pair<const char*, QWidget*>{transcription_setting::languageKey, language_},
                              std::pair<const char*, QWidget*>{transcription_setting::modelKey, model_},
                              std::pair<const char*, QWidget*>{transcription_setting::promptKey, prompt_}}) {
        const auto variable = settings.overridingVariable(key);
        // Set in both directions on every fill, so a field is enabled again once no variable
        // overrides it.
        field->setEnabled(!variable);
        if (variable) overridden << QString::fromStdString(*variable);
    }
    settingsOverride_->setText(tr("Set by the environment, which wins over this window: %1").arg(overridden.join(", ")));
    settingsOverride_->setVisible(!overridden.isEmpty());
    settingsMessage_->clear();
    settingsMessage_->hide();
}

void ConfigurationView::saveTranscriptionSettings() {
    // A field the environment sets is disabled: the settings keep the file's value for it.
    TranscriptionSettings transcription;
    // The language comes from the item data, the model from the text, because the model may be
    // typed and then has no entry.
    transcription.language = language_->currentData().toString().toStdString();
    transcription.model = model_->currentText().toStdString();
    transcription.prompt = prompt_->text().toStdString();
    const EngineSettings engine{static_cast<Engine>(engine_->currentData().toInt()), chosenLocalModel()};
    // Saving lets the local model load now when it is needed, and go when it is not.
    const auto problem = controller_.settings().save(transcription, engine);
    QPalette p = settingsMessage_->palette();
    if (problem) {
        settingsMessage_->setText(QString::fromStdString(*problem));
        p.setColor(QPalette::WindowText, QColor(0xC0, 0x1C, 0x28));
    } else {
        settingsMessage_->setText(tr("Transcription settings saved."));
        // The label is reused, so the colour is set on success too; otherwise the red of an
        // earlier problem would remain. The colour is derived from the view's palette, since the
        // label's own may still be the red one.
        p.setColor(QPalette::WindowText, ui::secondaryColor(palette()));
    }
    settingsMessage_->setPalette(p);
    settingsMessage_->show();
}

// Brings every status text in line with the controller. It runs at each notification, possibly
// while the user is typing or choosing a key, so it leaves an edited key field and the capture
// prompt alone.
void ConfigurationView::refresh() {
    // Pending matters only while no key is configured: a key that is already there is reported as
    // configured even if the keyring is still being read.
    const bool pending = !controller_.apiKeyConfigured() && controller_.config().apiKeyPending();
    keyStatus_->setText(tr("Status: %1").arg(controller_.apiKeyConfigured() ? tr("Configured")
                                             : pending ? tr("Reading the keyring\u2026")
                                                       : tr("Not configured")));
    if (!keyEdited_) {
        const QString key = QString::fromStdString(controller_.config().apiKey());
        // setText() moves the cursor and clears the undo history, so it is called only when the
        // text really differs.
        if (apiKeyField_->text() != key) apiKeyField_->setText(key);
    }
    const PermissionSnapshot& snapshot = controller_.permissionSnapshot();
    for (auto [label, state] : {std::pair{microphone_, snapshot.microphone},
                                std::pair{accessibility_, snapshot.accessibility},
                                std::pair{inputMonitoring_, snapshot.inputMonitoring}}) {
        label->setText(tr("%1: %2").arg(label->property("rowTitle").toString(), stateText(state)));
    }
    if (!capturing_) triggerKey_->setText(QString::fromStdString(keyDisplayName(controller_.triggerKeyName())));
    overallStatus_->setText(tr("Overall Status: %1").arg(QString::fromStdString(controller_.statusText())));
    refreshLocalModel();
}

void ConfigurationView::save() {
    // The key is in effect at once; the keyring is written in the background, and the save
    // goes on if this window is closed meanwhile.
    keyEdited_ = true;  // the field keeps what the user typed
    // Numbers this save so that saveFinished() can recognise its answer. After two quick saves
    // savesAsked_ is 2; the answer to save 1 is dropped and the answer to save 2 is shown.
    const uint64_t save = ++savesAsked_;
    // The callback can outlive the view, so it holds a QPointer, which becomes null when the view
    // is destroyed, rather than this.
    controller_.saveAPIKey(apiKeyField_->text().toStdString(), [view = QPointer(this), save](bool kept) {
        if (view) view->saveFinished(save, kept);
    });
    saveMessage_->setText(tr("Saving to the keyring\u2026"));
    saveMessage_->show();
    refresh();
}

void ConfigurationView::saveFinished(uint64_t save, bool kept) {
    if (save != savesAsked_) return;  // a later save is on its way
    saveMessage_->setText(kept ? tr("API key saved on this computer.")
                               : tr("The keyring did not answer: the key is used until Murmurly quits, "
                                    "but not kept. Save it again later."));
    // Only the long failure text is wrapped; the short success text stays on one line beside the
    // button.
    saveMessage_->setWordWrap(!kept);
    refresh();
}

// Starts waiting for one key press. It ends in stopKeyCapture(), reached by Esc, by any other key
// or by the destructor.
void ConfigurationView::startKeyCapture() {
    if (capturing_) return;
    capturing_ = true;
    triggerKeyError_->hide();
    triggerKey_->setText(tr("Press the new key (Esc cancels)"));
    changeKey_->setEnabled(false);
    // Installed on the application, not on this widget, so the key is seen whichever widget has
    // the focus.
    qApp->installEventFilter(this);
}

// Does nothing when no capture is running, so the destructor can call it at any time. It puts the
// current key's name back in place of the prompt; after a successful change, keyCaptured() shows
// the new name through refresh().
void ConfigurationView::stopKeyCapture() {
    if (!capturing_) return;
    capturing_ = false;
    qApp->removeEventFilter(this);
    changeKey_->setEnabled(true);
    triggerKey_->setText(QString::fromStdString(keyDisplayName(controller_.triggerKeyName())));
}

bool ConfigurationView::eventFilter(QObject* watched, QEvent* event) {
    if (capturing_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Repeats of a key that is already held down are swallowed, so only a fresh press counts
        // as the choice.
        if (key->isAutoRepeat()) return true;
        // Esc is recognised by its Qt key and cancels, so it cannot be chosen here. Every other
        // key is passed on by its native scan code, which identifies the physical key and not the
        // character it types.
        if (key->key() == Qt::Key_Escape) {
            stopKeyCapture();
        } else {
            keyCaptured(key->nativeScanCode());
        }
        return true;
    }
    if (capturing_ && event->type() == QEvent::ShortcutOverride) {
        // Claimed, so no shortcut takes the key before it reaches us.
        event->accept();
        return true;
    }
    // A fresh press ends the capture, so a release seen during it belongs to a key pressed
    // earlier. It is swallowed to keep it from acting on the focused widget.
    if (capturing_ && event->type() == QEvent::KeyRelease) return true;
    return QWidget::eventFilter(watched, event);
}

// Ends the capture first, so that the refresh() at the end may write the key's name again. A key
// without a name, or an exception from changeTriggerKey(), ends as a message beside the button;
// success hides the previous message.
void ConfigurationView::keyCaptured(uint32_t nativeScanCode) {
    stopKeyCapture();
    const auto name = keyName_ ? keyName_(nativeScanCode) : std::nullopt;
    std::optional<QString> error;
    if (!name) {
        error = tr("This key cannot be used as the push-to-talk key.");
    } else {
        try {
            controller_.changeTriggerKey(*name);
        } catch (...) {
            error = QString::fromStdString(describe(std::current_exception()));
        }
    }
    if (error) {
        triggerKeyError_->setText(*error);
        triggerKeyError_->show();
    } else {
        triggerKeyError_->hide();
    }
    refresh();
}

}  // namespace murmurly

// The meta-object code in this object file, so linking the pill alone needs no other view.
#include "moc_configuration_view.cpp"
