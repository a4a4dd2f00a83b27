// The engine's parts that need no model: the spectrogram against the reference's numbers, the
// safetensors reader on good and damaged files, the configuration's checks, the tokenizer's
// splitting and byte handling, the thread split, the vector exp and erf.
#include "engine/bpe_tokenizer.h"
#include "engine/log_mel_spectrogram.h"
#include "engine/parallel_for.h"
#include "engine/safetensors_file.h"
#include "engine/tensor_math.h"
#include "engine/whisper_config.h"
#include "engine/whisper_model.h"
#include "support/temp_dir.h"
#include "support/whisper_test_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstring>
#include <fstream>

namespace murmurly::engine {
namespace {

// Checks the engine's building blocks one at a time, without real model weights. Numeric code is
// compared with fixture files or the standard library, file readers are given small files built in
// memory and written to a temporary folder, and the thread pool is checked by counting the indices
// it visits. Refusals go through errorOf, which makes the wording of the error messages part of
// what is checked.
const std::filesystem::path kFixtures = ENGINE_FIXTURES;

// Parsing throws on a missing or malformed file, so a lost fixture fails the test instead of
// leaving nothing to compare.
nlohmann::json readJson(const std::filesystem::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

// Binary mode keeps the bytes as given on platforms that translate line ends. The stream closes on
// return, so a reader opened next sees the whole file, and an existing file of that name is
// replaced.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Catches EngineError alone; another kind of exception escapes and fails the test. The "(no
// error)" text matches none of the expected messages, so an action that wrongly succeeds fails the
// comparison too.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EngineError& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(MelSpectrogram, FiltersAreTheReferencesSlaneyFilters) {
    const auto reference = readJson(kFixtures / "spectrogram.json");
    const auto filters = slaneyMelFilters(80);
    const auto& rows = reference["filters80"];
    // The filters are one flat array, row after row, so filter m at bin k sits at m * bins + k.
    // Fatal, because the loops below would otherwise read past the end.
    ASSERT_EQ(filters.size(), rows.size() * rows[0].size());
    for (std::size_t m = 0; m < rows.size(); ++m)
        for (std::size_t k = 0; k < rows[m].size(); ++k)
            ASSERT_NEAR(filters[m * rows[m].size() + k], rows[m][k].get<double>(), 1e-7) << "filter " << m << " bin " << k;
    const auto wide = slaneyMelFilters(128);
    // For 128 filters the fixture holds one sum per row, so this half checks each filter's total
    // weight and not its shape.
    const auto& sums = reference["filters128_row_sums"];
    ASSERT_EQ(sums.size(), 128u);
    for (std::size_t m = 0; m < 128; ++m) {
        double sum = 0.0;
        for (std::size_t k = 0; k < 201; ++k) sum += wide[m * 201 + k];
        EXPECT_NEAR(sum, sums[m].get<double>(), 1e-6) << "filter " << m;
    }
}

TEST(MelSpectrogram, MatchesTheReferenceOnAClip) {
    const auto reference = readJson(kFixtures / "spectrogram.json");
    const auto samples = testing::readWav16(kFixtures / "clips" / (reference["clip"].get<std::string>() + ".wav"));
    const LogMelSpectrogram spectrogram(80);
    const auto mel = spectrogram.compute(samples);
    // The result spans the full window however short the clip is.
    ASSERT_EQ(mel.size(), std::size_t(80 * kWindowFrames));
    // The fixture covers the first frames only. The inner loop stops at the fixture's row length,
    // but the index still steps by kWindowFrames, the real width of a row.
    const auto& rows = reference["log_mel_first_frames"];
    // One worst deviation is gathered, so a failure reports how far off the result is rather than
    // the first frame that differs.
    double worst = 0.0;
    for (std::size_t m = 0; m < 80; ++m)
        for (std::size_t t = 0; t < rows[m].size(); ++t)
            worst = std::max(worst, std::fabs(mel[m * kWindowFrames + t] - rows[m][t].get<double>()));
    EXPECT_LT(worst, 2e-4);
    // Maximum and minimum are taken over the whole window, which also covers frames the fixture
    // does not list.
    EXPECT_NEAR(*std::max_element(mel.begin(), mel.end()), reference["log_mel_max"].get<double>(), 1e-4);
    EXPECT_NEAR(*std::min_element(mel.begin(), mel.end()), reference["log_mel_min"].get<double>(), 1e-4);
}

TEST(MelSpectrogram, LongerInputIsCutToTheWindowAndSilenceIsFlat) {
    const LogMelSpectrogram spectrogram(80);
    std::vector<float> tone(kWindowSamples + 16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(float(i) * 0.2f);
    // Compared for exact equality: the 16000 samples past the window may not affect even the last
    // frame or the scaling.
    EXPECT_EQ(spectrogram.compute(tone), spectrogram.compute(std::span(tone).first(kWindowSamples)));
    const auto silence = spectrogram.compute(std::vector<float>(16000, 0.0f));
    // log10 of the floor, 1e-10, scaled: (-10 + 4) / 4.
    for (const float value : silence) ASSERT_FLOAT_EQ(value, -1.5f);
}

// A safetensors file from a header and the data after it.
std::string safetensors(const std::string& header, const std::string& data) {
    // The format starts with the header's length as eight bytes, lowest first. A length of 300
    // (0x12c) becomes 2c 01 and six zeros. Shifting gives that order on any host.
    std::string bytes(8, '\0');
    std::uint64_t size = header.size();
    for (int i = 0; i < 8; ++i) bytes[std::size_t(i)] = char((size >> (8 * i)) & 0xff);
    return bytes + header + data;
}

TEST(Safetensors, ReadsF32InPlaceAndConvertsHalfPrecision) {
    testing::TempDir dir;
    const float values[2] = {1.5f, -2.25f};
    std::string data(reinterpret_cast<const char*>(values), sizeof values);
    // The length is passed explicitly because the bytes contain zeros; taken as a plain C string,
    // this one would end before its first byte.
    data += std::string("\x00\x3c\x00\xc0", 4);  // F16 1.0, -2.0
    data += std::string("\x80\x3f\x40\xc0", 4);  // BF16 1.0, -3.0
    // Offsets count from the start of the data, not of the file: 8 bytes of F32, then 4 of F16,
    // then 4 of BF16.
    const std::string header = R"({"__metadata__":{"format":"pt"},)"
                               R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                               R"("b":{"dtype":"F16","shape":[1,2],"data_offsets":[8,12]},)"
                               R"("c":{"dtype":"BF16","shape":[2],"data_offsets":[12,16]}})";
    // The data must start 4-aligned for F32 views: pad the header with spaces, as writers do.
    std::string padded = header;
    while ((8 + padded.size()) % 8 != 0) padded += ' ';
    writeFile(dir.path() / "m.safetensors", safetensors(padded, data));
    const SafetensorsFile file(dir.path() / "m.safetensors");
    // Three, because the __metadata__ entry is not a tensor.
    ASSERT_EQ(file.tensors().size(), 3u);
    const auto& a = file.tensor("a");
    EXPECT_EQ(a.type, TensorType::F32);
    const auto* floats = reinterpret_cast<const float*>(a.bytes.data());
    EXPECT_EQ(floats[0], 1.5f);
    EXPECT_EQ(floats[1], -2.25f);
    const auto& b = file.tensor("b");
    EXPECT_EQ(b.shape, (std::vector<std::int64_t>{1, 2}));
    // Puts the low byte first: 0x00 | 0x3c << 8 = 0x3c00, which is 1.0. The casts to uint8_t keep
    // a byte above 0x7f from being sign-extended into the upper half.
    EXPECT_EQ(halfToFloat(std::uint16_t(std::uint8_t(b.bytes[0])) | std::uint16_t(std::uint8_t(b.bytes[1])) << 8), 1.0f);
    // 0xc040 is the second value of tensor c: bfloat16 is the upper half of a float, and
    // 0xc0400000 is -3.0.
    EXPECT_EQ(bfloat16ToFloat(0xc040), -3.0f);
    EXPECT_THAT(errorOf([&] { file.tensor("missing"); }), ::testing::HasSubstr("no tensor missing"));
}

TEST(Safetensors, RefusesDamagedFiles) {
    // The sizes are chosen to miss in one respect each. The second case claims a header of 0x3e8 =
    // 1000 bytes and has 2. Offsets up to 16 meet 8 bytes of data, and three F32 values need 12
    // bytes where the offsets span 8.
    const struct {
        const char* what;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"shorter than its size field", "\x10\x00", "is too short"},
        {"header longer than the file", std::string("\xe8\x03\0\0\0\0\0\0", 8) + "{}", "cut off"},
        {"header not JSON", safetensors("{nope", ""), "not JSON"},
        {"offsets past the data", safetensors(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", "12345678"),
         "lies outside the file"},
        {"size not the shape's", safetensors(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", "12345678"),
         "lies outside the file"},
        {"negative extent", safetensors(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,0]}})", ""), "bad shape"},
        {"no offsets", safetensors(R"({"a":{"dtype":"F32","shape":[1]}})", "1234"), "no type, shape or place"},
        {"integer weights", safetensors(R"({"a":{"dtype":"I8","shape":[1],"data_offsets":[0,1]}})", "1"),
         "architecture is not supported: tensor a is stored as I8"},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir.path() / "bad.safetensors", c.bytes);
        // Nothing but the constructor runs, so the damage has to be found on opening and not when
        // a tensor is first asked for.
        EXPECT_THAT(errorOf([&] { SafetensorsFile file(dir.path() / "bad.safetensors"); }), ::testing::HasSubstr(c.error));
    }
    // The message carries the file's name without its folder.
    EXPECT_EQ(errorOf([&] { SafetensorsFile file(dir.path() / "absent.safetensors"); }),
              "The model file absent.safetensors cannot be opened.");
}

TEST(Safetensors, HalfPrecisionValues) {
    // Covers both ends of each range: 0x7bff is the largest finite half and 0x0001 the smallest
    // subnormal, 2^-24. 0x3555 has exponent field 13 and mantissa 341, so (1 + 341/1024) / 4 =
    // 0.33325195.
    const struct {
        std::uint16_t bits;
        float value;
    } cases[] = {{0x0000, 0.0f},         {0x3c00, 1.0f},          {0xc000, -2.0f},
                 {0x3555, 0.33325195f},  {0x7bff, 65504.0f},      {0x0001, std::ldexp(1.0f, -24)},
                 {0x03ff, std::ldexp(1023.0f, -24)}, {0x7c00, INFINITY}, {0xfc00, -INFINITY}};
    for (const auto& c : cases) EXPECT_EQ(halfToFloat(c.bits), c.value) << std::hex << c.bits;
    // Negative zero equals zero and NaN equals nothing, so neither could be checked by the
    // comparison above.
    EXPECT_TRUE(std::signbit(halfToFloat(0x8000)));
    EXPECT_TRUE(std::isnan(halfToFloat(0x7e00)));
}

// A small but acceptable config that the tests below use whole or with one key changed. Its
// suppress lists differ from those in the generation config, which shows which file wins.
const char* kConfig = R"({"model_type":"whisper","d_model":8,"encoder_layers":1,"decoder_layers":1,
  "encoder_attention_heads":2,"decoder_attention_heads":2,"encoder_ffn_dim":16,"decoder_ffn_dim":16,
  "num_mel_bins":80,"vocab_size":51865,"max_source_positions":1500,"max_target_positions":448,
  "suppress_tokens":[1,2],"begin_suppress_tokens":[220]})";

