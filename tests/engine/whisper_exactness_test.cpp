// The engine against the reference implementation: on every clip, whisper-tiny from the hub
// cache generates the same token ids the reference generated greedily (fixtures written by
// tests/support/make_whisper_fixtures.py), and the tokenizer encodes texts as it does.
#include "engine/whisper_model.h"
#include "support/whisper_test_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

using murmurly::engine::WhisperModel;
using murmurly::engine::WhisperOptions;

namespace {

const std::filesystem::path kFixtures = ENGINE_FIXTURES;

nlohmann::json readJson(const std::filesystem::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

std::string joined(const std::vector<int>& ids) {
    std::ostringstream out;
    for (std::size_t i = 0; i < ids.size(); ++i) out << (i ? " " : "") << ids[i];
    return out.str();
}

class WhisperTinyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        const auto folder = murmurly::testing::testModelFolder("openai/whisper-tiny", why);
        if (!folder) {
            missing_ = why;
            return;
        }
        model_ = WhisperModel::load(*folder).release();
    }
    static void TearDownTestSuite() {
        delete model_;
        model_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(model_, nullptr) << missing_; }

    static inline WhisperModel* model_ = nullptr;
    static inline std::string missing_;
};

TEST_F(WhisperTinyTest, GeneratesTheReferenceTokensOnEveryClip) {
    const auto clips = readJson(kFixtures / "clips.json");
    const auto expected = readJson(kFixtures / "whisper-tiny.json")["clips"];
    int differing = 0;
    for (const auto& clip : clips) {
        const auto name = clip["name"].get<std::string>();
        SCOPED_TRACE(name);
        const auto samples = murmurly::testing::readWav16(kFixtures / "clips" / (name + ".wav"));
        WhisperOptions options;
        options.language = clip["language"].get<std::string>();
        options.prompt = clip["prompt"].get<std::string>();
        const auto tokens = model_->transcribeTokens(samples, options);
        const auto want = expected[name]["tokens"].get<std::vector<int>>();
        if (tokens != want) {
            ++differing;
            ADD_FAILURE() << name << ": generated [" << joined(tokens) << "] \"" << model_->decodeText(tokens)
                          << "\"\n  reference [" << joined(want) << "] \"" << expected[name]["text"].get<std::string>()
                          << "\"";
        } else {
            EXPECT_EQ(model_->transcribe(samples, options), expected[name]["text"].get<std::string>());
        }
    }
    EXPECT_EQ(differing, 0) << "of " << clips.size() << " clips";
}

TEST_F(WhisperTinyTest, EncodesTextAsTheReferenceTokenizer) {
    const auto texts = readJson(kFixtures / "whisper-tiny.json")["tokenizer"];
    for (const auto& [text, ids] : texts.items()) {
        SCOPED_TRACE(text);
        EXPECT_EQ(model_->encodeText(text), ids.get<std::vector<int>>());
        EXPECT_EQ(model_->decodeText(ids.get<std::vector<int>>()), text);
    }
}

TEST_F(WhisperTinyTest, DetectsTheLanguageOfTheSpeech) {
    const struct {
        const char* clip;
        const char* language;
    } cases[] = {{"en_auto", "en"}, {"de_auto", "de"}, {"es_auto", "es"}, {"fr_weather", "fr"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        const auto samples = murmurly::testing::readWav16(kFixtures / "clips" / (std::string(c.clip) + ".wav"));
        EXPECT_EQ(model_->detectLanguage(samples, {}), c.language);
    }
}

TEST_F(WhisperTinyTest, StopsWhenCancelled) {
    const auto samples = murmurly::testing::readWav16(kFixtures / "clips" / "en_long.wav");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(model_->transcribeTokens(samples, {}, stop.get_token()), murmurly::engine::EngineCancelled);
    // The model is still usable after a cancelled run.
    const auto shortClip = murmurly::testing::readWav16(kFixtures / "clips" / "en_short.wav");
    EXPECT_FALSE(model_->transcribe(shortClip, {}).empty());
}

TEST_F(WhisperTinyTest, RefusesALanguageTheModelDoesNotKnow) {
    WhisperOptions options;
    options.language = "xx";
    const std::vector<float> second(16000, 0.0f);
    try {
        model_->transcribeTokens(second, options);
        ADD_FAILURE() << "no error";
    } catch (const murmurly::engine::EngineError& error) {
        EXPECT_STREQ(error.what(), "This model does not know the language \"xx\".");
    }
}

TEST_F(WhisperTinyTest, GivesNothingForNoSamples) {
    EXPECT_TRUE(model_->transcribeTokens({}, {}).empty());
}

}  // namespace
