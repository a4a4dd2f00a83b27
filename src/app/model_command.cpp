/*
 * Runs the model subcommands: runModelCommand matches the words and passes them to download or
 * list. Results go to out, while progress and errors go to err, so a script can read the model's
 * folder from standard output undisturbed. A download that can't reach the hub still succeeds if
 * the cache holds a complete copy.
 */
#include "app/model_command.h"

#include <chrono>
#include <cstdio>

#include "core/engine_choice.h"
#include "linux/http/model_hub.h"

namespace murmurly {
namespace {

constexpr const char* kUsage =
    "Usage: murmurly model download NAME   fetch a model from the model hub (e.g. openai/whisper-base)\n"
    "       murmurly model list            the models in the cache and their sizes\n";

std::string bar(const DownloadProgress& p) {
    constexpr int width = 30;
    const double fraction = p.total ? static_cast<double>(p.done) / static_cast<double>(p.total) : 0.0;
    const int filled = static_cast<int>(fraction * width);
    std::string line = "[" + std::string(filled, '=') + (filled < width ? ">" : "") +
                       std::string(width - filled - (filled < width ? 1 : 0), ' ') + "] ";
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3d%% ", static_cast<int>(fraction * 100));
    return line + percent + readableSize(p.done) + " of " + readableSize(p.total) + "  " + p.file;
}

int download(const std::string& name, const HubPlace& place, bool progressBar, std::ostream& out, std::ostream& err) {
    ModelHubClient hub(place);
    std::string lastFile;
    auto lastDraw = std::chrono::steady_clock::time_point{};
    std::size_t drawn = 0;
    const auto progress = [&](const DownloadProgress& p) {
        if (progressBar) {
            const auto now = std::chrono::steady_clock::now();
            // Redraws at most every 100 ms, but lets a file's last report through so that its
            // finished state is drawn.
            if (now - lastDraw < std::chrono::milliseconds(100) && p.fileDone != p.fileTotal) return true;
            lastDraw = now;
            const std::string line = bar(p);
            // The carriage return overwrites the previous line in place, so a shorter one is
            // padded: after 80 characters, a line of 74 gets 6 spaces to wipe the leftover tail.
            err << '\r' << line << std::string(drawn > line.size() ? drawn - line.size() : 0, ' ') << std::flush;
            drawn = line.size();
        } else if (p.file != lastFile) {
            err << "fetching " << p.file << " (" << readableSize(p.fileTotal) << ")\n";
        }
        lastFile = p.file;
        // true tells the hub client to go on; this command never stops a transfer itself.
        return true;
    };
    try {
        const auto folder = hub.download(name, progress);
        // The bar leaves the cursor on its own line, so a newline is needed before other text, but
        // only if something was drawn.
        if (progressBar && drawn) err << '\n';
        out << name << ": " << folder.string() << '\n';
        return 0;
    } catch (const Failure<ModelHubError>& e) {
        if (progressBar && drawn) err << '\n';
        // Offline with the model already here: it is usable, only not checked for a newer version.
        if (e.error().kind == ModelHubError::Kind::unreachable) {
            // Only an unreachable hub falls back to the cache; other hub errors are reported even
            // when a copy exists.
            if (const auto cached = HubCache(place.cache).completeSnapshot(name)) {
                err << "murmurly: " << e.what() << "\nThe copy already on this computer is used as it is.\n";
                out << name << ": " << cached->string() << '\n';
                return 0;
            }
        }
        err << "murmurly: " << e.what() << '\n';
        return 1;
    }
}

int list(const HubPlace& place, const std::string& chosen, std::ostream& out) {
    const auto entries = HubCache(place.cache).list();
    if (entries.empty()) {
        out << "No models in " << place.cache.string() << " yet: murmurly model download "
            << engine_setting::defaultLocalModel << '\n';
        return 0;
    }
    // Incomplete entries are listed too, with the command that fetches them again.
    for (const auto& entry : entries) {
        out << entry.repository << "  " << readableSize(entry.bytes)
            << (entry.complete ? "" : "  (incomplete: murmurly model download " + entry.repository + ")")
            << (entry.repository == chosen ? "  (local_model)" : "") << '\n';
    }
    return 0;
}

}  // namespace

int runModelCommand(const std::vector<std::string>& args, const HubPlace& place, const std::string& chosen,
                    bool progressBar, std::ostream& out, std::ostream& err) {
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        out << kUsage;
        return 0;
    }
    // The word count must match exactly, so a missing name or an extra word falls through to the
    // usage text.
    if (args.size() == 2 && args[0] == "download") return download(args[1], place, progressBar, out, err);
    if (args.size() == 1 && args[0] == "list") return list(place, chosen, out);
    err << kUsage;
    return 2;
}

}  // namespace murmurly