TEST(WhisperConfigRead, TakesTheShapeAndTheGenerationSettings) {
    testing::TempDir dir;
    writeFile(dir.path() / "config.json", kConfig);
    writeFile(dir.path() / "generation_config.json",
              R"({"suppress_tokens":[7],"begin_suppress_tokens":[220,50257],"no_timestamps_token_id":50363,
                  "lang_to_id":{"<|en|>":50259,"<|haw|>":50352},"task_to_id":{"transcribe":50359},"max_length":600,
                  "is_multilingual":true})");
    const auto config = WhisperConfig::read(dir.path());
    EXPECT_EQ(config.dModel, 8);
    EXPECT_EQ(config.melBins, 80);
    // The generation config's list replaces the one in config.json: 7 alone, not 1, 2 and 7.
    EXPECT_EQ(config.suppressTokens, (std::vector<int>{7}));
    EXPECT_EQ(config.beginSuppressTokens, (std::vector<int>{220, 50257}));
    EXPECT_EQ(config.noTimestamps, 50363);
    EXPECT_EQ(config.transcribe, 50359);
    // The codes lose their <| |> marks, and a three-letter code is kept like a two-letter one.
    EXPECT_EQ(config.languageTokens, (std::map<std::string, int>{{"en", 50259}, {"haw", 50352}}));
    EXPECT_EQ(config.maxLength, 448) << "never past the decoder's positions";
}

