// What the configuration window's save writes to the settings file: the chosen values, never
// one the environment sets, and nothing at all when a value cannot be used.
#include "core/user_settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/ini_preferences_store.h"
#include "support/temp_dir.h"

namespace murmurly {
namespace {

using Environment = std::map<std::string, std::string>;

// Saves through UserSettings onto a file with this known text, then reads the file back and
// compares. Values that a save must leave alone are expected to come back as they stand here, so a
// change to this text has to be carried into the expectations below.
const std::string kFileBefore =
    "# mine\nlanguage=de\nmodel=whisper-1\nprompt=Zoë\nengine=cloud\nlocal_model=openai/whisper-tiny\n";

TEST(UserSettings, aSaveWritesWhatWasChosenExceptWhatTheEnvironmentSetsAndNothingWhenAValueIsBad) {
    struct Case {
        const char* name;
        Environment environment;
        TranscriptionSettings chosen;
        EngineSettings engine;
        bool refused;
        // What the file reads afterwards.
        TranscriptionSettings transcription;
        EngineSettings stored;
    };
    // These two are kFileBefore as the loaders read it, and serve as the expectation for a refused
    // save.
    const TranscriptionSettings before{"whisper-1", "de", "Zoë"};
    const EngineSettings engineBefore{Engine::cloud, "openai/whisper-tiny"};
    // In the second case the prompt and the engine are set by the environment, so "typed over" and
    // automatic are dropped while model, language and local model are still written. The file
    // keeps cloud, not the environment's local. In the third case the engine choice is valid by
    // itself, but the bad language holds it back too.
    const std::vector<Case> cases = {
        {"all chosen", {}, {"gpt-4o-transcribe", "fr", "Kubernetes"}, {Engine::local, "openai/whisper-base"}, false,
         {"gpt-4o-transcribe", "fr", "Kubernetes"}, {Engine::local, "openai/whisper-base"}},
        {"the environment's values stay as the file has them",
         {{"MURMURLY_PROMPT", "from the environment"}, {"MURMURLY_ENGINE", "local"}},
         {"gpt-4o-transcribe", "fr", "typed over"}, {Engine::automatic, "openai/whisper-base"}, false,
         {"gpt-4o-transcribe", "fr", "Zoë"}, {Engine::cloud, "openai/whisper-base"}},
        {"a bad language writes nothing, the engine neither", {}, {"gpt-4o-transcribe", "klingon", "Kubernetes"},
         {Engine::local, "openai/whisper-base"}, true, before, engineBefore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto file = dir.path() / "murmurly.conf";
        std::ofstream(file) << kFileBefore;
        auto store = std::make_shared<IniPreferencesStore>(file);
        int engineChanges = 0;
        // The callback counts through a reference, so the counter is declared before the settings
        // object and outlives it.
        UserSettings settings(SettingsFile{store, c.environment}, [&] { ++engineChanges; });

        const auto problem = settings.save(c.chosen, c.engine);

        EXPECT_EQ(problem.has_value(), c.refused) << problem.value_or("");
        // A second store on the same path shows what reached the disk rather than what the first
        // one may hold. Loading with an empty environment keeps variables from hiding the file's
        // values.
        IniPreferencesStore reread(file);
        EXPECT_EQ(loadTranscriptionSettings(reread, {}), c.transcription);
        EXPECT_EQ(loadEngineSettings(reread, {}), c.stored);
        EXPECT_EQ(engineChanges, c.refused ? 0 : 1) << "the engine is prepared again after a save, only then";
    }
}

TEST(UserSettings, aDownloadedModelIsKeptAsTheLocalModelUnlessTheEnvironmentNamesOne) {
    for (const bool environmentNamesOne : {false, true}) {
        SCOPED_TRACE(environmentNamesOne ? "named by the environment" : "not named");
        testing::TempDir dir;
        const auto file = dir.path() / "murmurly.conf";
        std::ofstream(file) << kFileBefore;
        Environment environment;
        if (environmentNamesOne) environment["MURMURLY_LOCAL_MODEL"] = "/models/mine";
        // No callback is given here, so saving a local model has to work without one.
        UserSettings settings(SettingsFile{std::make_shared<IniPreferencesStore>(file), environment}, nullptr);

        settings.saveLocalModel("test-org/whisper-mini");

        IniPreferencesStore reread(file);
        // With the variable set, the file keeps its old model: neither the downloaded name nor the
        // variable's path is written.
        EXPECT_EQ(loadEngineSettings(reread, {}).localModel,
                  environmentNamesOne ? "openai/whisper-tiny" : "test-org/whisper-mini");
    }
}

}  // namespace
}  // namespace murmurly
