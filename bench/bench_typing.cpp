// Typing a text into a real Qt line edit, timed to what the window shows: from the start of
// the typing to the window's own time of the last change of the field's text (its
// CLOCK_MONOTONIC clock, the one this process reads), not to when the typist returns.
// `xdotool type` at its default pace and `xdotool type --delay 0` are timed the same way in
// the same run; a summary at the end gives each as a ratio and says whether the text
// arrived intact. Run inside scripts/test-session (make bench does).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/target_process.h"
#include "linux/x11/text_insertion_service.h"

namespace {

using namespace std::chrono_literals;
constexpr size_t textLength = 1000;  // code points

std::u32string decode(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::string repeatTo(const std::vector<std::string>& pieces, size_t count) {
    std::string out;
    for (size_t i = 0, n = 0; n < count; ++i, ++n) out += pieces[i % pieces.size()];
    return out;
}

std::string asciiText() {
    std::vector<std::string> pieces;
    for (char c : std::string("The quick brown fox jumps over the lazy dog, 1234567890! ")) pieces.push_back(std::string(1, c));
    return repeatTo(pieces, textLength);
}

// Words of English between words of other scripts, half of the code points outside ASCII
// and about 150 distinct ones among them: what a mixed-language transcript looks like.
std::string halfNonAsciiText() {
    const char* english[] = {"the", "meeting", "is", "at", "ten", "and", "we", "will", "talk", "about", "it"};
    const char* other[] = {"Ελληνικά", "καλημέρα", "кириллица", "здравствуйте", "日本語の文章", "漢字とかな", "한국어",
                           "안녕하세요", "Größe", "façade", "😀🎉", "Łódź", "ÆØÅ", "→←↑↓", "€£¥", "北京上海",
                           "москва", "αβγδεζηθ", "ありがとう", "カタカナ", "ñüéàç", "ŵŷ", "中文字符", "привет"};
    std::string out;
    size_t ascii = 0, nonAscii = 0;
    for (size_t i = 0, j = 0; ascii + nonAscii < textLength;) {
        // Whichever half is behind gets the next word.
        std::string word = std::string(ascii <= nonAscii ? english[i++ % std::size(english)] : other[j++ % std::size(other)]) + " ";
        for (char32_t cp : decode(word)) ++(cp < 0x80 ? ascii : nonAscii);
        out += word;
    }
    auto all = decode(out);
    all.resize(textLength);
    std::string trimmed;
    for (char32_t cp : all) {
        if (cp < 0x80) trimmed += char(cp);
        else if (cp < 0x800) trimmed += {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
        else if (cp < 0x10000) trimmed += {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
        else trimmed += {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    }
    return trimmed;
}

std::string nonAsciiText() {
    std::vector<std::string> pieces;
    for (const char* p : {"é", "ü", "ß", "λ", "ж", "漢", "字", "か", "😀", "—", "€", "ñ", "ø", "ı", "ŵ", "ℕ", "→", "한", "ア", "ǅ",
                          "Ω", "ф", "ç", "ä", "🎉", "中", "文", "ы"})
        pieces.push_back(p);
    return repeatTo(pieces, textLength);
}

// How many code points of expected arrived, in order (longest common subsequence).
size_t intact(const std::string& expected, const std::string& received) {
    auto a = decode(expected), b = decode(received);
    std::vector<size_t> row(b.size() + 1, 0), next(b.size() + 1, 0);
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j)
            next[j] = a[i - 1] == b[j - 1] ? row[j - 1] + 1 : std::max(row[j], next[j - 1]);
        std::swap(row, next);
    }
    return row[b.size()];
}

// The widget's text once it stops changing.
std::string settled(murmurly::testing::TargetWindow& target, const std::string& expected) {
    std::string last = target.text("line");
    for (int quiet = 0; quiet < 4 && last != expected;) {
        std::this_thread::sleep_for(100ms);
        std::string now = target.text("line");
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    return last;
}

murmurly::testing::TargetWindow& target() {
    static murmurly::testing::TargetWindow window;
    return window;
}

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The window's time of the last change of the line's text since it was cleared, if any.
std::optional<double> lastChange(murmurly::testing::TargetWindow& target) {
    auto reply = target.ask("times line");
    std::istringstream fields(reply.value_or(""));
    std::string word;
    double first = 0, last = 0;
    if (fields >> word >> first >> last && word == "times") return last;
    return std::nullopt;
}

enum class Typist { service, xdotool, xdotoolNoDelay };

// What each benchmark measured, for the summary.
struct Outcome {
    std::vector<double> seconds;
    size_t runs = 0, intactRuns = 0;
};
std::map<std::string, Outcome>& outcomes() {
    static std::map<std::string, Outcome> all;
    return all;
}

void typeText(benchmark::State& state, const std::string& name, const std::string& text, Typist typist) {
    murmurly::TextInsertionService service;
    Outcome& outcome = outcomes()[name];
    size_t arrived = 0, total = 0;
    for (auto _ : state) {
        target().clear();
        target().focus("line");
        double start = monotonicSeconds();
        if (typist == Typist::service) {
            service.insert(text);
        } else {
            FILE* pipe = popen(typist == Typist::xdotool ? "xdotool type --file -" : "xdotool type --delay 0 --file -", "w");
            fwrite(text.data(), 1, text.size(), pipe);
            pclose(pipe);
        }
        double returned = monotonicSeconds();
        std::string received = settled(target(), text);
        // Nothing shown: the time until the typist returned stands in.
        double seconds = lastChange(target()).value_or(returned) - start;
        state.SetIterationTime(seconds);
        outcome.seconds.push_back(seconds);
        ++outcome.runs;
        if (received == text) ++outcome.intactRuns;
        arrived += intact(text, received);
        total += decode(text).size();
    }
    state.counters["cp_per_s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
    // Only the code points that arrived intact count here.
    state.counters["exact_cp_per_s"] = benchmark::Counter(double(arrived), benchmark::Counter::kIsRate);
    state.counters["intact_pct"] = 100.0 * double(arrived) / double(total);
}

void BM_ServiceAscii(benchmark::State& state) { typeText(state, "BM_ServiceAscii", asciiText(), Typist::service); }
void BM_XdotoolAscii(benchmark::State& state) { typeText(state, "BM_XdotoolAscii", asciiText(), Typist::xdotool); }
void BM_XdotoolNoDelayAscii(benchmark::State& state) { typeText(state, "BM_XdotoolNoDelayAscii", asciiText(), Typist::xdotoolNoDelay); }
void BM_ServiceHalfNonAscii(benchmark::State& state) { typeText(state, "BM_ServiceHalfNonAscii", halfNonAsciiText(), Typist::service); }
void BM_XdotoolHalfNonAscii(benchmark::State& state) { typeText(state, "BM_XdotoolHalfNonAscii", halfNonAsciiText(), Typist::xdotool); }
void BM_XdotoolNoDelayHalfNonAscii(benchmark::State& state) { typeText(state, "BM_XdotoolNoDelayHalfNonAscii", halfNonAsciiText(), Typist::xdotoolNoDelay); }
void BM_ServiceNonAscii(benchmark::State& state) { typeText(state, "BM_ServiceNonAscii", nonAsciiText(), Typist::service); }
void BM_XdotoolNonAscii(benchmark::State& state) { typeText(state, "BM_XdotoolNonAscii", nonAsciiText(), Typist::xdotool); }
void BM_XdotoolNoDelayNonAscii(benchmark::State& state) { typeText(state, "BM_XdotoolNoDelayNonAscii", nonAsciiText(), Typist::xdotoolNoDelay); }

BENCHMARK(BM_ServiceAscii)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XdotoolAscii)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XdotoolNoDelayAscii)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceHalfNonAscii)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XdotoolHalfNonAscii)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XdotoolNoDelayHalfNonAscii)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceNonAscii)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XdotoolNonAscii)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XdotoolNoDelayNonAscii)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Per text: each typist's median time to the last character shown, as a ratio of the
// service's, and whether every run left the exact text in the field.
void printSummary() {
    std::printf("\n%-14s %-22s %12s %10s %s\n", "text", "typist", "to last char", "x service", "intact runs");
    for (const char* text : {"Ascii", "HalfNonAscii", "NonAscii"}) {
        auto found = outcomes().find(std::string("BM_Service") + text);
        double service = found == outcomes().end() ? 0 : median(found->second.seconds);
        for (auto [typist, label] : {std::pair{"Service", "murmurly typist"}, std::pair{"Xdotool", "xdotool type"},
                                      std::pair{"XdotoolNoDelay", "xdotool type --delay 0"}}) {
            auto it = outcomes().find(std::string("BM_") + typist + text);
            if (it == outcomes().end()) continue;
            double seconds = median(it->second.seconds);
            std::printf("%-14s %-22s %10.0fms %9.2fx %zu/%zu%s\n", text, label, seconds * 1000,
                        service > 0 ? seconds / service : 0.0, it->second.intactRuns, it->second.runs,
                        it->second.intactRuns == it->second.runs ? "" : " (text damaged)");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return 0;
}