TEST(WhisperConfigRead, RefusesWhatTheEngineCannotRun) {
    // Returns kConfig with one key changed. The value is JSON text, so a string needs its own
    // quotes; an empty value removes the key.
    const auto with = [](const std::string& key, const std::string& value) {
        auto json = nlohmann::json::parse(kConfig);
        if (value.empty())
            json.erase(key);
        else
            json[key] = nlohmann::json::parse(value);
        return json.dump();
    };
    // Each config breaks one thing. With three heads, d_model 8 leaves a remainder of 2. kConfig
    // names no activation and is read without complaint, so the relu case shows that a stated one
    // is checked.
    const struct {
        std::string config;
        const char* error;
    } cases[] = {
        {with("model_type", "\"wav2vec2\""), "This model's architecture is not supported: wav2vec2."},
        {with("model_type", ""), "This model's architecture is not supported: config.json names none."},
        {with("d_model", ""), "This model's architecture is not supported: config.json gives no d_model."},
        {with("num_mel_bins", "100"), "This model's architecture is not supported: 100 mel bins."},
        {with("activation_function", "\"relu\""), "This model's architecture is not supported: activation relu."},
        {with("decoder_attention_heads", "3"),
         "This model's architecture is not supported: d_model is not a multiple of the heads."},
        {"[1, 2", "The model's config.json is not valid JSON."},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        writeFile(dir.path() / "config.json", c.config);
        EXPECT_EQ(errorOf([&] { WhisperConfig::read(dir.path()); }), c.error);
    }
}

