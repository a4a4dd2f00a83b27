// The engine against the reference implementation: on every clip, whisper-tiny from the hub
// cache generates the same token ids the reference generated greedily (fixtures written by
// tests/support/make_whisper_fixtures.py), and the tokenizer encodes texts as it does.
#include "engine/whisper_model.h"
#include "support/temp_dir.h"
#include "support/whisper_test_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

using murmurly::engine::WhisperModel;
using murmurly::engine::WhisperOptions;

namespace {

// Runs the whole engine on recorded clips and compares token ids, text and detected language with
// the fixtures. One model is loaded for the suite and shared by its tests, so each has to leave it
// usable for the next. The helpers at the top and before the half-precision test rewrite the
// weights as F16, which gives a second model to compare with the shared one.
const std::filesystem::path kFixtures = ENGINE_FIXTURES;

// A missing or malformed fixture throws here, so a test cannot pass by looping over no clips.
nlohmann::json readJson(const std::filesystem::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

// Round to nearest even IEEE half (normal range; the weights have no values beyond it).
std::uint16_t toHalf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const std::uint16_t sign = std::uint16_t((bits >> 16) & 0x8000u);
    // Moves the exponent from float's bias of 127 to half's 15. For 1.0 that is 127 - 127 + 15 =
    // 15, and 15 << 10 is 0x3c00.
    const int exponent = int((bits >> 23) & 0xff) - 127 + 15;
    std::uint32_t mantissa = bits & 0x7fffffu;
    if (exponent <= 0) {  // subnormal or zero
        // Below 2^-25, less than half the smallest subnormal, so the value rounds to a zero that
        // keeps its sign.
        if (exponent < -10) return sign;
        // A normal float leaves its leading 1 unstored, but a subnormal half has to spell it out.
        mantissa |= 0x800000u;
        // Counts in units of 2^-24. The value 2^-24 has exponent -9, so the shift is 23 and
        // 0x800000 becomes 1.
        const int shift = 14 - exponent;
        std::uint32_t half = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1u << shift) - 1);
        const std::uint32_t halfway = 1u << (shift - 1);
        // A tie goes to the even neighbour. A carry out of 0x3ff gives 0x400, which is the
        // smallest normal half, so no special case is needed.
        if (rest > halfway || (rest == halfway && (half & 1))) ++half;
        return std::uint16_t(sign | half);
    }
    // From 65536 upwards no finite half is left, so the result is infinity with the sign kept.
    if (exponent >= 31) return std::uint16_t(sign | 0x7c00u);
    std::uint32_t half = (std::uint32_t(exponent) << 10) | (mantissa >> 13);
    // These are the 13 mantissa bits that a half has no room for; 0x1000 is exactly halfway.
    const std::uint32_t rest = mantissa & 0x1fffu;
    // A carry may run into the exponent, and the result is still right: 65520 lies halfway above
    // 0x7bff, which is odd, so it becomes 0x7c00, infinity.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1))) ++half;
    return std::uint16_t(sign | half);
}

std::string joined(const std::vector<int>& ids) {
    std::ostringstream out;
    for (std::size_t i = 0; i < ids.size(); ++i) out << (i ? " " : "") << ids[i];
    return out.str();
}

// Shares one loaded model between the tests. If its folder is not found, the reason is kept in
// missing_ and each test fails with it.
class WhisperTinyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        const auto folder = murmurly::testing::testModelFolder("openai/whisper-tiny", why);
        if (!folder) {
            missing_ = why;
            return;
        }
        // Ownership passes from the smart pointer to the static one, so TearDownTestSuite has to
        // delete it.
        model_ = WhisperModel::load(*folder).release();
    }
    static void TearDownTestSuite() {
        delete model_;
        model_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, which is why the tests use model_
    // without checking it.
    void SetUp() override { ASSERT_NE(model_, nullptr) << missing_; }

    static inline WhisperModel* model_ = nullptr;
    static inline std::string missing_;
};

