#include "system/ini_preferences_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

namespace murmurly {

namespace {

// Writes of every store in the process take turns, so two stores of one file (the
// standard store and a suite opened twice) never lose each other's entries.
std::mutex& writeLock() {
    static std::mutex lock;
    return lock;
}

enum class ReadResult { ok, missing, unreadable };

ReadResult readFile(const std::filesystem::path& path, std::string& contents) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadResult::missing : ReadResult::unreadable;
    contents.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return ReadResult::unreadable;  // EISDIR, EIO, ...
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return ReadResult::ok;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Removes unescaped blanks at both ends (an escaped one is preceded by a backslash).
std::string_view stripBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) {
        // Count the backslashes before the last blank: an odd number escapes it.
        size_t slashes = 0;
        for (size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; --i) ++slashes;
        if (slashes % 2 == 1) break;
        s.remove_suffix(1);
    }
    return s;
}

std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        switch (const char c = s[++i]) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 's': out += ' '; break;
            default: out += c; break;  // \\, \=, and anything else stands for itself
        }
    }
    return out;
}

std::string escape(std::string_view s, bool isKey) {
    std::string out;
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool atEnd = i == 0 || i + 1 == s.size();
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case ' ': out += atEnd ? "\\s" : " "; break;
            case '=': out += isKey ? "\\=" : "="; break;
            case '#':
            case ';':
            case '[': out += (isKey && i == 0) ? std::string("\\") + c : std::string(1, c); break;
            default: out += c; break;
        }
    }
    return out;
}

// Entries in file order; a key given twice keeps its last value.
std::map<std::string, std::string> parse(const std::string& contents) {
    std::map<std::string, std::string> entries;
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string::npos) end = contents.size();
        std::string_view line(contents.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = stripBlanks(line);
        if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') continue;
        // The first '=' not escaped by a backslash separates key and value.
        size_t eq = std::string_view::npos;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\') {
                ++i;
            } else if (line[i] == '=') {
                eq = i;
                break;
            }
        }
        if (eq == std::string_view::npos) continue;
        entries[unescape(stripBlanks(line.substr(0, eq)))] = unescape(stripBlanks(line.substr(eq + 1)));
    }
    return entries;
}

std::string serialise(const std::map<std::string, std::string>& entries) {
    std::string out;
    for (const auto& [key, value] : entries) out += escape(key, true) + "=" + escape(value, false) + "\n";
    return out;
}

bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Replaces path with contents atomically: a private temporary file in the same
// directory, flushed to disk, then renamed over the old file.
bool replaceFile(const std::filesystem::path& path, const std::string& contents) {
    std::error_code ec;
    const auto dir = path.parent_path();
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return false;
        ::chmod(dir.c_str(), 0700);
    }
    std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return false;
    const bool written = writeAll(fd, contents) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool isSafeSuiteName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

IniPreferencesStore::IniPreferencesStore(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path IniPreferencesStore::directory() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && home[0] ? home : "/") / ".config";
    }
    return base / "murmurly";
}

std::shared_ptr<IniPreferencesStore> IniPreferencesStore::standard() {
    return std::make_shared<IniPreferencesStore>(directory() / "murmurly.conf");
}

std::optional<std::string> IniPreferencesStore::object(const std::string& key) {
    std::string contents;
    if (readFile(file_, contents) != ReadResult::ok) return std::nullopt;
    auto entries = parse(contents);
    const auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return std::move(it->second);
}

void IniPreferencesStore::set(const std::string& key, const std::string& value) {
    std::lock_guard guard(writeLock());
    std::string contents;
    // A file that exists but cannot be read is left alone rather than replaced by one
    // that would lose its other entries.
    if (readFile(file_, contents) == ReadResult::unreadable) return;
    auto entries = parse(contents);
    const auto it = entries.find(key);
    if (it != entries.end() && it->second == value) return;
    entries[key] = value;
    replaceFile(file_, serialise(entries));
}

std::shared_ptr<PreferencesStoring> IniPreferencesStore::openSuite(const std::string& name) {
    if (!isSafeSuiteName(name)) return nullptr;
    auto path = file_.parent_path() / (name + ".conf");
    std::string contents;
    if (readFile(path, contents) == ReadResult::unreadable) return nullptr;
    return std::make_shared<IniPreferencesStore>(std::move(path));
}

}  // namespace murmurly