// The folder is filled step by step, so each load gets one check further: the folder itself, then
// config.json, then the weights.
TEST(WhisperModelLoad, NamesWhatTheFolderLacks) {
    testing::TempDir dir;
    EXPECT_EQ(errorOf([&] { WhisperModel::load(dir.path() / "absent"); }), "The model folder does not exist.");
    EXPECT_EQ(errorOf([&] { WhisperModel::load(dir.path()); }), "The model folder has no config.json.");
    writeFile(dir.path() / "config.json", kConfig);
    EXPECT_EQ(errorOf([&] { WhisperModel::load(dir.path()); }), "The model folder has no model.safetensors.");
}

TEST(Tokenizer, SplitsTextAsGpt2Does) {
    // A single space goes with the word after it. In a longer run only the last space does, so "a
    // b" gives " " and " b", while spaces at the end stay together. A line break or tab does not
    // join a word. Joined again, the pieces of each case give the input back, so no character is
    // lost.
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"Hello world", {"Hello", " world"}},
        {"it's we'll they've I'm", {"it", "'s", " we", "'ll", " they", "'ve", " I", "'m"}},
        {"a  b", {"a", " ", " b"}},
        {"x\n\ny", {"x", "\n", "\n", "y"}},
        {"end  ", {"end", "  "}},
        {"3.14, ok?!", {"3", ".", "14", ",", " ok", "?!"}},
        {" Grüße ¿Qué", {" Grüße", " ¿", "Qué"}},
        {"\ttab", {"\t", "tab"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitWords(c.text), c.words) << c.text;
}

TEST(Tokenizer, MergesByRankAndKeepsBytesWhole) {
    // Byte-level symbols: "Ġ" is the space; "Ã" and "©" are the two bytes of "é".
    std::unordered_map<std::string, int> vocabulary = {{"h", 0}, {"e", 1}, {"l", 2}, {"o", 3}, {"Ġ", 4}, {"he", 5},
                                                       {"ll", 6}, {"hell", 7}, {"hello", 8}, {"Ġhello", 9},
                                                       {"Ã", 10}, {"©", 11}, {"Ġh", 12}};
    // Position is rank: the earliest pair in this list is merged first, wherever it stands in the
    // word.
    const std::vector<std::string> merges = {"h e", "l l", "he ll", "hell o", "Ġ hello", "Ġ h"};
    const BpeTokenizer tokenizer(vocabulary, merges, {{"<|endoftext|>", 13}});
    EXPECT_EQ(tokenizer.encode("hello hello"), (std::vector<int>{8, 9}));
    // The pairs h e, l l and he ll rank 0 to 2 and use up the h before Ġ h at rank 5 gets its
    // turn. Merging from left to right would start with Ġh, token 12.
    EXPECT_EQ(tokenizer.encode(" hell"), (std::vector<int>{4, 7})) << "\"Ġ h\" ranks after \"he ll\"";
    EXPECT_EQ(tokenizer.encode("<|endoftext|>").empty(), false);
    EXPECT_NE(tokenizer.encode("<|endoftext|>"), (std::vector<int>{13})) << "typed text never becomes a special token";
    EXPECT_EQ(tokenizer.decode({8, 9, 13}), "hello hello") << "special tokens are left out";
    // Neither token is a character alone. The symbols stand for the bytes c3 and a9, which have to
    // be joined before they are read as UTF-8.
    EXPECT_EQ(tokenizer.decode({10, 11}), "\xc3\xa9");
    // A c3 without its second byte comes out as U+FFFD, so the result is still valid UTF-8.
    EXPECT_EQ(tokenizer.decode({8, 10}), "hello\xef\xbf\xbd") << "half a character";
    EXPECT_EQ(tokenizer.tokenId("<|endoftext|>"), 13);
    EXPECT_EQ(tokenizer.tokenId("<|nope|>"), std::nullopt);
}

