// Code points per second typed into a real Qt line edit, with how many arrived intact;
// `xdotool type` of the same text in the same run is the baseline.
// Run inside scripts/test-session (make bench does).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "insertion/target_process.h"
#include "insertion/text_insertion_service.h"

namespace {

using Clock = std::chrono::steady_clock;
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

enum class Typist { service, xdotool };

void typeText(benchmark::State& state, const std::string& text, Typist typist) {
    murmurly::TextInsertionService service;
    size_t arrived = 0, total = 0;
    for (auto _ : state) {
        target().clear();
        target().focus("line");
        auto start = Clock::now();
        if (typist == Typist::service) {
            service.insert(text);  // returns once the window has handled every key
        } else {
            // Timed until xdotool has sent the last key (its default pace).
            FILE* pipe = popen("xdotool type --file -", "w");
            fwrite(text.data(), 1, text.size(), pipe);
            pclose(pipe);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        arrived += intact(text, settled(target(), text));
        total += decode(text).size();
    }
    state.counters["cp_per_s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
    // Only the code points that arrived intact count here.
    state.counters["exact_cp_per_s"] = benchmark::Counter(double(arrived), benchmark::Counter::kIsRate);
    state.counters["intact_pct"] = 100.0 * double(arrived) / double(total);
}

void BM_ServiceAscii(benchmark::State& state) { typeText(state, asciiText(), Typist::service); }
void BM_XdotoolAscii(benchmark::State& state) { typeText(state, asciiText(), Typist::xdotool); }
void BM_ServiceHalfNonAscii(benchmark::State& state) { typeText(state, halfNonAsciiText(), Typist::service); }
void BM_XdotoolHalfNonAscii(benchmark::State& state) { typeText(state, halfNonAsciiText(), Typist::xdotool); }
void BM_ServiceNonAscii(benchmark::State& state) { typeText(state, nonAsciiText(), Typist::service); }
void BM_XdotoolNonAscii(benchmark::State& state) { typeText(state, nonAsciiText(), Typist::xdotool); }

BENCHMARK(BM_ServiceAscii)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XdotoolAscii)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceHalfNonAscii)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XdotoolHalfNonAscii)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceNonAscii)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XdotoolNonAscii)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
