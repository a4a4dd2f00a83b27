/*
 * Gives the configuration window one place to read and change settings, passing the work to the
 * load and save functions, the preferences and the autostart entry. Reads of the engine and
 * transcription settings apply the environment, while saves start from the stored values alone.
 * transcription(), engine() and save() dereference file_ unchecked, so hasFile() must be true
 * first.
 */
#include "core/user_settings.h"

#include <utility>

#include "core/app_config.h"
#include "core/failure.h"
#include "core/autostart_entry.h"
#include "core/preferences_storing.h"

namespace murmurly {

UserSettings::UserSettings(std::optional<SettingsFile> file, std::function<void()> engineChanged)
    : file_(std::move(file)), engineChanged_(std::move(engineChanged)) {}

TranscriptionSettings UserSettings::transcription() const {
    return loadTranscriptionSettings(*file_->preferences, file_->environment);
}

EngineSettings UserSettings::engine() const { return loadEngineSettings(*file_->preferences, file_->environment); }

std::optional<std::string> UserSettings::overridingVariable(const std::string& key) const {
    return file_ ? murmurly::overridingVariable(key, file_->environment) : std::nullopt;
}

std::optional<std::string> UserSettings::save(const TranscriptionSettings& transcription,
                                              const EngineSettings& engine) {
    const auto chosen = [this](const char* key) { return !overridingVariable(key); };
    // The empty environment yields the stored values. With MURMURLY_MODEL set, t.model therefore
    // keeps what the preferences hold, and the variable's value is not written into them.
    TranscriptionSettings t = loadTranscriptionSettings(*file_->preferences, {});
    if (chosen(transcription_setting::languageKey)) t.language = transcription.language;
    if (chosen(transcription_setting::modelKey)) t.model = transcription.model;
    if (chosen(transcription_setting::promptKey)) t.prompt = transcription.prompt;
    try {
        // Goes first because it can refuse: returning here leaves the engine settings unwritten
        // and engineChanged_ uncalled.
        saveTranscriptionSettings(*file_->preferences, t);
    } catch (const Failure<InvalidTranscriptionSettingError>& failure) {
        return failure.error().description();
    }
    EngineSettings e = loadEngineSettings(*file_->preferences, {});
    if (chosen(engine_setting::engineKey)) e.engine = engine.engine;
    if (chosen(engine_setting::localModelKey)) e.localModel = engine.localModel;
    saveEngineSettings(*file_->preferences, e);
    if (engineChanged_) engineChanged_();
    return std::nullopt;
}

void UserSettings::saveLocalModel(const std::string& model) {
    if (!file_ || overridingVariable(engine_setting::localModelKey)) return;
    // Loaded without the environment, so an engine named by a variable is not stored along with
    // the model.
    EngineSettings e = loadEngineSettings(*file_->preferences, {});
    e.localModel = model;
    saveEngineSettings(*file_->preferences, e);
}

LocalModelReading UserSettings::readLocalModel(const std::string& name) const {
    // Qualified because the plain name would find this member instead of the free function.
    return murmurly::readLocalModel(name, "");
}

bool UserSettings::handsFree() const { return file_ && file_->preferences->boolean(kHandsFreeSettingKey); }

void UserSettings::setHandsFree(bool on) {
    if (file_) file_->preferences->setBool(kHandsFreeSettingKey, on);
}

bool UserSettings::startsAtLogin() const { return AutostartEntry().isEnabled(); }

std::optional<std::filesystem::path> UserSettings::setStartsAtLogin(bool on) {
    AutostartEntry entry;
    const bool done = on ? entry.enable(AutostartEntry::programToStart()) : entry.disable();
    if (done) return std::nullopt;
    // A returned path means failure and tells the caller which file was concerned.
    return entry.file();
}

}  // namespace murmurly
