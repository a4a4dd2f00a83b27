/*
 * Checks the arguments and the target folder, then records until a deadline or SIGINT and moves
 * the finished recording to the requested path. The signal handler only sets a flag, which the
 * polling loop reads between meter redraws, so stopping and saving run as ordinary code on the
 * calling thread. Until that move the audio sits at the path capture.stop() returns, which the
 * message for a failed save names.
 */
#include "app/record_command.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "linux/pulse/audio_capture_service.h"

namespace murmurly {
namespace {

// The type a signal handler may portably write; volatile makes the loop read it afresh on each
// pass.
volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int) { interrupted = 1; }

constexpr const char* usage = "usage: murmurly record [--seconds N] FILE.m4a";

// Ctrl-C ends the recording instead of the process while it is installed.
class InterruptGuard {
public:
    // Clears the flag before the handler goes in, so an interrupt from an earlier run cannot end
    // this one.
    InterruptGuard() {
        interrupted = 0;
        struct sigaction action {};
        action.sa_handler = &onInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previous_);
    }
    ~InterruptGuard() { sigaction(SIGINT, &previous_, nullptr); }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct sigaction previous_ {};
};

// std::stod stops at the first character it cannot use, so comparing used with the length turns
// down "5s". It also accepts "inf" and "nan", which isfinite catches, and it throws on text
// without a number or out of range.
std::optional<double> parseSeconds(const std::string& text) {
    try {
        std::size_t used = 0;
        const double value = std::stod(text, &used);
        if (used != text.size() || !std::isfinite(value) || value <= 0) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool hasM4aExtension(const std::filesystem::path& file) {
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".m4a" && file.stem() != "";
}

// "[#########-----------]  00:03.2"
std::string meterLine(float level, double elapsed) {
    // Level 0.5 fills 15 of the 30 cells, and 63.2 seconds print as 01:03.2. The leading carriage
    // return makes each line overwrite the last.
    constexpr int width = 30;
    const int filled = static_cast<int>(std::lround(std::clamp(level, 0.0f, 1.0f) * width));
    std::string line = "\r[" + std::string(static_cast<size_t>(filled), '#') +
                       std::string(static_cast<size_t>(width - filled), '-') + "]  ";
    char time[32];
    const int minutes = static_cast<int>(elapsed / 60);
    std::snprintf(time, sizeof time, "%02d:%04.1f", minutes, elapsed - minutes * 60.0);
    return line + time;
}

// Moves the recording into place; across file systems it is copied, then removed.
void moveRecording(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    if (!error) return;
    // Only a move between file systems falls back to copying; any other failure reaches the caller
    // with the recording still at from.
    if (error != std::errc::cross_device_link) throw std::filesystem::filesystem_error("cannot save", from, to, error);
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    // The copy is already in place, so a failure to remove the source is ignored.
    std::filesystem::remove(from, error);
}

}  // namespace

int runRecordCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::optional<double> seconds;
    std::optional<std::filesystem::path> file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--seconds") {
            if (i + 1 >= args.size() || !(seconds = parseSeconds(args[i + 1]))) {
                err << "murmurly record: --seconds needs a positive number of seconds\n" << usage << "\n";
                return 2;
            }
            ++i;
        } else if (args[i] == "-h" || args[i] == "--help") {
            out << usage << "\n";
            return 0;
        } else if (!file && !(args[i].size() > 1 && args[i][0] == '-')) {
            // A lone "-" is taken as a name here and fails the extension check below.
            file = args[i];
        } else {
            err << "murmurly record: unexpected argument '" << args[i] << "'\n" << usage << "\n";
            return 2;
        }
    }
    if (!file) {
        err << "murmurly record: no output file given\n" << usage << "\n";
        return 2;
    }
    if (!hasM4aExtension(*file)) {
        err << "murmurly record: the output file must end in .m4a (it is MPEG-4 AAC audio)\n";
        return 2;
    }
    // A bare "note.m4a" has an empty parent path, which is_directory would not accept.
    const auto folder = file->has_parent_path() ? file->parent_path() : std::filesystem::path(".");
    if (!std::filesystem::is_directory(folder)) {
        err << "murmurly record: no such folder: " << folder.string() << "\n";
        return 1;
    }

    AudioCaptureService capture;
    // Installed before the capture starts, so a Ctrl-C during start() is kept in the flag and ends
    // the loop on its first pass.
    InterruptGuard guard;
    try {
        capture.start();
    } catch (const std::exception& error) {
        err << "murmurly record: " << error.what() << " Is a sound server running with a microphone?\n";
        return 1;
    }
    if (seconds) {
        char duration[32];
        std::snprintf(duration, sizeof duration, "%g", *seconds);
        out << "Recording " << duration << " s into " << file->string() << " (Ctrl-C stops early)\n";
    } else {
        out << "Recording into " << file->string() << " until Ctrl-C\n";
    }

    const auto began = std::chrono::steady_clock::now();
    double elapsed = 0;
    for (;;) {
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (interrupted || (seconds && elapsed >= *seconds)) break;
        out << meterLine(capture.currentLevel(), elapsed) << std::flush;
        const double left = seconds ? *seconds - elapsed : 1.0;
        // Sleeps at most 50 ms, so the meter moves and Ctrl-C is noticed promptly; with 0.02 s
        // left it sleeps 20 ms, to end near the deadline.
        std::this_thread::sleep_for(std::chrono::duration<double>(std::clamp(left, 0.0, 0.05)));
    }
    out << meterLine(0, elapsed) << "\n";

    std::filesystem::path recorded;
    try {
        recorded = capture.stop();
    } catch (const std::exception& error) {
        err << "murmurly record: " << error.what() << "\n";
        return 1;
    }
    try {
        moveRecording(recorded, *file);
    } catch (const std::exception& error) {
        err << "murmurly record: cannot save the recording to " << file->string() << ": " << error.what()
            << "\nIt was left in " << recorded.string() << " until Murmurly next starts\n";
        return 1;
    }
    out << "Saved " << file->string() << "\n";
    return 0;
}

}  // namespace murmurly
