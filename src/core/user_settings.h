#pragma once
// The settings the configuration window changes, read and written here: the transcription
// and the engine (from the settings file, where the environment's variables win),
// hands-free, and starting at login (the desktop's autostart entry). Main thread only.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/engine_choice.h"
#include "core/transcription_settings.h"

namespace murmurly {

class PreferencesStoring;

// The settings file, and the environment whose variables win over it.
struct SettingsFile {
    std::shared_ptr<PreferencesStoring> preferences;
    std::map<std::string, std::string> environment;
};

class UserSettings {
public:
    // Without a file only starting at login can be changed. engineChanged runs after every
    // save that may change which engine or local model dictations use.
    UserSettings(std::optional<SettingsFile> file, std::function<void()> engineChanged);

    bool hasFile() const { return file_.has_value(); }

    // The settings in effect, the environment's included. Need a file.
    TranscriptionSettings transcription() const;
    EngineSettings engine() const;
    // The variable that sets key (any transcription or engine setting), or none: such a
    // setting is shown but cannot be changed here.
    std::optional<std::string> overridingVariable(const std::string& key) const;
    // Writes what was chosen; the values the environment sets stay as the file has them.
    // Why a value cannot be used, when one cannot (and nothing is written then).
    std::optional<std::string> save(const TranscriptionSettings& transcription, const EngineSettings& engine);
    // Keeps model as the local model, unless the environment names one.
    void saveLocalModel(const std::string& model);

    // The source a local model's name stands for (a hub repository or a folder), or why it
    // names none.
    LocalModelReading readLocalModel(const std::string& name) const;

    bool handsFree() const;
    void setHandsFree(bool on);

    bool startsAtLogin() const;
    // Writes or removes the autostart entry; its file when that could not be done.
    std::optional<std::filesystem::path> setStartsAtLogin(bool on);

private:
    std::optional<SettingsFile> file_;
    std::function<void()> engineChanged_;
};

}  // namespace murmurly
