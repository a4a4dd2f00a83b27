#include "ui/configuration_view.h"

#include <libevdev/libevdev.h>

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <mutex>

#include "core/key_display_name.h"
#include "ui/ui_style.h"
#include "core/app_config.h"
#include "core/engine_choice.h"
#include "core/menu_bar_controller.h"
#include "core/transcription_settings.h"
#include "core/api_key_store.h"
#include "core/autostart_entry.h"
#include "core/preferences_storing.h"

namespace murmurly {

namespace {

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

QString stateText(PermissionState state) {
    switch (state) {
        case PermissionState::granted: return QApplication::translate("ConfigurationView", "Granted");
        case PermissionState::denied: return QApplication::translate("ConfigurationView", "Denied");
        case PermissionState::notDetermined: return QApplication::translate("ConfigurationView", "Not Determined");
    }
    return {};
}

}  // namespace

// A save finishes on the key store's thread, possibly after the window was closed: it
// reaches the view only while the view exists (its destructor clears view under the lock).
struct ConfigurationView::SaveLink {
    std::mutex lock;
    ConfigurationView* view = nullptr;
};

std::optional<std::string> evdevKeyName(uint32_t nativeScanCode) {
    // Code 0 is KEY_RESERVED, no key at all.
    if (nativeScanCode <= 8) return std::nullopt;
    const char* name = libevdev_event_code_get_name(EV_KEY, nativeScanCode - 8);
    if (!name) return std::nullopt;
    return std::string(name);
}

ConfigurationView::ConfigurationView(MenuBarController& controller, std::optional<TranscriptionSettingsPlace> settings,
                                     QWidget* parent)
    : QWidget(parent), controller_(controller), settings_(std::move(settings)),
      saveLink_(std::make_shared<SaveLink>()) {
    saveLink_->view = this;
    setObjectName("ConfigurationView");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->setSpacing(0);
    auto* root = stack(14);
    outer->addStretch(1);
    outer->addLayout(root);
    outer->addStretch(1);

    root->addWidget(ui::label(tr("Configuration"), 20, QFont::DemiBold));
    root->addWidget(ui::label(tr("Set your OpenAI API key and verify required permissions."), 12, QFont::Normal, true));
    root->addWidget(divider());

    // The API key.
    auto* keySection = stack(8);
    keySection->addWidget(ui::label(tr("OpenAI API Key"), 13, QFont::DemiBold));
    apiKeyField_ = new QLineEdit;
    apiKeyField_->setObjectName("apiKeyField");
    apiKeyField_->setEchoMode(QLineEdit::Password);
    apiKeyField_->setPlaceholderText(QString::fromUtf8("sk-\u2026"));
    keySection->addWidget(apiKeyField_);
    auto* saveRow = row(8);
    auto* saveButton = new QPushButton(tr("Save API Key"));
    saveButton->setObjectName("saveButton");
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
    root->addLayout(keySection);
    root->addWidget(divider());

    // The permissions.
    auto* permissions = stack(10);
    permissions->addWidget(ui::label(tr("Permissions"), 13, QFont::DemiBold));
    permissions->addWidget(permissionBlock(tr("Microphone"), "Settings -> Privacy -> Microphone",
                                           "Open Microphone Settings", microphone_, "microphone"));
    permissions->addWidget(permissionBlock(tr("Accessibility"),
                                           "Settings -> Accessibility -> turn on assistive technologies",
                                           "Open Accessibility Settings", accessibility_, "accessibility"));
    permissions->addWidget(permissionBlock(
        tr("Input Monitoring"), "add yourself to the input group: sudo usermod -aG input $USER, then log in again",
        "Open Input Monitoring Settings", inputMonitoring_, "inputMonitoring"));
    root->addLayout(permissions);
    root->addWidget(divider());

    // The push-to-talk key.
    auto* trigger = stack(8);
    trigger->addWidget(ui::label(tr("Push-to-talk key"), 13, QFont::DemiBold));
    auto* triggerRow = row(8);
    triggerKey_ = ui::label(QString(), 12);
    triggerKey_->setObjectName("triggerKey");
    triggerRow->addWidget(triggerKey_);
    changeKey_ = new QPushButton(QString::fromUtf8("Change\u2026"));
    changeKey_->setObjectName("changeKeyButton");
    changeKey_->setAutoDefault(false);
    triggerRow->addWidget(changeKey_);
    triggerKeyError_ = ui::label(QString(), 11);
    triggerKeyError_->setObjectName("triggerKeyError");
    {
        QPalette p = triggerKeyError_->palette();
        p.setColor(QPalette::WindowText, QColor(0xC0, 0x1C, 0x28));
        triggerKeyError_->setPalette(p);
    }
    triggerKeyError_->setWordWrap(true);
    triggerKeyError_->hide();
    triggerRow->addWidget(triggerKeyError_, 1);
    triggerRow->addStretch(0);
    trigger->addLayout(triggerRow);
    // Hands-free, where the settings are kept: a double tap keeps the recording on.
    if (settings_) {
        handsFree_ = new QCheckBox(tr("Double-tap the key to keep recording until the next tap"));
        handsFree_->setObjectName("handsFreeSwitch");
        handsFree_->setFont(ui::font(12));
        trigger->addWidget(handsFree_);
        connect(handsFree_, &QCheckBox::toggled, this, [this](bool on) {
            if (filling_) return;
            settings_->preferences->setBool(kHandsFreeSettingKey, on);
        });
    }
    root->addLayout(trigger);
    root->addWidget(divider());

    // Starting with the desktop.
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
    root->addLayout(login);
    root->addWidget(divider());
    connect(startAtLogin_, &QCheckBox::toggled, this, [this](bool on) {
        if (filling_) return;
        AutostartEntry entry;
        const bool done = on ? entry.enable(AutostartEntry::programToStart()) : entry.disable();
        startAtLoginMessage_->setText(done ? QString() : tr("Could not change ") + QString::fromStdString(entry.file().string()));
        startAtLoginMessage_->setVisible(!done);
        fillStartAtLogin();
    });

    if (settings_) {
        root->addLayout(transcriptionSection());
        root->addWidget(divider());
    }

    // Test, refresh and the overall status.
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
    root->addLayout(actions);

    connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
    connect(apiKeyField_, &QLineEdit::returnPressed, this, [this] { save(); });
    connect(apiKeyField_, &QLineEdit::textEdited, this, [this] { keyEdited_ = true; });
    connect(test, &QPushButton::clicked, this, [this] { controller_.testPermissions(); });
    connect(refreshButton, &QPushButton::clicked, this, [this] { controller_.refreshStatus(); });
    connect(changeKey_, &QPushButton::clicked, this, [this] { startKeyCapture(); });

    observation_ = std::make_unique<ControllerObservation>(controller_, [this] { refresh(); });
    refresh();
}

ConfigurationView::~ConfigurationView() {
    {
        std::lock_guard guard(saveLink_->lock);
        saveLink_->view = nullptr;
    }
    stopKeyCapture();
    detach();
}

void ConfigurationView::detach() {
    if (observation_) observation_->end();
}

QWidget* ConfigurationView::permissionBlock(const QString& title, const QString& route, const QString& actionTitle,
                                            QLabel*& stateLabel, const char* objectName) {
    auto* block = new QWidget;
    block->setObjectName(QString(objectName) + "Row");
    auto* layout = stack(4);
    block->setLayout(layout);
    stateLabel = ui::label(QString(), 12, QFont::Medium);
    stateLabel->setObjectName(QString(objectName) + "State");
    stateLabel->setProperty("rowTitle", title);
    layout->addWidget(stateLabel);
    auto* routeLabel = ui::label(tr("Navigate: ") + route, 11, QFont::Normal, true);
    routeLabel->setWordWrap(true);
    layout->addWidget(routeLabel);
    auto* button = new QPushButton(actionTitle);
    button->setObjectName(QString(objectName) + "Button");
    button->setFont(ui::font(11));
    button->setAutoDefault(false);
    layout->addWidget(button, 0, Qt::AlignLeft);
    const SettingsPane pane = QString(objectName) == "microphone"      ? SettingsPane::microphone
                              : QString(objectName) == "accessibility" ? SettingsPane::accessibility
                                                                       : SettingsPane::inputMonitoring;
    connect(button, &QPushButton::clicked, this, [this, pane] { controller_.openSystemSettings(pane); });
    return block;
}

void ConfigurationView::appear() {
    controller_.refreshStatus();
    // From memory: the key store read the keyring in the background (the field is
    // filled again below, in refresh(), if the keyring answers later).
    keyEdited_ = false;
    apiKeyField_->setText(QString::fromStdString(controller_.config().apiKey()));
    saveMessage_->clear();
    saveMessage_->hide();
    if (settings_) fillTranscriptionSettings();
    fillStartAtLogin();
    if (handsFree_) {
        filling_ = true;
        handsFree_->setChecked(settings_->preferences->boolean(kHandsFreeSettingKey));
        filling_ = false;
    }
    refresh();
}

void ConfigurationView::fillStartAtLogin() {
    filling_ = true;
    startAtLogin_->setChecked(AutostartEntry().isEnabled());
    filling_ = false;
}

QLayout* ConfigurationView::transcriptionSection() {
    auto* section = stack(8);
    section->addWidget(ui::label(tr("Transcription"), 13, QFont::DemiBold));
    const auto fieldRow = [section](const QString& title, QWidget* field) {
        auto* r = row(8);
        auto* l = ui::label(title, 12);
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
    engine_->addItem(tr("Automatic: the cloud with an API key, else this computer"), QStringLiteral("auto"));
    engine_->addItem(tr("OpenAI (cloud): recordings are sent to the server"), QStringLiteral("cloud"));
    engine_->addItem(tr("On this computer: nothing leaves it"), QStringLiteral("local"));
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
        localModel_->addItem(QString::fromStdString(offered.repository + "  (" + readableSize(offered.downloadBytes) +
                                                    ", " + offered.description + ")"),
                             QString::fromStdString(offered.repository));
    }
    downloadModel_ = new QPushButton(tr("Download"));
    downloadModel_->setObjectName("downloadModelButton");
    downloadModel_->setAutoDefault(false);
    fieldRow(tr("Local model"), localModel_, downloadModel_);

    downloadProgress_ = new QProgressBar;
    downloadProgress_->setObjectName("downloadProgress");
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

    connect(localModel_, &QComboBox::currentTextChanged, this, [this] { refreshLocalModel(); });
    connect(downloadModel_, &QPushButton::clicked, this, [this] {
        if (controller_.modelDownload().running) {
            controller_.cancelModelDownload();
            return;
        }
        // Downloading names the model too: it is saved as the local model at once.
        EngineSettings engine = loadEngineSettings(*settings_->preferences, {});
        engine.localModel = chosenLocalModel();
        if (!overridingVariable(engine_setting::localModelKey, settings_->environment))
            saveEngineSettings(*settings_->preferences, engine);
        controller_.downloadModel(chosenLocalModel());
        refreshLocalModel();
    });
    return rows;
}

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
    const LocalModelReading reading = readLocalModel(model, "");
    const bool hub = reading.source && reading.source->kind == LocalModelSource::Kind::hub;
    downloadModel_->setVisible(controller_.hasModelLibrary());
    downloadModel_->setEnabled(download.running || (hub && !here));
    downloadModel_->setText(download.running ? tr("Stop") : here ? tr("Downloaded") : tr("Download"));
    downloadProgress_->setVisible(download.running);
    if (download.running && download.total)
        downloadProgress_->setValue(static_cast<int>(1000.0 * static_cast<double>(download.done) /
                                                     static_cast<double>(download.total)));
    QString status;
    if (download.running) {
        status = tr("Downloading ") + QString::fromStdString(download.repository + ": " + readableSize(download.done) +
                                                             " of " + readableSize(download.total));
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
    unsigned long long size = 0;
    for (const OfferedModel& offered : offeredLocalModels())
        if (offered.repository == model) size = offered.downloadBytes;
    firstStart_->setText(tr("No API key yet: paste one above, or download ") + QString::fromStdString(model) +
                         (size ? QString::fromStdString(" (" + readableSize(size) + ")") : QString()) +
                         tr(" to transcribe on this computer, without a key and without the network."));
    firstStart_->setVisible(nothing && hub);
}

// The settings in effect (the environment's included); a field an environment variable
// sets is shown but cannot be changed here.
void ConfigurationView::fillTranscriptionSettings() {
    const TranscriptionSettings current = loadTranscriptionSettings(*settings_->preferences, settings_->environment);
    int at = language_->findData(QString::fromStdString(current.language));
    if (at < 0) {
        language_->addItem(QString::fromStdString(current.language), QString::fromStdString(current.language));
        at = language_->count() - 1;
    }
    language_->setCurrentIndex(at);
    model_->setCurrentText(QString::fromStdString(current.model));
    prompt_->setText(QString::fromStdString(current.prompt));

    const EngineSettings engine = loadEngineSettings(*settings_->preferences, settings_->environment);
    engine_->setCurrentIndex(std::max(0, engine_->findData(QString::fromStdString(engineName(engine.engine)))));
    const int offered = localModel_->findData(QString::fromStdString(engine.localModel));
    if (offered >= 0) localModel_->setCurrentIndex(offered);
    else localModel_->setCurrentText(QString::fromStdString(engine.localModel));

    QStringList overridden;
    for (auto [key, field] : {std::pair<const char*, QWidget*>{engine_setting::engineKey, engine_},
                              std::pair<const char*, QWidget*>{engine_setting::localModelKey, localModel_},
                              std::pair<const char*, QWidget*>{transcription_setting::languageKey, language_},
                              std::pair<const char*, QWidget*>{transcription_setting::modelKey, model_},
                              std::pair<const char*, QWidget*>{transcription_setting::promptKey, prompt_}}) {
        const auto variable = overridingVariable(key, settings_->environment);
        field->setEnabled(!variable);
        if (variable) overridden << QString::fromStdString(*variable);
    }
    settingsOverride_->setText(tr("Set by the environment, which wins over this window: ") + overridden.join(", "));
    settingsOverride_->setVisible(!overridden.isEmpty());
    settingsMessage_->clear();
    settingsMessage_->hide();
}

void ConfigurationView::saveTranscriptionSettings() {
    // Values the environment sets stay as the file has them.
    TranscriptionSettings chosen = loadTranscriptionSettings(*settings_->preferences, {});
    if (language_->isEnabled()) chosen.language = language_->currentData().toString().toStdString();
    if (model_->isEnabled()) chosen.model = model_->currentText().toStdString();
    if (prompt_->isEnabled()) chosen.prompt = prompt_->text().toStdString();
    QPalette p = settingsMessage_->palette();
    try {
        murmurly::saveTranscriptionSettings(*settings_->preferences, chosen);
        EngineSettings engine = loadEngineSettings(*settings_->preferences, {});
        if (engine_->isEnabled()) engine.engine = engineFromName(engine_->currentData().toString().toStdString()).value_or(Engine::automatic);
        if (localModel_->isEnabled()) engine.localModel = chosenLocalModel();
        saveEngineSettings(*settings_->preferences, engine);
        // The local model loads now when it is needed, and goes when it is not.
        controller_.engineSettingsChanged();
        settingsMessage_->setText(tr("Transcription settings saved."));
        p.setColor(QPalette::WindowText, ui::secondaryColor(palette()));
    } catch (const Failure<InvalidTranscriptionSettingError>& e) {
        settingsMessage_->setText(QString::fromStdString(e.what()));
        p.setColor(QPalette::WindowText, QColor(0xC0, 0x1C, 0x28));
    }
    settingsMessage_->setPalette(p);
    settingsMessage_->show();
}

void ConfigurationView::refresh() {
    const bool pending = !controller_.apiKeyConfigured() && controller_.config().apiKeyPending();
    keyStatus_->setText(tr("Status: ") + (controller_.apiKeyConfigured() ? tr("Configured")
                                          : pending ? QString::fromUtf8("Reading the keyring\u2026")
                                                    : tr("Not configured")));
    if (!keyEdited_) {
        const QString key = QString::fromStdString(controller_.config().apiKey());
        if (apiKeyField_->text() != key) apiKeyField_->setText(key);
    }
    const PermissionSnapshot& snapshot = controller_.permissionSnapshot();
    for (auto [label, state] : {std::pair{microphone_, snapshot.microphone},
                                std::pair{accessibility_, snapshot.accessibility},
                                std::pair{inputMonitoring_, snapshot.inputMonitoring}}) {
        label->setText(label->property("rowTitle").toString() + ": " + stateText(state));
    }
    if (!capturing_) triggerKey_->setText(QString::fromStdString(keyDisplayName(controller_.triggerKeyName())));
    overallStatus_->setText(tr("Overall Status: ") + QString::fromStdString(controller_.statusText()));
    refreshLocalModel();
}

void ConfigurationView::save() {
    // The key is in effect at once; the keyring is written on the key store's thread, and
    // the save goes on if this window is closed meanwhile.
    keyEdited_ = true;  // the field keeps what the user typed
    const uint64_t save = ++savesAsked_;
    controller_.apiKeyStore().saveAPIKeyInBackground(
        apiKeyField_->text().toStdString(), [link = saveLink_, save](bool kept) {
            std::lock_guard guard(link->lock);
            if (!link->view) return;
            QMetaObject::invokeMethod(
                link->view, [view = link->view, save, kept] { view->saveFinished(save, kept); },
                Qt::QueuedConnection);
        });
    controller_.setAPIKeyConfigured(controller_.config().hasAPIKey());
    saveMessage_->setText(QString::fromUtf8("Saving to the keyring\u2026"));
    saveMessage_->show();
    refresh();
}

void ConfigurationView::saveFinished(uint64_t save, bool kept) {
    if (save != savesAsked_) return;  // a later save is on its way
    saveMessage_->setText(kept ? tr("API key saved on this computer.")
                               : tr("The keyring did not answer: the key is used until Murmurly quits, "
                                    "but not kept. Save it again later."));
    saveMessage_->setWordWrap(!kept);
    refresh();
}

void ConfigurationView::startKeyCapture() {
    if (capturing_) return;
    capturing_ = true;
    triggerKeyError_->hide();
    triggerKey_->setText(tr("Press the new key (Esc cancels)"));
    changeKey_->setEnabled(false);
    qApp->installEventFilter(this);
}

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
        if (key->isAutoRepeat()) return true;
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
    if (capturing_ && event->type() == QEvent::KeyRelease) return true;
    return QWidget::eventFilter(watched, event);
}

void ConfigurationView::keyCaptured(uint32_t nativeScanCode) {
    stopKeyCapture();
    const auto name = evdevKeyName(nativeScanCode);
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
