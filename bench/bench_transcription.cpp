// Transcription costs: assembling the request for 1 MiB and 10 MiB recordings (time and
// peak heap against the file size, with a plain read of the file as the baseline), and the
// round trip through libcurl to a loopback server (an empty POST as the baseline).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>

#include "support/await.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"
#include "linux/http/curl_http_session.h"
#include "core/openai_transcription_client.h"

// Heap accounting: bytes live now and the most seen since the last reset.
namespace {
// Atomic because operator new and delete may run on several threads at once. The counts cover the
// whole process, so what other threads allocate during a measurement is included, while memory
// taken straight from malloc is not.
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

void* tracked(void* p) {
    if (!p) throw std::bad_alloc();
    // Counts the block's usable size, which may exceed the size asked for. untracked subtracts the
    // same measure, so the balance returns to where it was.
    const long long now = liveBytes += static_cast<long long>(malloc_usable_size(p));
    long long peak = peakBytes.load();
    // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
    // has recorded one at least as high.
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}
void untracked(void* p) {
    if (!p) return;
    // The size has to be read before the block is freed.
    liveBytes -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
}  // namespace

// malloc(0) may return null, which tracked would report as out of memory, so an empty request
// takes one byte.
void* operator new(std::size_t n) { return tracked(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return tracked(std::malloc(n ? n : 1)); }
void operator delete(void* p) noexcept { untracked(p); }
void operator delete[](void* p) noexcept { untracked(p); }
void operator delete(void* p, std::size_t) noexcept { untracked(p); }
void operator delete[](void* p, std::size_t) noexcept { untracked(p); }

namespace murmurly {
namespace {

// One temporary recording per size, made on first use.
const std::filesystem::path& recordingOf(size_t bytes) {
    // Both statics last until the process exits, and a map never moves its entries, so a returned
    // reference stays valid when other sizes are added.
    static testing::TempDir dir;
    static std::map<size_t, std::filesystem::path> files;
    auto [it, made] = files.try_emplace(bytes, dir.path() / ("murmurly-" + std::to_string(bytes) + ".m4a"));
    if (made) {
        std::string data(bytes, '\0');
        // A fixed pattern gives the same bytes in every run: byte 0 is 0, and byte 1 is 2654435761
        // >> 13 = 324027, cut to its low eight bits, 187.
        for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
        // The temporary stream closes at the end of this statement, so the data is flushed before
        // the path is handed out.
        std::ofstream(it->second, std::ios::binary) << data;
    }
    return it->second;
}

AppConfig benchConfig(const std::string& baseURL = "https://api.openai.com/v1") {
    AppConfig config;
    config.keyProvider = [] { return std::string("sk-bench"); };
    config.baseURL = baseURL;
    return config;
}

// Peak heap during f, above what was live before it, over the file size.
template <class F>
double peakOverSize(F&& f, size_t fileBytes) {
    const long long before = liveBytes.load();
    // Starts the peak at the current level rather than zero, so only growth during f counts. With
    // 3 MiB live before, a peak of 5 MiB and a 1 MiB file, the result is 2.0.
    peakBytes = before;
    f();
    return static_cast<double>(peakBytes.load() - before) / static_cast<double>(fileBytes);
}

void BM_ReadFileBaseline(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    const auto& file = recordingOf(bytes);
    double peak = 0;
    for (auto _ : state) {
        peak = std::max(peak, peakOverSize(
                                  [&] {
                                      // Allocated inside the measured call, so the baseline's
                                      // ratio is at least about 1.
                                      std::string data(bytes, '\0');
                                      const int fd = ::open(file.c_str(), O_RDONLY);
                                      size_t at = 0;
                                      while (at < bytes) {
                                          // A read may return fewer bytes than asked for, so each
                                          // one continues at the offset reached so far.
                                          const ssize_t n = ::read(fd, data.data() + at, bytes - at);
                                          if (n <= 0) break;
                                          at += static_cast<size_t>(n);
                                      }
                                      ::close(fd);
                                      benchmark::DoNotOptimize(data.data());
                                  },
                                  bytes));
    }
    state.counters["peak_heap_over_file"] = peak;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_AssembleRequest(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    const auto& file = recordingOf(bytes);
    // No session is needed, as the loop only builds requests and sends none.
    OpenAITranscriptionClient client(benchConfig(), nullptr);
    double peak = 0;
    for (auto _ : state) {
        peak = std::max(peak, peakOverSize(
                                  [&] {
                                      // The request dies with each call, so one iteration's body
                                      // does not raise the next one's starting level.
                                      HTTPRequest request = client.makeRequest(file);
                                      benchmark::DoNotOptimize(request.body.data());
                                  },
                                  bytes));
    }
    state.counters["peak_heap_over_file"] = peak;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

testing::LoopbackHTTPServer& server() {
    // One server serves both round-trip benchmarks, and each call sets the same canned reply
    // again.
    static testing::LoopbackHTTPServer s;
    s.setRecording(false);
    s.answer(200, R"({"text":"a transcript of a few words"})");
    return s;
}

void BM_RoundTripEmptyPostBaseline(benchmark::State& state) {
    auto& s = server();
    HTTPRequest request;
    request.method = "POST";
    request.url = s.baseURL() + "/audio/transcriptions";
    // Made before the loop, so the cost of creating the session is not timed.
    auto session = std::make_shared<CurlHTTPSession>();
    for (auto _ : state) {
        auto result = testing::await(session->data(request));
        benchmark::DoNotOptimize(result.first.data());
    }
}

void BM_RoundTripTranscribe(benchmark::State& state) {
    auto& s = server();
    // Fetched before the loop, so writing the recording on first use stays out of the timing.
    const auto& file = recordingOf(static_cast<size_t>(state.range(0)));
    OpenAITranscriptionClient client(benchConfig(s.baseURL()), std::make_shared<CurlHTTPSession>());
    for (auto _ : state) {
        std::string text = testing::await(client.transcribe(file));
        benchmark::DoNotOptimize(text.data());
    }
}

BENCHMARK(BM_ReadFileBaseline)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AssembleRequest)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripEmptyPostBaseline)->Unit(benchmark::kMicrosecond);
// The sizes are in bytes and reach the benchmark as range(0): 80 << 10 is 81920, or 80 KiB, and 1
// << 20 is 1 MiB.
BENCHMARK(BM_RoundTripTranscribe)->Arg(80 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace murmurly

BENCHMARK_MAIN();