TEST(ParallelForRun, CoversEveryIndexOnceWithPartsInRange) {
    for (const int threads : {1, 3, 8}) {
        ParallelFor pool(threads);
        // Includes no work at all and fewer items than threads, such as 5 items on 8 threads,
        // where some threads have nothing to do.
        for (const std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(5), std::size_t(1000)}) {
            // Atomic because an overlap between two parts would otherwise be a data race instead
            // of a count of 2.
            std::vector<std::atomic<int>> seen(count);
            std::atomic<bool> partOutOfRange{false};
            pool.runParts(count, [&](std::size_t part, std::size_t begin, std::size_t end) {
                // Workers only set a flag, and the test's own thread checks it after the run. Part
                // numbers have to stay below the thread count for callers that index per-thread
                // storage by them.
                if (part >= std::size_t(threads)) partOutOfRange = true;
                for (std::size_t i = begin; i < end; ++i) ++seen[i];
            });
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << threads << " threads, " << i;
            EXPECT_FALSE(partOutOfRange);
        }
    }
}

TEST(ParallelForRun, WakesWorkersThatWentToSleepAndOnesStillSpinning) {
    // Runs back to back (workers still spinning) and after pauses (workers asleep): a lost
    // wake-up hangs here, a lost part shows in the totals.
    ParallelFor pool(4);
    // Plain ints are enough as long as parts do not overlap and run() returns only after the last
    // part has finished. An index that is skipped or done twice moves its total away from 300.
    std::vector<int> totals(4000, 0);
    for (int run = 0; run < 300; ++run) {
        pool.run(totals.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) ++totals[i];
        });
        if (run % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    for (const int total : totals) ASSERT_EQ(total, 300);
}

TEST(VectorMath, ExpAndErfAgreeWithTheStandardLibrary) {
    std::vector<float> inputs;
    for (float x = -20.0f; x <= 20.0f; x += 0.0137f) inputs.push_back(x);
    auto exps = inputs;
    expInPlace(exps.data(), exps.size());
    auto erfs = inputs;
    erfInPlace(erfs.data(), erfs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const double x = inputs[i];
        // Relative error for exp, whose values here run from about 2e-9 to 5e8; absolute error for
        // erf, which stays within -1 to 1 and passes through zero.
        ASSERT_NEAR(exps[i] / std::exp(x), 1.0, 1e-6) << x;
        ASSERT_NEAR(erfs[i], std::erf(x), 3e-7) << x;
    }
    // Nine values are no multiple of 4 or 8, so a vector loop of either width also has a remainder
    // to handle.
    float edges[] = {-INFINITY, -100.0f, 0.0f, 100.0f, 1.0f, -1.0f, 0.5f, 2.0f, 3.0f};
    expInPlace(edges, std::size(edges));
    EXPECT_EQ(edges[0], 0.0f);
    // The true value, about 4e-44, would still fit a subnormal float; the vector version has to
    // give exactly zero.
    EXPECT_EQ(edges[1], 0.0f);
    EXPECT_EQ(edges[2], 1.0f);
    // e^100 is beyond the float range, so a finite result means large inputs are held at a limit
    // instead of becoming infinity.
    EXPECT_TRUE(std::isfinite(edges[3]));
}

}  // namespace
}  // namespace murmurly::engine
