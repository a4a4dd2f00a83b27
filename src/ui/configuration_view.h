#pragma once
// The configuration window's content: the API key, the three permissions, the
// push-to-talk key with hands-free, starting at login, the transcription settings and the
// overall status.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/settings_links.h"
#include "ui/controller_observation.h"

namespace murmurly {

// The evdev name ("KEY_RIGHTCTRL") of the key a Qt key event's native scan code stands for;
// none when it names no key.
using KeyNaming = std::function<std::optional<std::string>(uint32_t nativeScanCode)>;

class ConfigurationView : public QWidget {
    Q_OBJECT
public:
    // Everything it shows and changes goes through controller; without a settings file (in
    // controller.settings()) the transcription section and hands-free are left out.
    explicit ConfigurationView(MenuBarController& controller, QWidget* parent = nullptr);
    ~ConfigurationView() override;

    // Run when the view is put on screen: the status is read afresh, the field refilled
    // with the key in effect and the save message cleared.
    void appear();

    // Stops observing the controller (before the view is thrown away).
    void detach();

    // How a key pressed for the push-to-talk key is named; without it no key can be chosen.
    void nameKeysWith(KeyNaming keyName);
    // The trigger key's row waits for a new key, as after "Change…".
    void askForTriggerKey() { startKeyCapture(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void save();
    // Once the keyring has answered a save.
    void saveFinished(uint64_t save, bool kept);
    void startKeyCapture();
    void stopKeyCapture();
    void keyCaptured(uint32_t nativeScanCode);
    QLayout* apiKeySection();
    QLayout* permissionsSection();
    QLayout* triggerKeySection();
    QLayout* startAtLoginSection();
    QLayout* transcriptionSection();
    QLayout* actionsRow();
    void fillTranscriptionSettings();
    void fillStartAtLogin();
    void saveTranscriptionSettings();
    QLayout* engineRows();
    void refreshLocalModel();
    // The local model the field names (the offered entry's repository, or what was typed).
    std::string chosenLocalModel() const;
    QWidget* permissionBlock(SettingsPane pane, const QString& title, const QString& route,
                             const QString& actionTitle, QLabel*& stateLabel, const char* objectName);

    MenuBarController& controller_;
    KeyNaming keyName_;
    std::unique_ptr<ControllerObservation> observation_;
    QLineEdit* apiKeyField_;
    QLabel* saveMessage_;
    QLabel* keyStatus_;
    QLabel* microphone_;
    QLabel* accessibility_;
    QLabel* inputMonitoring_;
    QLabel* triggerKey_;
    QPushButton* changeKey_;
    QLabel* triggerKeyError_;
    QLabel* overallStatus_;
    QComboBox* language_ = nullptr;
    QComboBox* model_ = nullptr;
    QLineEdit* prompt_ = nullptr;
    QLabel* settingsMessage_ = nullptr;
    // The engine, the local model and its download.
    QComboBox* engine_ = nullptr;
    QComboBox* localModel_ = nullptr;
    QPushButton* downloadModel_ = nullptr;
    QProgressBar* downloadProgress_ = nullptr;
    QLabel* modelStatus_ = nullptr;
    QLabel* firstStart_ = nullptr;
    QLabel* settingsOverride_ = nullptr;
    QCheckBox* handsFree_ = nullptr;
    QCheckBox* startAtLogin_ = nullptr;
    QLabel* startAtLoginMessage_ = nullptr;
    // Set while the switches are filled from what is stored: no change to write back.
    bool filling_ = false;
    bool capturing_ = false;
    // The field holds what the user typed since appear(), not the key in effect.
    bool keyEdited_ = false;
    // Saves asked for: the message tells of the latest.
    uint64_t savesAsked_ = 0;
};

}  // namespace murmurly
