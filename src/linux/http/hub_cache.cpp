/*
 * Works out from environment variables where the model cache is, and tells from its folders which
 * models it holds. HubPlace turns the variables into an endpoint, a cache path and a token;
 * HubCache starts from the cache root and builds the other paths from names. A lookup reads a
 * commit from refs, checks it as a file name, then looks for the required files in that commit's
 * snapshot. The listing runs the same lookup on each repository folder it finds.
 */
#include "linux/http/hub_cache.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "core/text.h"

extern char** environ;

namespace murmurly {

bool isSafeCacheName(const std::string& s) {
    // "." and ".." would pass the character test below, so they are ruled out here. As '/' is
    // excluded too, an accepted name joined to a folder stays one entry inside it.
    if (s.empty() || s.size() > 128 || s == "." || s == "..") return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
               c == '.';
    });
}

std::string readFirstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return trimmed(line);
}

HubPlace HubPlace::fromEnvironment(const std::map<std::string, std::string>& environment) {
    // A variable that is unset, empty or blank gives an empty string, so each choice below moves
    // on to its next fallback.
    const auto get = [&](const char* name) {
        const auto it = environment.find(name);
        return it == environment.end() ? std::string() : trimmed(it->second);
    };
    HubPlace place;
    if (const std::string endpoint = get("HF_ENDPOINT"); !endpoint.empty()) place.endpoint = endpoint;
    while (place.endpoint.size() > 1 && place.endpoint.back() == '/') place.endpoint.pop_back();
    const std::string home = get("HOME");
    const std::filesystem::path hfHome =
        !get("HF_HOME").empty() ? std::filesystem::path(get("HF_HOME"))
        : !get("XDG_CACHE_HOME").empty() ? std::filesystem::path(get("XDG_CACHE_HOME")) / "huggingface"
                                         : std::filesystem::path(home) / ".cache" / "huggingface";
    place.cache = !get("HF_HUB_CACHE").empty() ? std::filesystem::path(get("HF_HUB_CACHE")) : hfHome / "hub";
    place.token = get("HF_TOKEN");
    // The token file lies under hfHome, so HF_HUB_CACHE moves the models without moving the token.
    if (place.token.empty()) place.token = readFirstLine(hfHome / "token");
    return place;
}

HubPlace HubPlace::fromProcess() {
    std::map<std::string, std::string> environment;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const size_t eq = entry.find('=');
        // Splitting at the first '=' leaves later ones in the value: A=b=c gives A and b=c.
        if (eq != std::string::npos) environment.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return fromEnvironment(environment);
}

const std::vector<HubFile>& whisperModelFiles() {
    static const std::vector<HubFile> files = {
        {"config.json", true},           {"generation_config.json", false}, {"preprocessor_config.json", false},
        {"tokenizer.json", true},        {"vocab.json", true},              {"merges.txt", true},
        {"added_tokens.json", false},    {"special_tokens_map.json", false}, {"tokenizer_config.json", false},
        {"normalizer.json", false},      {"model.safetensors", true},
    };
    return files;
}

std::filesystem::path HubCache::repositoryFolder(const std::string& repository) const {
    std::string name = "models--" + repository;
    // openai/whisper-base becomes models--openai--whisper-base; the search resumes after the two
    // dashes just written.
    for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 2)) name.replace(at, 1, "--");
    return root_ / name;
}

std::optional<std::filesystem::path> HubCache::completeSnapshot(const std::string& repository,
                                                                const std::string& revision) const {
    const std::filesystem::path folder = repositoryFolder(repository);
    const std::string commit = readFirstLine(folder / "refs" / revision);
    // A missing ref file reads as an empty commit, which is refused here before a snapshot path is
    // built from it.
    if (!isSafeCacheName(commit)) return std::nullopt;
    const std::filesystem::path snapshot = folder / "snapshots" / commit;
    std::error_code error;
    // is_regular_file follows symbolic links, so a link whose blob is gone counts as a missing
    // file.
    for (const HubFile& file : whisperModelFiles())
        if (file.required && !std::filesystem::is_regular_file(snapshot / file.name, error)) return std::nullopt;
    return snapshot;
}

std::vector<HubCache::Entry> HubCache::list() const {
    std::vector<Entry> entries;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(root_, error)) {
        const std::string name = item.path().filename().string();
        if (!name.starts_with("models--") || !item.is_directory(error)) continue;
        Entry entry;
        // The prefix models-- is 8 characters. Only the first "--" after it becomes a slash:
        // models--a--b--c reads as a/b--c, which repositoryFolder maps back to the same folder.
        entry.repository = name.substr(8);
        if (const size_t at = entry.repository.find("--"); at != std::string::npos)
            entry.repository.replace(at, 2, "/");
        std::error_code ignored;
        for (const auto& file : std::filesystem::directory_iterator(item.path() / "blobs", ignored))
            if (file.is_regular_file(ignored)) entry.bytes += file.file_size(ignored);
        if (auto snapshot = completeSnapshot(entry.repository)) {
            entry.snapshot = *snapshot;
            entry.complete = true;
        } else if (const std::string commit = readFirstLine(item.path() / "refs" / "main"); isSafeCacheName(commit)) {
            entry.snapshot = item.path() / "snapshots" / commit;
        }
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.repository < b.repository; });
    return entries;
}

}  // namespace murmurly
