/*
 * Reads the transcription settings from the environment and the preferences, checks them and
 * writes them back. Loading picks a source for each key through overridingVariable(), then
 * normalized() tidies the values without judging them. The judging is left to invalidSetting(),
 * whose answer settingsProblem() turns into text and validate() into an exception. Saving
 * normalizes, validates and only then writes, so a refused value leaves the preferences as they
 * were.
 */
#include "core/transcription_settings.h"

#include <algorithm>
#include <array>

#include "core/engine_choice.h"
#include "core/failure.h"
#include "core/text.h"
#include "core/utf8.h"
#include "core/preferences_storing.h"

namespace murmurly {
namespace {

namespace ts = transcription_setting;

// The ISO 639-1 codes of the languages the transcription models are trained on.
constexpr std::array<std::string_view, 98> kKnownLanguages = {
    "af", "am", "ar", "as", "az", "ba", "be", "bg", "bn", "bo", "br", "bs", "ca", "cs", "cy", "da",
    "de", "el", "en", "es", "et", "eu", "fa", "fi", "fo", "fr", "gl", "gu", "ha", "he", "hi", "hr",
    "ht", "hu", "hy", "id", "is", "it", "ja", "jv", "ka", "kk", "km", "kn", "ko", "la", "lb", "ln",
    "lo", "lt", "lv", "mg", "mi", "mk", "ml", "mn", "mr", "ms", "mt", "my", "ne", "nl", "nn", "no",
    "oc", "pa", "pl", "ps", "pt", "ro", "ru", "sa", "sd", "si", "sk", "sl", "sn", "so", "sq", "sr",
    "su", "sv", "sw", "ta", "te", "tg", "th", "tk", "tl", "tr", "tt", "uk", "ur", "uz", "vi", "yi",
    "yo", "zh",
};

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string lowercase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Strict UTF-8 without control characters other than tab and line feed.
bool isCleanText(std::string_view s, bool allowLineBreaks) {
    for (size_t i = 0; i < s.size();) {
        // nextCodePoint() moves i itself, which is why the loop has no increment. One malformed
        // sequence fails the whole text here, whereas transcriptForField() skips it and goes on.
        const std::optional<char32_t> c = nextCodePoint(s, i);
        if (!c) return false;
        const bool control = *c < 0x20 || (*c >= 0x7F && *c <= 0x9F);
        // Carriage return stays refused even with line breaks allowed: "a\r\nb" fails at the 0x0D.
        if (control && !(allowLineBreaks && (*c == U'\n' || *c == U'\t'))) return false;
    }
    return true;
}

std::string quotedValue(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, compare
        // below 0x20, and turn non-ASCII letters into question marks.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += '?';
        else out += c;
    }
    // The opening quote counts: a 40-byte value makes 41 and stays whole, while a 41-byte value
    // makes 42 and is cut to the quote, 39 bytes and the dots.
    if (out.size() > 41) out = out.substr(0, 40) + "...";
    return out + "\"";
}

}  // namespace

const std::vector<LanguageChoice>& commonLanguages() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Each code added here must also be in kKnownLanguages, or invalidSetting() would
    // refuse a language picked from this list.
    static const std::vector<LanguageChoice> choices = {
        {"auto", "Automatic"},
        {"en", "English"},
        {"de", "Deutsch"},
        {"fr", "Fran\u00e7ais"},
        {"es", "Espa\u00f1ol"},
        {"it", "Italiano"},
        {"pt", "Portugu\u00eas"},
        {"nl", "Nederlands"},
        {"ca", "Catal\u00e0"},
        {"pl", "Polski"},
        {"cs", "\u010ce\u0161tina"},
        {"sk", "Sloven\u010dina"},
        {"hu", "Magyar"},
        {"ro", "Rom\u00e2n\u0103"},
        {"hr", "Hrvatski"},
        {"sv", "Svenska"},
        {"da", "Dansk"},
        {"no", "Norsk"},
        {"fi", "Suomi"},
        {"el", "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac"},
        {"tr", "T\u00fcrk\u00e7e"},
        {"ru", "\u0420\u0443\u0441\u0441\u043a\u0438\u0439"},
        {"uk", "\u0423\u043a\u0440\u0430\u0457\u043d\u0441\u044c\u043a\u0430"},
        {"bg", "\u0411\u044a\u043b\u0433\u0430\u0440\u0441\u043a\u0438"},
        {"sr", "\u0421\u0440\u043f\u0441\u043a\u0438"},
        {"ar", "\u0627\u0644\u0639\u0631\u0628\u064a\u0629"},
        {"he", "\u05e2\u05d1\u05e8\u05d9\u05ea"},
        {"fa", "\u0641\u0627\u0631\u0633\u06cc"},
        {"hi", "\u0939\u093f\u0928\u094d\u0926\u0940"},
        {"bn", "\u09ac\u09be\u0982\u09b2\u09be"},
        {"ur", "\u0627\u0631\u062f\u0648"},
        {"ta", "\u0ba4\u0bae\u0bbf\u0bb4\u0bcd"},
        {"th", "\u0e44\u0e17\u0e22"},
        {"vi", "Ti\u1ebfng Vi\u1ec7t"},
        {"id", "Bahasa Indonesia"},
        {"ms", "Bahasa Melayu"},
        {"zh", "\u4e2d\u6587"},
        {"ja", "\u65e5\u672c\u8a9e"},
        {"ko", "\ud55c\uad6d\uc5b4"},
    };
    return choices;
}

// Compares exactly: "EN" is unknown until normalized() has made it "en".
bool isKnownLanguage(std::string_view code) {
    return code == ts::automaticLanguage ||
           std::find(kKnownLanguages.begin(), kKnownLanguages.end(), code) != kKnownLanguages.end();
}

