#pragma once
// What a transcription asks the server for: the model, the spoken language and optional
// words to expect. Read from the settings file, the environment winning.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.h"

namespace murmurly {

class PreferencesStoring;

struct TranscriptionSettings {
    std::string model = "whisper-1";
    // An ISO 639-1 code, or "auto": no language part, the server detects it. Empty: an
    // empty language part (settings read from the file never give that).
    std::string language = "en";
    // Names and jargon the server should expect; empty: no prompt part.
    std::string prompt;

    bool operator==(const TranscriptionSettings&) const = default;
};


namespace transcription_setting {
inline constexpr const char* languageKey = "language";
inline constexpr const char* modelKey = "model";
inline constexpr const char* promptKey = "prompt";
inline constexpr const char* languageVariable = "MURMURLY_LANGUAGE";
inline constexpr const char* modelVariable = "MURMURLY_MODEL";
inline constexpr const char* promptVariable = "MURMURLY_PROMPT";
inline constexpr const char* segmentsKey = "segments";
inline constexpr const char* segmentsVariable = "MURMURLY_SEGMENTS";
inline constexpr const char* automaticLanguage = "auto";
// The transcription models offered by name; any other name is accepted too.
inline const std::vector<std::string> suggestedModels = {"whisper-1", "gpt-4o-transcribe", "gpt-4o-mini-transcribe"};
// Whisper reads only the last 224 tokens of a prompt and drops the rest without a word;
// at about four bytes of text per token, 896 UTF-8 bytes keep a prompt inside that window.
inline constexpr std::size_t maxPromptBytes = 896;
inline constexpr std::size_t maxModelBytes = 256;
}  // namespace transcription_setting

struct LanguageChoice {
    std::string code;  // ISO 639-1, or "auto"
    std::string name;  // in the language itself ("Deutsch"); "Automatic" for auto
};

// "Automatic" first, then the common languages by their own names.
const std::vector<LanguageChoice>& commonLanguages();
// True for "auto" and for every ISO 639-1 code the transcription models know.
bool isKnownLanguage(std::string_view code);

// The settings with model and language trimmed and the language in lower case.
TranscriptionSettings normalized(TranscriptionSettings settings);
struct InvalidSetting {
    std::string key;      // languageKey, modelKey or promptKey
    std::string message;  // which setting, why, and what to do
};
// A setting that cannot be sent, thrown as Failure<InvalidTranscriptionSettingError> before
// anything is sent; the description says which and why.
struct InvalidTranscriptionSettingError {
    InvalidSetting setting;

    std::string description() const { return setting.message; }
};
// The first setting that cannot be sent, or none when all can. This is the one rule: the
// request, `murmurly check` and the status window all ask it.
std::optional<InvalidSetting> invalidSetting(const TranscriptionSettings& settings);
// Why these settings cannot be sent (invalidSetting()'s message), or none when they can.
std::optional<std::string> settingsProblem(const TranscriptionSettings& settings);
// Throws Failure<InvalidTranscriptionSettingError> with invalidSetting()'s answer.
void validate(const TranscriptionSettings& settings);

// Each value from the environment variable when that is set and not blank, else from the
// settings file, else the default; normalized, not validated.
TranscriptionSettings loadTranscriptionSettings(PreferencesStoring& preferences,
                                                const std::map<std::string, std::string>& environment);
// The variable that overrides key (any setting of the transcription or the engine) in this
// environment, or none.
std::optional<std::string> overridingVariable(const std::string& key,
                                              const std::map<std::string, std::string>& environment);
// How a dictation goes to the engine: in parts cut at pauses while the user still speaks
// ("auto"), or as one file at the release ("off").
enum class SegmentMode { automatic, off };

struct SegmentSetting {
    SegmentMode mode = SegmentMode::automatic;
    // When the value read is neither "auto" nor "off": what is wrong and what is used instead.
    std::optional<std::string> problem;
};
// "auto" or "off", in any case and with blanks around it, from MURMURLY_SEGMENTS when that is
// set and not blank, else from the settings file's "segments", else auto. Any other value
// gives auto and says so in problem.
SegmentSetting loadSegmentSetting(PreferencesStoring& preferences,
                                  const std::map<std::string, std::string>& environment);

// Validates, then writes the three keys (normalized). Throws Failure<InvalidTranscriptionSettingError>
// and writes nothing when a value is bad.
void saveTranscriptionSettings(PreferencesStoring& preferences, const TranscriptionSettings& settings);

}  // namespace murmurly
