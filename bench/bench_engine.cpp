// The local engine on the bench clips (5, 10 and 30 s of speech), whisper-tiny, whisper-base and
// whisper-tiny.en from the hub cache: time from the samples to the text, real-time factor, memory, word error
// rate and agreement with the reference's tokens on every fixture clip. Runs on 2 cores
// (MURMURLY_BENCH_CORES to change), pinned to the first of the cores it may use.
//
// The reference implementation runs in the same run, on the same cores, when
// MURMURLY_REFERENCE_PYTHON names a Python with torch and transformers (see
// tests/support/make_whisper_fixtures.py); otherwise its column says "not run".
#include "engine/whisper_model.h"
#include "support/whisper_test_model.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>

namespace {

const std::filesystem::path kFixtures = ENGINE_FIXTURES;
const std::filesystem::path kScript = FIXTURE_SCRIPT;

// A file that cannot be opened gives null, which callers test for or iterate as an empty list. A
// file that opens but holds malformed JSON throws, and nothing here catches it.
nlohmann::json readJson(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return nullptr;
    return nlohmann::json::parse(in);
}

// The kernel reports VmRSS in kB. substr(6) drops the label, and stol skips the blanks and stops
// before the unit, so "VmRSS:    5120 kB" gives 5120. Without such a line the result is 0.
long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// Takes the lowest-numbered allowed cores and returns how many it found, which can be fewer than
// wanted. With cores 2, 3 and 5 allowed and 2 wanted, it picks 2 and 3 and returns 2; with only
// core 2 allowed it returns 1.
int pinToCores(int wanted) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int count = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && count < wanted; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++count;
        }
    // Pid 0 means the calling thread. Threads and child processes started later inherit the mask,
    // so this has to run before the engine's threads and the reference process exist.
    sched_setaffinity(0, sizeof chosen, &chosen);
    return count;
}

// Both sides of a comparison go through here, so ASCII case and punctuation do not count as
// errors: "OK, it's 5." becomes ok, it's and 5. Digits stay as they are, so "five" and "5" remain
// different words.
std::vector<std::string> words(const std::string& text) {
    std::string lowered;
    for (unsigned char c : text) lowered += char(std::tolower(c));
    // Punctuation (ASCII and the Spanish marks) to spaces; letters beyond ASCII stay.
    static const std::regex punctuation("[^a-z0-9'\\s\\x80-\\xff]|\xc2\xbf|\xc2\xa1");
    lowered = std::regex_replace(lowered, punctuation, " ");
    std::istringstream in(lowered);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// Word-level edit distance between what was said and what was heard.
std::size_t wordErrors(const std::string& said, const std::string& heard) {
    const auto ref = words(said), hyp = words(heard);
    // row[j] is the distance between the first i words of ref and the first j of hyp. One row is
    // enough because each step needs only the row above it. The starting row compares with nothing
    // said, so it costs j insertions; with nothing heard, the result is the number of words said.
    std::vector<std::size_t> row(hyp.size() + 1);
    for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= ref.size(); ++i) {
        std::size_t previous = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= hyp.size(); ++j) {
            // previous is the old row[j - 1], the diagonal cell, saved before it was overwritten.
            // For "send the report" heard as "send report" the rows become 1 0 1, then 2 1 1, then
            // 3 2 1: one error, the dropped word.
            const std::size_t substitution = previous + (ref[i - 1] != hyp[j - 1]);
            previous = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, substitution});
        }
    }
    return row[hyp.size()];
}

nlohmann::json referenceTimes(const std::filesystem::path& folder, bool quick) {
    const char* python = std::getenv("MURMURLY_REFERENCE_PYTHON");
    if (python == nullptr || *python == '\0') return nullptr;
    const std::string command = std::string(python) + " " + kScript.string() + " --time " + folder.string() +
                                " --repeats " + (quick ? "1" : "3") + " 2>/dev/null";
    // The shell and the Python under it inherit the core mask set by pinToCores, which is what
    // puts both implementations on the same cores.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return nullptr;
    std::string output;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    // Anything before the last opening brace, such as progress output, is dropped. This needs the
    // script's result to be one flat object at the end, since a nested object would be cut at its
    // inner brace.
    const auto line = output.substr(output.rfind('{') == std::string::npos ? 0 : output.rfind('{'));
    auto json = nlohmann::json::parse(line, nullptr, false);
    return json.is_discarded() ? nullptr : json;
}