TEST_F(WhisperTinyTest, GeneratesTheReferenceTokensOnEveryClip) {
    const auto clips = readJson(kFixtures / "clips.json");
    // The two fixtures belong together: each clip named in clips.json needs its entry here under
    // the same name.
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
        // A difference is recorded without stopping, so one run reports all the clips that differ,
        // with ids and text side by side. The text is compared only when the ids agree, by a
        // second run through transcribe().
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

TEST_F(WhisperTinyTest, GivesTheSameTokensWithAnyNumberOfThreads) {
    // Every thread count splits the same products the same way: a race or a shared scratch
    // buffer shows as a difference.
    const auto expected = readJson(kFixtures / "whisper-tiny.json")["clips"];
    for (const char* clip : {"en_weather", "en_noise_10db"}) {
        const auto samples = murmurly::testing::readWav16(kFixtures / "clips" / (std::string(clip) + ".wav"));
        for (const int threads : {1, 2, 5}) {
            // Language and prompt stay at their defaults, so the clips used here have to be ones
            // whose recorded tokens fit those.
            WhisperOptions options;
            options.threads = threads;
            EXPECT_EQ(model_->transcribeTokens(samples, options), expected[clip]["tokens"].get<std::vector<int>>())
                << clip << " on " << threads << " threads";
        }
    }
}

TEST_F(WhisperTinyTest, AStreamFedWhileRecordingGivesTheWholeRecordingsTokens) {
    const auto expected = readJson(kFixtures / "whisper-tiny.json")["clips"];
    // Blocks as the capture hands them (100 ms), and odd sizes across the window's edge.
    for (const std::size_t block : {std::size_t(1600), std::size_t(77777)}) {
        for (const char* clip : {"en_long", "en_short"}) {
            const auto samples = murmurly::testing::readWav16(kFixtures / "clips" / (std::string(clip) + ".wav"));
            murmurly::engine::WhisperStream stream(*model_, {});
            // The last block is cut to what is left, which keeps subspan within the samples.
            for (std::size_t at = 0; at < samples.size(); at += block)
                stream.feed(std::span(samples).subspan(at, std::min(block, samples.size() - at)));
            EXPECT_EQ(stream.finishTokens(), expected[clip]["tokens"].get<std::vector<int>>())
                << clip << " in blocks of " << block;
        }
    }
    // A stream that was never fed finishes with empty text and no error.
    murmurly::engine::WhisperStream empty(*model_, {});
    EXPECT_EQ(empty.finish(), "");
}

TEST_F(WhisperTinyTest, EncodesTextAsTheReferenceTokenizer) {
    const auto texts = readJson(kFixtures / "whisper-tiny.json")["tokenizer"];
    // The fixture maps each text to its ids. Both directions are checked, so decoding has to give
    // back the exact text, spaces included.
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
    // Stopped before the call starts, so the result does not depend on timing.
    stop.request_stop();
    EXPECT_THROW(model_->transcribeTokens(samples, {}, stop.get_token()), murmurly::engine::EngineCancelled);
    // The model is still usable after a cancelled run.
    const auto shortClip = murmurly::testing::readWav16(kFixtures / "clips" / "en_short.wav");
    // The model is shared, so state left behind by the cancelled run would also reach the tests
    // that follow.
    EXPECT_FALSE(model_->transcribe(shortClip, {}).empty());
}

TEST_F(WhisperTinyTest, TakesLanguageCodesAsUsersWriteThemAndRefusesUnknownOnes) {
    const auto samples = murmurly::testing::readWav16(kFixtures / "clips" / "de_train.wav");
    const auto expected = readJson(kFixtures / "whisper-tiny.json")["clips"]["de_train"]["tokens"].get<std::vector<int>>();
    // Case is ignored and the region after - or _ is dropped, so all four spellings give the
    // tokens recorded for de.
    for (const char* language : {"de", "DE", "de-DE", "de_AT"}) {
        WhisperOptions options;
        options.language = language;
        EXPECT_EQ(model_->transcribeTokens(samples, options), expected) << language;
    }
    // A language's English name is refused just like an unknown code.
    for (const char* language : {"xx", "english"}) {
        WhisperOptions options;
        options.language = language;
        try {
            model_->transcribeTokens(samples, options);
            // Reached only if nothing was thrown. It does not end the test, so the other language
            // is still tried.
            ADD_FAILURE() << language << ": no error";
        } catch (const murmurly::engine::EngineError& error) {
            EXPECT_EQ(error.what(), "This model does not know the language \"" + std::string(language) + "\".");
        }
    }
}

TEST_F(WhisperTinyTest, BrokenSamplesCountAsSilence) {
    auto samples = murmurly::testing::readWav16(kFixtures / "clips" / "en_question.wav");
    // Taken from the untouched clip, to show that it holds speech; two empty results would make
    // the comparison below meaningless.
    const auto clean = model_->transcribeTokens(samples, {});
    // The extra 800 samples stay NaN after the copy. They have to count as silence at the end,
    // which changes nothing against the shorter clip.
    std::vector<float> broken(samples.size() + 800, std::numeric_limits<float>::quiet_NaN());
    std::copy(samples.begin(), samples.end(), broken.begin());
    broken[0] = std::numeric_limits<float>::infinity();
    // The infinity at the start should be read as zero, so the clip it is compared with gets a
    // real zero at the same place.
    samples[0] = 0.0f;
    EXPECT_EQ(model_->transcribeTokens(broken, {}), model_->transcribeTokens(samples, {}));
    EXPECT_FALSE(clean.empty());
}

// A copy of the model with every tensor stored as F16, as some repositories ship it.
std::filesystem::path halfPrecisionCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The target folder should be new: copy_file with no options throws when a file is already
    // there. It follows links, so the copy holds real files even where the source folder holds
    // links.
    std::filesystem::create_directories(to);
    for (const auto& entry : std::filesystem::directory_iterator(from))
        if (entry.path().filename() != "model.safetensors")
            std::filesystem::copy_file(entry.path(), to / entry.path().filename());
    std::ifstream in(from / "model.safetensors", std::ios::binary);
    // The length is read straight into the integer, which relies on a little-endian host, as the
    // format stores the lowest byte first.
    std::uint64_t headerSize = 0;
    in.read(reinterpret_cast<char*>(&headerSize), 8);
    std::string headerText(headerSize, '\0');
    in.read(headerText.data(), std::streamsize(headerSize));
    // Reads everything after the header, so the header's offsets index this string directly.
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto header = nlohmann::json::parse(headerText);
    std::string halves;
    for (auto& [name, entry] : header.items()) {
        if (name == "__metadata__") continue;
        const auto begin = entry["data_offsets"][0].get<std::size_t>();
        const auto end = entry["data_offsets"][1].get<std::size_t>();
        // New offsets come from what has been written so far, so they fit whatever order the
        // header is walked in.
        const std::size_t start = halves.size();
        // Steps over four bytes per value, which requires the source tensors to be F32. Two floats
        // at [0,8] become four bytes.
        for (std::size_t at = begin; at < end; at += 4) {
            float value;
            std::memcpy(&value, data.data() + at, 4);
            const std::uint16_t half = toHalf(value);
            // Low byte first, as the format stores it.
            halves += char(half & 0xff);
            halves += char(half >> 8);
        }
        entry["dtype"] = "F16";
        entry["data_offsets"] = {start, halves.size()};
    }
    auto text = header.dump();
    while ((8 + text.size()) % 8 != 0) text += ' ';
    std::ofstream out(to / "model.safetensors", std::ios::binary);
    // Taken after the padding: the reader finds the data at 8 + size, so the added spaces have to
    // be counted.
    const std::uint64_t size = text.size();
    out.write(reinterpret_cast<const char*>(&size), 8);
    out << text << halves;
    return to;
}

