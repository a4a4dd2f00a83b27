#pragma once
// Helpers for the tests that record from a real sound server: child processes, generated
// WAV files, and reading recordings back through ffprobe/ffmpeg.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/command_output.h"

extern char** environ;

namespace murmurly::testing {

// A child process, ended (TERM, then KILL) and reaped when dropped.
class ChildProcess {
public:
    // env entries "NAME=value" replace or add to this process's environment.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                          bool quiet = true) {
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!env.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
        }
        for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (quiet) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        const int r = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (r != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~ChildProcess() { end(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True once it has exited (reaped).
    bool exited() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exitStatus_ = status;
            pid_ = -1;
        }
        return pid_ <= 0;
    }
    // Waits up to limit for the exit; its exit code, or nothing on timeout or a signal.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!exited() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!exited() || !WIFEXITED(exitStatus_)) return std::nullopt;
        return WEXITSTATUS(exitStatus_);
    }
    void signal(int number) {
        if (pid_ > 0) ::kill(pid_, number);
    }
    void end() {
        if (exited()) return;
        signal(SIGTERM);
        if (wait(std::chrono::milliseconds(2000))) return;
        signal(SIGKILL);
        wait(std::chrono::milliseconds(2000));
    }

private:
    pid_t pid_ = -1;
    int exitStatus_ = 0;
};

inline std::string runAndRead(const std::string& command) { return commandOutput(command); }

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// A 16-bit mono WAV file of the given samples (-1...1).
inline void writeWav(const std::filesystem::path& path, const std::vector<float>& samples, int rate) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate * 2));
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (float s : samples) u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767))));
}

inline std::vector<float> sineWave(double hz, double amplitude, double seconds, int rate) {
    std::vector<float> v(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    return v;
}

// Plays a WAV file into the test session's microphone (the sink its default source records).
inline std::unique_ptr<ChildProcess> playIntoMicrophone(const std::filesystem::path& wav,
                                                        const std::string& sink = "murmurly_mic") {
    return std::make_unique<ChildProcess>(std::vector<std::string>{"paplay", "-d", sink, wav.string()});
}

struct Probe {
    std::string formatName, codecName;
    int sampleRate = 0, channels = 0;
    double duration = 0;
};

inline std::optional<Probe> probe(const std::filesystem::path& file) {
    const auto text = runAndRead("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels "
                                 "-show_entries format=format_name,duration -of json " + quoted(file));
    try {
        const auto json = nlohmann::json::parse(text);
        const auto& streams = json.at("streams");
        if (streams.size() != 1) return std::nullopt;
        Probe p;
        p.formatName = json.at("format").at("format_name");
        p.duration = std::stod(json.at("format").at("duration").get<std::string>());
        p.codecName = streams[0].at("codec_name");
        p.sampleRate = std::stoi(streams[0].at("sample_rate").get<std::string>());
        p.channels = streams[0].at("channels");
        return p;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The recording decoded to mono 32-bit floats at 44100 Hz.
inline std::vector<float> decode(const std::filesystem::path& file) {
    const auto bytes = runAndRead("ffmpeg -v error -i " + quoted(file) + " -f f32le -ac 1 -ar 44100 -");
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

inline double rms(const std::vector<float>& s, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, s.size());
    if (to <= from) return 0;
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(to - from));
}

// Amplitude of the hz component of s (a single-bin DFT over the whole range).
inline double toneAmplitude(const std::vector<float>& s, double hz, int rate) {
    double re = 0, im = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const double phase = 2 * std::numbers::pi * hz * double(i) / rate;
        re += s[i] * std::cos(phase);
        im += s[i] * std::sin(phase);
    }
    return s.empty() ? 0 : 2 * std::hypot(re, im) / double(s.size());
}

// A null sink renders its first 2-second chunk before it follows its low-latency reader,
// so right after the session starts a new recording's first block can wait up to 2 s.
// Returns once the session's microphone delivers at low latency (once per process).
inline void awaitLowLatencyMicrophone() {
    static const bool settled = [] {
        runAndRead("timeout 5 parec --latency-msec=10 --raw 2>/dev/null | head -c 64 >/dev/null");
        return true;
    }();
    (void)settled;
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace murmurly::testing