void benchModel(const std::string& repository, int cores, bool quick) {
    const auto modelFolder = murmurly::testing::cachedSnapshot(repository);
    if (!modelFolder) {
        std::printf("%s: not measured: not in the hub cache (murmurly model download %s)\n", repository.c_str(),
                    repository.c_str());
        return;
    }
    // Read before the load, while its counterpart is read after all clips are transcribed, so the
    // growth includes weights paged in during decoding and working memory still held then.
    const long before = residentKilobytes();
    const auto loadStart = std::chrono::steady_clock::now();
    auto model = murmurly::engine::WhisperModel::load(*modelFolder);
    const double loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
    murmurly::engine::WhisperOptions options;
    options.threads = cores;
    const auto clips = readJson(kFixtures / "clips.json");
    const auto expected = readJson(kFixtures / (repository.substr(repository.find('/') + 1) + ".json"));

    // Agreement and word error rate on every clip (the first run also maps the weights in).
    std::size_t errors = 0, total = 0, same = 0, compared = 0, englishErrors = 0, englishTotal = 0;
    std::vector<std::string> differing;
    for (const auto& clip : clips) {
        const auto name = clip["name"].get<std::string>();
        const auto samples = murmurly::testing::readWav16(kFixtures / "clips" / (name + ".wav"));
        // A copy, so that one clip's language and prompt do not carry over to the next clip or to
        // the timed runs below, which use options with just the thread count set.
        murmurly::engine::WhisperOptions clipOptions = options;
        clipOptions.language = clip["language"].get<std::string>();
        clipOptions.prompt = clip["prompt"].get<std::string>();
        const auto tokens = model->transcribeTokens(samples, clipOptions);
        const auto clipErrors = wordErrors(clip["text"].get<std::string>(), model->decodeText(tokens));
        const auto clipWords = words(clip["text"].get<std::string>()).size();
        errors += clipErrors;
        total += clipWords;
        // English is whatever lacks these three prefixes, so a clip in a further language needs
        // its prefix added both here and in the loop over the reference's texts.
        if (!name.starts_with("de_") && !name.starts_with("fr_") && !name.starts_with("es_")) {
            englishErrors += clipErrors;
            englishTotal += clipWords;
        }
        if (!expected.is_null() && expected["clips"].contains(name)) {
            ++compared;
            if (expected["clips"][name]["tokens"].get<std::vector<int>>() == tokens)
                ++same;
            else
                differing.push_back(name);
        }
    }
    const long after = residentKilobytes();
    std::printf("%s: loaded in %.2f s; resident %.0f MB beyond the mapping by its own count, process grew by %.0f MB"
                " (mapped weights that were read included)\n",
                repository.c_str(), loadSeconds, model->residentBytes() / 1e6, (after - before) / 1024.0);
    // -1 marks a rate that was not computed, which the rate lambda prints as "no fixtures"; a real
    // rate cannot be negative.
    double referenceWer = -1.0, referenceEnglishWer = -1.0;
    if (!expected.is_null() && expected.contains("clips")) {
        std::size_t refErrors = 0, refEnglishErrors = 0;
        for (const auto& clip : clips) {
            const auto name = clip["name"].get<std::string>();
            if (!expected["clips"].contains(name)) continue;
            const auto clipErrors =
                wordErrors(clip["text"].get<std::string>(), expected["clips"][name]["text"].get<std::string>());
            refErrors += clipErrors;
            if (!name.starts_with("de_") && !name.starts_with("fr_") && !name.starts_with("es_"))
                refEnglishErrors += clipErrors;
        }
        referenceWer = double(refErrors) / double(std::max<std::size_t>(total, 1));
        referenceEnglishWer = double(refEnglishErrors) / double(std::max<std::size_t>(englishTotal, 1));
    }
    const auto rate = [](double value) {
        char text[16];
        std::snprintf(text, sizeof text, "%.3f", value);
        return value < 0 ? std::string("no fixtures") : std::string(text);
    };
    // Errors and words are summed before dividing, so long clips weigh more: 1 error in 5 words
    // and 1 in 45 give 2 / 50 = 0.040, not the mean of the two rates. The floor of 1 avoids
    // dividing by zero.
    std::printf("  word error rate on %zu clips (%zu words): engine %.3f, reference %s; English clips only (%zu words):"
                " engine %.3f, reference %s\n",
                clips.size(), total, double(errors) / double(std::max<std::size_t>(total, 1)),
                rate(referenceWer).c_str(), englishTotal,
                double(englishErrors) / double(std::max<std::size_t>(englishTotal, 1)), rate(referenceEnglishWer).c_str());
    if (compared > 0) {
        std::printf("  same tokens as the reference on %zu of %zu clips", same, compared);
        for (const auto& name : differing) std::printf("%s%s", &name == &differing.front() ? "; differ: " : ", ", name.c_str());
        std::printf("\n");
    }

    // The reference finishes before the engine's timed runs begin, so the two do not compete for
    // the cores.
    const auto reference = referenceTimes(*modelFolder, quick);
    std::printf("  %-10s %10s %8s %14s %10s\n", "speech", "engine s", "RTF", "reference s", "speed-up");
    for (const auto& [name, seconds] : {std::pair{"bench_05s", 5}, {"bench_10s", 10}, {"bench_30s", 30}}) {
        const auto samples = murmurly::testing::readWav16(kFixtures / "clips" / (std::string(name) + ".wav"));
        double best = 1e9;
        for (int run = 0; run < (quick ? 2 : 5); ++run) {
            const auto start = std::chrono::steady_clock::now();
            model->transcribe(samples, options);
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        char referenceColumn[32] = "not run";
        char ratio[32] = "-";
        if (!reference.is_null() && reference.contains(name)) {
            const double theirs = reference[name].get<double>();
            std::snprintf(referenceColumn, sizeof referenceColumn, "%.3f", theirs);
            std::snprintf(ratio, sizeof ratio, "%.2fx", theirs / best);
        }
        // RTF divides the best time by the clip's nominal length: 0.5 s for the 10 s clip prints
        // 0.050. Speed-up is the reference's time over the engine's, so 2.0 s against 0.5 s prints
        // 4.00x.
        std::printf("  %-10s %10.3f %8.3f %14s %10s\n", (std::to_string(seconds) + " s").c_str(), best,
                    best / seconds, referenceColumn, ratio);
    }
    // A recording over 30 s fed to a stream while it is made: at the release only the last
    // window is left to decode.
    const auto longClip = murmurly::testing::readWav16(kFixtures / "clips" / "en_long.wav");
    double whole = 1e9, streamed = 1e9;
    for (int run = 0; run < (quick ? 1 : 3); ++run) {
        auto start = std::chrono::steady_clock::now();
        model->transcribe(longClip, options);
        whole = std::min(whole, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        murmurly::engine::WhisperStream stream(*model, options);
        // 1600 samples are 0.1 s at 16 kHz, and the last piece is cut to what remains. Feeding
        // ends before the clock restarts, so work done inside feed is left out of the streamed
        // figure.
        for (std::size_t at = 0; at < longClip.size(); at += 1600)
            stream.feed(std::span(longClip).subspan(at, std::min<std::size_t>(1600, longClip.size() - at)));
        start = std::chrono::steady_clock::now();
        stream.finish();
        streamed = std::min(streamed, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("  %.0f s recording, release to text: %.3f s fed while recorded, %.3f s given whole (x%.2f)\n",
                double(longClip.size()) / 16000.0, streamed, whole, streamed / whole);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* coresText = std::getenv("MURMURLY_BENCH_CORES");
    // Text that is not a number reads as 0 and is raised to 1. From here on cores is the count
    // pinToCores found, which also sets the engine's thread count.
    const int cores = pinToCores(coresText != nullptr ? std::max(1, std::atoi(coresText)) : 2);
    const bool quick = std::getenv("MURMURLY_BENCH_QUICK") != nullptr && *std::getenv("MURMURLY_BENCH_QUICK") != '\0';
    std::printf("local engine on %d cores (best of %d runs; the reference: %s)\n", cores, quick ? 2 : 5,
                std::getenv("MURMURLY_REFERENCE_PYTHON") != nullptr ? "torch + transformers, same cores"
                                                                     : "not run, MURMURLY_REFERENCE_PYTHON unset");
    for (const auto* repository : {"openai/whisper-tiny", "openai/whisper-base", "openai/whisper-tiny.en"}) benchModel(repository, cores, quick);
    return 0;
}
