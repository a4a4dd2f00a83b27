// Where model, language and prompt come from, and which values can be sent.
#include "core/transcription_settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/app_config.h"
#include "support/temp_dir.h"
#include "core/ini_preferences_store.h"

namespace murmurly {
namespace {

using Environment = std::map<std::string, std::string>;

// Feeds settings text and a map of environment variables through loading, checking and saving, and
// compares the resulting values and messages. Variables are passed in as a map, so the tests need
// not change the process's own environment. The fixture's store is built once per test, before a
// file exists, and the tests then rewrite the file behind it. They therefore depend on the store
// giving the file's current contents at the next load.
class TranscriptionSettingsTest : public ::testing::Test {
protected:
    // The temporary stream truncates the file, then flushes and closes at the end of the
    // statement. Each call thus replaces the whole text, and the next load sees it complete.
    void write(const std::string& text) { std::ofstream(file) << text; }
    TranscriptionSettings load(const Environment& environment = {}) { return loadTranscriptionSettings(store, environment); }

    // Declaration order matters: file is built from dir and store from file, and members are
    // initialised top to bottom.
    testing::TempDir dir;
    std::filesystem::path file = dir.path() / "murmurly.conf";
    IniPreferencesStore store{file};
};

TEST_F(TranscriptionSettingsTest, TheEnvironmentWinsOverTheFileWhichWinsOverTheDefaults) {
    // No file has been written yet, so a missing file has to give the defaults rather than an
    // error.
    EXPECT_EQ(load(), (TranscriptionSettings{"whisper-1", "en", ""}));

    // The doubled backslash puts a backslash and an n into the file; loading turns the pair into a
    // real line break. The same line shows values being trimmed and the language lower-cased.
    write("language = DE\nmodel= gpt-4o-transcribe \nprompt=Zoë, Kubernetes\\nPulseAudio\n");
    EXPECT_EQ(load(), (TranscriptionSettings{"gpt-4o-transcribe", "de", "Zoë, Kubernetes\nPulseAudio"}));

    const Environment environment = {{"MURMURLY_LANGUAGE", "auto"}, {"MURMURLY_MODEL", "  "}, {"MURMURLY_PROMPT", "Murmurly"}};
    EXPECT_EQ(load(environment), (TranscriptionSettings{"gpt-4o-transcribe", "auto", "Murmurly"}))
        << "a blank variable does not count";
    // Names a variable only if it really takes effect: the blank model variable gives nullopt, in
    // line with load() falling back to the file.
    EXPECT_EQ(overridingVariable("language", environment), "MURMURLY_LANGUAGE");
    EXPECT_EQ(overridingVariable("model", environment), std::nullopt);

    // This replaces the earlier text, so the old prompt line is gone too and the prompt comes back
    // empty.
    write("language=\nmodel=\n");
    EXPECT_EQ(load(), (TranscriptionSettings{"whisper-1", "en", ""})) << "blank values mean the defaults";
}

TEST_F(TranscriptionSettingsTest, WhichValuesCanBeSent) {
    // The limit counts bytes: exactly maxPromptBytes passes below and one byte more fails.
    const std::string longest(transcription_setting::maxPromptBytes, 'a');
    struct Case {
        TranscriptionSettings settings;
        bool sendable;
    };
    // Line breaks and tabs are allowed in a prompt, while an escape character, a C1 control or
    // bytes that are not UTF-8 are refused. The model has its own length limit and may be neither
    // empty nor hold control characters.
    const std::vector<Case> cases = {
        {{"whisper-1", "en", ""}, true},
        {{"whisper-1", "auto", ""}, true},
        {{"whisper-1", "uk", "Київ"}, true},
        {{"my-org/whisper-large-v3", "ja", "東京\n大阪\tなんば"}, true},
        {{"whisper-1", "", ""}, true},  // an empty language part, as always
        {{"whisper-1", "en", longest}, true},
        {{"whisper-1", "en", longest + "a"}, false},
        {{"whisper-1", "xx", ""}, false},
        {{"whisper-1", "EN", ""}, false},  // settings are read lower-cased; anything else is not a code
        {{"whisper-1", "eng", ""}, false},
        {{"", "en", ""}, false},
        {{"whisper\x01", "en", ""}, false},
        {{std::string(transcription_setting::maxModelBytes + 1, 'm'), "en", ""}, false},
        {{"whisper-1", "en", "a\x1b[2J"}, false},
        {{"whisper-1", "en", "\xc2\x85"}, false},  // a C1 control
        {{"whisper-1", "en", "\xff"}, false},
    };
    for (const Case& c : cases) {
        // The prompt is cut to 20 bytes because the longest ones would flood the trace.
        SCOPED_TRACE(c.settings.model + "|" + c.settings.language + "|" + c.settings.prompt.substr(0, 20));
        EXPECT_EQ(!settingsProblem(c.settings).has_value(), c.sendable) << settingsProblem(c.settings).value_or("");
    }
    for (const LanguageChoice& choice : commonLanguages()) EXPECT_TRUE(isKnownLanguage(choice.code)) << choice.code;
    EXPECT_EQ(commonLanguages().front().name, "Automatic");
}

TEST_F(TranscriptionSettingsTest, SegmentsAreAutoUnlessTurnedOffAndAnOddValueSaysSo) {
    // mode is what takes effect even when problem is set: an odd value falls back to automatic and
    // is reported as well.
    struct Case {
        const char* name;
        std::string file;  // the settings file
        Environment environment;
        SegmentMode mode;
        bool problem;
    };
    const Case cases[] = {
        {"nothing set", "", {}, SegmentMode::automatic, false},
        {"off in the file", "segments = Off \n", {}, SegmentMode::off, false},
        {"auto in the file", "segments=auto\n", {}, SegmentMode::automatic, false},
        {"the environment wins", "segments=off\n", {{"MURMURLY_SEGMENTS", "auto"}}, SegmentMode::automatic, false},
        {"a blank variable leaves the file", "segments=off\n", {{"MURMURLY_SEGMENTS", "  "}}, SegmentMode::off, false},
        {"a value that is neither", "segments=sometimes\n", {}, SegmentMode::automatic, true},
        {"a variable that is neither", "", {{"MURMURLY_SEGMENTS", "0"}}, SegmentMode::automatic, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written even when the text is empty, which wipes the previous case's file.
        write(c.file);
        const SegmentSetting setting = loadSegmentSetting(store, c.environment);
        EXPECT_EQ(setting.mode, c.mode);
        EXPECT_EQ(setting.problem.has_value(), c.problem) << setting.problem.value_or("");
    }
    write("segments=sometimes\n");
    EXPECT_EQ(loadSegmentSetting(store, {}).problem,
              "The segments setting \"sometimes\" is neither auto nor off; auto is used.");
    // The file still says "sometimes", yet the complaint is about the variable alone, since that
    // is the value that won.
    EXPECT_EQ(loadSegmentSetting(store, {{"MURMURLY_SEGMENTS", "0"}}).problem,
              "MURMURLY_SEGMENTS \"0\" is neither auto nor off; auto is used.");
}

TEST_F(TranscriptionSettingsTest, SavingChecksFirstAndKeepsTheRestOfTheFile) {
    write("trigger_key=KEY_RIGHTCTRL\n");
    // Saving tidies the values first: the model is trimmed, FR becomes fr and the prompt loses its
    // trailing line break.
    saveTranscriptionSettings(store, {" gpt-4o-mini-transcribe ", "FR", "Élodie\n"});
    EXPECT_EQ(load(), (TranscriptionSettings{"gpt-4o-mini-transcribe", "fr", "Élodie"}));
    EXPECT_EQ(store.string("trigger_key"), "KEY_RIGHTCTRL");

    EXPECT_THROW(saveTranscriptionSettings(store, {"whisper-1", "zz", ""}), Failure<InvalidTranscriptionSettingError>);
    // The language here is valid and differs from the stored fr, so fr surviving below shows that
    // the bad model was found before the language was written.
    EXPECT_THROW(saveTranscriptionSettings(store, {"", "en", ""}), Failure<InvalidTranscriptionSettingError>);
    EXPECT_EQ(load().language, "fr") << "nothing written when a value is bad";
}

TEST_F(TranscriptionSettingsTest, AnAppConfigReadsItsProviderAtEveryCall) {
    AppConfig config;
    // Without a provider the config answers with the defaults.
    EXPECT_EQ(config.transcriptionSettings(), (TranscriptionSettings{"whisper-1", "en", ""}));
    config.settingsProvider = [this] { return load(); };
    write("model=whisper-large\n");
    EXPECT_EQ(config.transcriptionSettings().model, "whisper-large");
    // The provider is not set again; a config that kept its first answer would still say
    // whisper-large.
    write("model=other\n");
    EXPECT_EQ(config.transcriptionSettings().model, "other");
}

}  // namespace
}  // namespace murmurly