TEST_F(WhisperTinyTest, LoadsHalfPrecisionWeights) {
    std::string why;
    // Declared before the half-precision model, so the model is destroyed first and its files
    // outlast it.
    murmurly::testing::TempDir dir;
    const auto folder = halfPrecisionCopy(*murmurly::testing::testModelFolder("openai/whisper-tiny", why), dir.path() / "f16");
    const auto half = WhisperModel::load(folder);
    EXPECT_GT(half->residentBytes(), model_->residentBytes()) << "the converted weights are its own memory";
    const auto samples = murmurly::testing::readWav16(kFixtures / "clips" / "en_question.wav");
    // Rounded weights need not give the very same tokens; on a clean clip they give the same text.
    EXPECT_EQ(half->transcribe(samples, {}), model_->transcribe(samples, {}));
}

TEST_F(WhisperTinyTest, KeepsOnlyTheEndOfAPromptLongerThanTheDecoderTakes) {
    // Far more prompt than the decoder's 448 positions: only its last 223 tokens go in (with
    // <|startofprev|> and the 4 start tokens), which leaves 220 positions for the text.
    std::string prompt;
    // Each number takes at least one token, so 1500 of them are far more than the decoder can
    // hold.
    for (int i = 0; i < 1500; ++i) prompt += std::to_string(i) + (i % 7 == 0 ? ". " : " ");
    WhisperOptions options;
    options.prompt = prompt;
    const auto samples = murmurly::testing::readWav16(kFixtures / "clips" / "en_question.wav");
    const auto tokens = model_->transcribeTokens(samples, options);
    EXPECT_FALSE(tokens.empty());
    // 1 + 223 + 4 = 228 positions are taken before the text starts, and 448 - 228 = 220.
    EXPECT_LE(tokens.size(), 220u);
}

TEST_F(WhisperTinyTest, GivesNothingForNoSamples) {
    // An empty recording gives no tokens and no error, instead of text made up from a window of
    // pure silence.
    EXPECT_TRUE(model_->transcribeTokens({}, {}).empty());
}

}  // namespace
