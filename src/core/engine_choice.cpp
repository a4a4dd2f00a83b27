/*
 * Turns the two engine settings from text into values the program can act on, and back.
 * loadEngineSettings gathers them, resolvedEngine settles automatic once it is known whether a key
 * exists, and readLocalModel decides whether the model text means a folder or a hub repository.
 * Loading does not judge the model text, so loaded settings may hold one that readLocalModel then
 * refuses with a reason. The only thing kept between calls is the constant list of offered models.
 */
#include "core/engine_choice.h"

#include <cstdio>

#include "core/preferences_storing.h"
#include "core/text.h"
#include "core/transcription_settings.h"

namespace murmurly {

namespace es = engine_setting;

// The words given here have to stay the ones engineFromName accepts, or a saved choice would load
// as automatic.
std::string engineName(Engine engine) {
    switch (engine) {
        case Engine::cloud: return "cloud";
        case Engine::local: return "local";
        case Engine::automatic: return "auto";
    }
    // Reached only by a value outside the enumeration. Having no default in the switch lets a
    // compiler warn about an enumerator that was left out.
    return "auto";
}

// Case counts: "local" is known, "Local" gives nullopt, and the caller decides what an unknown
// name means.
std::optional<Engine> engineFromName(std::string_view name) {
    const std::string n = trimmed(std::string(name));
    if (n == "cloud") return Engine::cloud;
    if (n == "local") return Engine::local;
    if (n == "auto") return Engine::automatic;
    return std::nullopt;
}

// An explicit choice stands whatever the key: cloud without a key stays cloud. Only automatic
// looks at hasAPIKey.
Engine resolvedEngine(Engine setting, bool hasAPIKey) {
    if (setting != Engine::automatic) return setting;
    return hasAPIKey ? Engine::cloud : Engine::local;
}

namespace {

bool isRepositoryNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// One part of "org/name": hub names never start with a dot or hold "..".
bool isRepositoryPart(std::string_view part) {
    // The empty test has to come first, since front() on an empty view is undefined. "org/" is
    // refused here through its empty second part.
    if (part.empty() || part.size() > 96 || part.front() == '.' || part.find("..") != std::string_view::npos)
        return false;
    for (char c : part)
        if (!isRepositoryNameChar(c)) return false;
    return true;
}

}  // namespace

// Judges the spelling only; whether the folder or repository exists is not looked at. Either
// source is set or problem holds the reason, never both.
LocalModelReading readLocalModel(const std::string& given, const std::string& home) {
    const std::string value = trimmed(given);
    if (value.empty()) return {std::nullopt, "The local_model setting is empty: name a model such as \"" +
                                                 std::string(es::defaultLocalModel) + "\", or a folder."};
    if (value.front() == '/' || value.starts_with("./") || value.starts_with("../"))
        return {LocalModelSource{LocalModelSource::Kind::folder, value}, {}};
    // With home "/home/me", substr(1) leaves "/models" of "~/models", giving "/home/me/models".
    // Another user's "~bob/models" is not expanded: it falls through to the hub test, where "~" is
    // not an allowed character.
    if (value == "~" || value.starts_with("~/")) {
        if (home.empty()) return {std::nullopt, "The local_model folder starts with ~ but HOME is not set."};
        return {LocalModelSource{LocalModelSource::Kind::folder, home + value.substr(1)}, {}};
    }
    // Exactly one slash is needed: "openai/whisper-base" splits into two valid parts, while
    // "a/b/c" is stopped by the second find and "whisper" by the first.
    const size_t slash = value.find('/');
    if (slash != std::string::npos && value.find('/', slash + 1) == std::string::npos &&
        isRepositoryPart(std::string_view(value).substr(0, slash)) &&
        isRepositoryPart(std::string_view(value).substr(slash + 1)))
        return {LocalModelSource{LocalModelSource::Kind::hub, value}, {}};
    return {std::nullopt, "The local_model setting \"" + value +
                              "\" is neither a model hub name (organisation/model, such as \"" +
                              es::defaultLocalModel + "\") nor a folder (a path starting with / or ~/)."};
}

const std::vector<OfferedModel>& offeredLocalModels() {
    // Download sizes: every file fetched (weights, configuration, tokenizer), as the hub
    // reported them.
    static const std::vector<OfferedModel> models = {
        {"openai/whisper-tiny", "fastest, least accurate, 99 languages", 155'434'424ULL},
        {"openai/whisper-tiny.en", "fastest, English only", 154'998'742ULL},
        {"openai/whisper-base", "fast and good, 99 languages", 294'776'748ULL},
        {"openai/whisper-base.en", "fast and good, English only", 294'340'404ULL},
        {"openai/whisper-small", "most accurate, slowest, 99 languages", 971'367'937ULL},
        {"openai/whisper-small.en", "most accurate, slowest, English only", 970'930'930ULL},
    };
    return models;
}

EngineSettings loadEngineSettings(PreferencesStoring& preferences, const std::map<std::string, std::string>& environment) {
    // An overriding variable ends the search, so the stored value is then not looked at. A blank
    // stored value counts as unset, which leaves the default of EngineSettings in place.
    const auto read = [&](const char* key) -> std::optional<std::string> {
        if (auto variable = overridingVariable(key, environment)) return trimmed(environment.at(*variable));
        if (auto stored = preferences.object(key); stored && !trimmed(*stored).empty()) return trimmed(*stored);
        return std::nullopt;
    };
    EngineSettings settings;
    // An unknown name in the variable gives automatic even when the settings file names a valid
    // engine.
    if (auto engine = read(es::engineKey)) settings.engine = engineFromName(*engine).value_or(Engine::automatic);
    if (auto model = read(es::localModelKey)) settings.localModel = *model;
    return settings;
}

void saveEngineSettings(PreferencesStoring& preferences, const EngineSettings& settings) {
    preferences.set(es::engineKey, engineName(settings.engine));
    // A blank model is stored as blank, which loadEngineSettings takes as unset, so the default
    // model returns on the next load.
    preferences.set(es::localModelKey, trimmed(settings.localModel));
}

std::string readableSize(unsigned long long bytes) {
    char text[32];
    // Tested from the largest unit down, so the first match wins: 155434424 is below the GB bound
    // and becomes "155.4 MB".
    if (bytes >= 1'000'000'000ULL) {
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    } else if (bytes >= 1'000'000ULL) {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    } else if (bytes >= 1'000ULL) {
        std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%llu bytes", bytes);
    }
    return text;
}

}  // namespace murmurly