// Model and prompt keep their case, since only the language is matched against a lower-case table.
TranscriptionSettings normalized(TranscriptionSettings settings) {
    settings.model = trimmed(settings.model);
    settings.language = lowercase(trimmed(settings.language));
    settings.prompt = trimmed(settings.prompt);
    return settings;
}

std::optional<InvalidSetting> invalidSetting(const TranscriptionSettings& settings) {
    // The checks run in a fixed order and stop at the first hit, so with a bad language and a bad
    // model only the language is reported. An empty language passes.
    if (!settings.language.empty() && !isKnownLanguage(settings.language))
        return InvalidSetting{ts::languageKey,
                              "The language setting " + quotedValue(settings.language) +
                                  " is not a known ISO 639-1 language code: use a code such as \"en\" or \"de\", or "
                                  "\"auto\" to let the server detect the language."};
    // Trimmed again because settings may arrive here without normalized(): a model of blanks alone
    // is then reported as empty, not as unusable.
    if (trimmed(settings.model).empty())
        return InvalidSetting{ts::modelKey,
                              "The model setting is empty: name a transcription model such as \"whisper-1\"."};
    if (settings.model.size() > ts::maxModelBytes || !isCleanText(settings.model, false))
        return InvalidSetting{ts::modelKey,
                              "The model setting " + quotedValue(settings.model) + " is not a usable model name."};
    if (!isCleanText(settings.prompt, true))
        return InvalidSetting{ts::promptKey, "The prompt setting holds control characters or is not valid UTF-8 text."};
    // Counts bytes, not characters: 896 pass and 897 do not, so 448 two-byte letters fill the
    // limit.
    if (settings.prompt.size() > ts::maxPromptBytes)
        return InvalidSetting{ts::promptKey, "The prompt setting is " + std::to_string(settings.prompt.size()) +
                                                 " bytes long; the server reads at most " +
                                                 std::to_string(ts::maxPromptBytes) +
                                                 " (about 224 tokens) and would ignore the rest. Shorten it."};
    return std::nullopt;
}

std::optional<std::string> settingsProblem(const TranscriptionSettings& settings) {
    if (auto invalid = invalidSetting(settings)) return std::move(invalid->message);
    return std::nullopt;
}

void validate(const TranscriptionSettings& settings) {
    if (auto invalid = invalidSetting(settings)) fail(InvalidTranscriptionSettingError{std::move(*invalid)});
}

std::optional<std::string> overridingVariable(const std::string& key,
                                              const std::map<std::string, std::string>& environment) {
    namespace es = engine_setting;
    // key is a std::string, so these comparisons look at the text and not at pointers. A key that
    // matches none ends as nullptr and has no override.
    const char* variable = key == ts::languageKey      ? ts::languageVariable
                           : key == ts::modelKey       ? ts::modelVariable
                           : key == ts::promptKey      ? ts::promptVariable
                           : key == ts::segmentsKey    ? ts::segmentsVariable
                           : key == es::engineKey      ? es::engineVariable
                           : key == es::localModelKey  ? es::localModelVariable
                                                       : nullptr;
    if (!variable) return std::nullopt;
    const auto it = environment.find(variable);
    // A variable set to blanks counts as unset, so the stored value shows through.
    if (it == environment.end() || trimmed(it->second).empty()) return std::nullopt;
    return std::string(variable);
}

TranscriptionSettings loadTranscriptionSettings(PreferencesStoring& preferences,
                                                const std::map<std::string, std::string>& environment) {
    TranscriptionSettings settings;
    // Leaves field alone when neither source has a usable value, which is how the defaults of
    // TranscriptionSettings survive: a blank stored language still gives "en". The at() finds its
    // entry because overridingVariable() has just seen it.
    const auto read = [&](const char* key, std::string& field) {
        if (auto variable = overridingVariable(key, environment)) {
            field = environment.at(*variable);
        } else if (auto stored = preferences.object(key); stored && !trimmed(*stored).empty()) {
            field = *stored;
        }
    };
    read(ts::languageKey, settings.language);
    read(ts::modelKey, settings.model);
    read(ts::promptKey, settings.prompt);
    return normalized(std::move(settings));
}

SegmentSetting loadSegmentSetting(PreferencesStoring& preferences,
                                  const std::map<std::string, std::string>& environment) {
    std::string value;
    // Names the source in the problem text, so the user knows whether to correct the variable or
    // the stored setting.
    std::string from = "The segments setting";
    if (auto variable = overridingVariable(ts::segmentsKey, environment)) {
        value = environment.at(*variable);
        from = *variable;
    } else if (auto stored = preferences.object(ts::segmentsKey)) {
        value = *stored;
    }
    value = lowercase(trimmed(value));
    // Starts as automatic, so the branches below need to change mode only for "off". " OFF " has
    // become "off" by now; "on" keeps automatic and fills problem; an empty value keeps automatic
    // silently.
    SegmentSetting setting;
    if (value == "off") {
        setting.mode = SegmentMode::off;
    } else if (!value.empty() && value != "auto") {
        setting.problem = from + " " + quotedValue(value) + " is neither auto nor off; auto is used.";
    }
    return setting;
}

void saveTranscriptionSettings(PreferencesStoring& preferences, const TranscriptionSettings& settings) {
    const TranscriptionSettings clean = normalized(settings);
    // Checks the normalized copy, so " EN " is stored as "en" instead of being refused.
    validate(clean);
    preferences.set(ts::languageKey, clean.language);
    preferences.set(ts::modelKey, clean.model);
    preferences.set(ts::promptKey, clean.prompt);
}

}  // namespace murmurly
