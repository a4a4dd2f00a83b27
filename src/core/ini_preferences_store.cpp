#include "core/ini_preferences_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace murmurly {

namespace {

// Writes of every store in the process take turns, so two stores of one file (the
// standard store and a suite opened twice) never lose each other's entries.
std::mutex& writeLock() {
    static std::mutex lock;
    return lock;
}

// Bounds on what is read: the file is streamed through a fixed buffer, a line longer
// than kMaxLineBytes is not loaded (a rewrite copies it through unchanged), and a file
// larger than kMaxFileBytes is not read at all.
constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr off_t kMaxFileBytes = 16 * 1024 * 1024;

enum class ReadResult { ok, missing, unreadable };

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens a regular file within the size bound (a FIFO, device or folder there counts as
// unreadable, and opening one never blocks).
ReadResult openForReading(const std::filesystem::path& path, std::unique_ptr<FileDescriptor>& file) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? ReadResult::missing : ReadResult::unreadable;
    file = std::make_unique<FileDescriptor>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxFileBytes) return ReadResult::unreadable;
    return ReadResult::ok;
}

// One line of the file, without its '\n'. A line longer than kMaxLineBytes comes as its
// first kMaxLineBytes bytes with `whole` false; its remainder is passed over with
// LineReader::passRest().
struct Line {
    std::string text;
    bool whole = true;
    bool newline = false;  // ended by '\n' (the last line of a file may not be)
};

class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), buffer_(64 * 1024) {}

    // False at the end of the file or when reading failed (failed() tells which).
    bool next(Line& line) {
        line.text.clear();
        line.whole = true;
        line.newline = false;
        bool any = false;
        while (fill()) {
            any = true;
            const char* begin = buffer_.data() + pos_;
            const size_t available = len_ - pos_;
            const auto* nl = static_cast<const char*>(std::memchr(begin, '\n', available));
            const size_t length = nl ? static_cast<size_t>(nl - begin) : available;
            const size_t room = kMaxLineBytes - line.text.size();
            if (length > room) {
                line.text.append(begin, room);
                pos_ += room;
                line.whole = false;
                return true;
            }
            line.text.append(begin, length);
            pos_ += length;
            if (nl) {
                ++pos_;
                line.newline = true;
                return true;
            }
        }
        return any && !failed_;
    }

    // Hands the rest of a line that did not come whole to sink (nullptr skips it) and
    // tells whether a '\n' ended it. False when reading or the sink failed.
    bool passRest(const std::function<bool(std::string_view)>& sink, bool& newline) {
        newline = false;
        while (fill()) {
            const char* begin = buffer_.data() + pos_;
            const size_t available = len_ - pos_;
            const auto* nl = static_cast<const char*>(std::memchr(begin, '\n', available));
            const size_t length = nl ? static_cast<size_t>(nl - begin) : available;
            if (sink && !sink(std::string_view(begin, length))) return false;
            pos_ += length;
            if (nl) {
                ++pos_;
                newline = true;
                return true;
            }
        }
        return !failed_;
    }

    bool failed() const { return failed_; }

private:
    // True while there are bytes to read; stops (failed) on an error or past the size bound.
    bool fill() {
        if (pos_ < len_) return true;
        if (failed_) return false;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed_ = true;  // EISDIR, EIO, ...
            if (n <= 0) return false;
            total_ += static_cast<uint64_t>(n);
            if (total_ > static_cast<uint64_t>(kMaxFileBytes)) {  // grew since it was opened
                failed_ = true;
                return false;
            }
            pos_ = 0;
            len_ = static_cast<size_t>(n);
            return true;
        }
    }

    int fd_;
    std::vector<char> buffer_;
    size_t pos_ = 0;
    size_t len_ = 0;
    uint64_t total_ = 0;
    bool failed_ = false;
};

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

enum class LineKind { entry, other };

// What a line holds: an entry (key and, when wanted, value), or anything else (blank,
// comment, [section] header, a line without '=').
LineKind classify(std::string_view line, std::string* key, std::string* value) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = stripBlanks(line);
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') return LineKind::other;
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
    if (eq == std::string_view::npos) return LineKind::other;
    if (key) *key = unescape(stripBlanks(line.substr(0, eq)));
    if (value) *value = unescape(stripBlanks(line.substr(eq + 1)));
    return LineKind::entry;
}

bool isSectionHeader(std::string_view line) {
    line = stripBlanks(line);
    return !line.empty() && line.front() == '[';
}

std::string entryLine(const std::string& key, const std::string& value) {
    return escape(key, true) + "=" + escape(value, false) + "\n";
}

// The key a line sets, when it is an entry; for a line that did not come whole, the key
// is known only when its '=' lies within the part read.
std::optional<std::string> keyOf(const Line& line) {
    std::string key;
    if (classify(line.text, &key, nullptr) != LineKind::entry) return std::nullopt;
    return key;
}

// Output through a buffer to a descriptor.
class BufferedWriter {
public:
    explicit BufferedWriter(int fd) : fd_(fd) {}
    bool write(std::string_view data) {
        buffer_.append(data);
        return buffer_.size() < 64 * 1024 || flush();
    }
    bool flush() {
        ok_ = ok_ && writeAll(fd_, buffer_);
        buffer_.clear();
        return ok_;
    }

private:
    static bool writeAll(int fd, std::string_view data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    int fd_;
    std::string buffer_;
    bool ok_ = true;
};

// The file a path names once its symbolic links are followed (a settings file kept by a
// dotfile manager is a link into its repository). A dangling link names its missing
// target; a loop, or a chain longer than the kernel would follow, names nothing.
std::optional<std::filesystem::path> linkTarget(std::filesystem::path path, bool& followed) {
    followed = false;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(path, ec);
        if (ec) return std::nullopt;
        path = target.is_absolute() ? target : path.parent_path() / target;
        followed = true;
    }
    return std::nullopt;
}

// Replaces path with what produce writes, atomically: a private temporary file in the
// same directory, flushed to disk, then renamed over the old file. Where path is a
// symbolic link, the file it leads to is replaced and the link stays.
bool replaceFile(const std::filesystem::path& linkOrFile, const std::function<bool(BufferedWriter&)>& produce) {
    bool followed = false;
    const auto resolved = linkTarget(linkOrFile, followed);
    if (!resolved) return false;
    const std::filesystem::path& path = *resolved;
    std::error_code ec;
    const auto dir = path.parent_path();
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
        // Our own folder is made; a folder a link points into is someone else's to make.
        if (followed) return false;
        std::filesystem::create_directories(dir, ec);
        if (ec) return false;
        ::chmod(dir.c_str(), 0700);
    }
    std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return false;
    BufferedWriter writer(fd);
    const bool written = produce(writer) && writer.flush() && ::fsync(fd) == 0;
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
    std::unique_ptr<FileDescriptor> file;
    if (openForReading(file_, file) != ReadResult::ok) return std::nullopt;
    LineReader reader(file->get());
    std::optional<std::string> found;
    Line line;
    std::string lineKey, value;
    while (reader.next(line)) {
        bool newline = false;
        if (!line.whole) {
            // Too long to be a value of ours: passed over, not loaded.
            if (!reader.passRest(nullptr, newline)) break;
            continue;
        }
        if (classify(line.text, &lineKey, &value) == LineKind::entry && lineKey == key) found = value;
    }
    if (reader.failed()) return std::nullopt;
    return found;
}

void IniPreferencesStore::set(const std::string& key, const std::string& value) {
    std::lock_guard guard(writeLock());
    std::unique_ptr<FileDescriptor> file;
    const ReadResult opened = openForReading(file_, file);
    // A file that exists but cannot be read (or is too large to be ours) is left alone
    // rather than replaced by one that would lose its other lines.
    if (opened == ReadResult::unreadable) return;

    // First pass: where the key is, and where a new entry goes (before the first
    // section header, so that it stays outside every section, or else at the end).
    std::optional<size_t> firstOfKey, firstSection;
    std::optional<std::string> current;
    bool endsWithNewline = true;
    size_t lines = 0;
    if (opened == ReadResult::ok) {
        LineReader reader(file->get());
        Line line;
        std::string lineKey, lineValue;
        for (; reader.next(line); ++lines) {
            endsWithNewline = line.newline;
            if (!line.whole) {
                if (keyOf(line) == key && !firstOfKey) firstOfKey = lines;
                if (!reader.passRest(nullptr, endsWithNewline)) break;
                continue;
            }
            if (classify(line.text, &lineKey, &lineValue) == LineKind::entry && lineKey == key) {
                if (!firstOfKey) firstOfKey = lines;
                current = lineValue;
            } else if (!firstSection && isSectionHeader(line.text)) {
                firstSection = lines;
            }
        }
        if (reader.failed()) return;
        if (current == value) return;
        if (::lseek(file->get(), 0, SEEK_SET) != 0) return;
    }

    // Second pass: every line copied as it is, except this key's: its first line takes
    // the new value and later ones (which a read would have let win) go.
    const std::string entry = entryLine(key, value);
    replaceFile(file_, [&](BufferedWriter& out) {
        if (opened == ReadResult::ok) {
            LineReader reader(file->get());
            Line line;
            for (size_t index = 0; reader.next(line); ++index) {
                const bool ours = index == firstOfKey || (firstOfKey && index > *firstOfKey && keyOf(line) == key);
                if (ours) {
                    if (index == firstOfKey && !out.write(entry)) return false;
                    bool newline = false;
                    if (!line.whole && !reader.passRest(nullptr, newline)) return false;
                    continue;
                }
                if (index == firstSection && !firstOfKey && !out.write(entry)) return false;
                if (!out.write(line.text)) return false;
                bool newline = line.newline;
                if (!line.whole &&
                    !reader.passRest([&](std::string_view part) { return out.write(part); }, newline))
                    return false;
                if (newline && !out.write("\n")) return false;
            }
            if (reader.failed()) return false;
        }
        if (!firstOfKey && !firstSection) {
            if (lines > 0 && !endsWithNewline && !out.write("\n")) return false;
            if (!out.write(entry)) return false;
        }
        return true;
    });
}

std::shared_ptr<PreferencesStoring> IniPreferencesStore::openSuite(const std::string& name) {
    if (!isSafeSuiteName(name)) return nullptr;
    auto path = file_.parent_path() / (name + ".conf");
    std::unique_ptr<FileDescriptor> file;
    if (openForReading(path, file) == ReadResult::unreadable) return nullptr;
    return std::make_shared<IniPreferencesStore>(std::move(path));
}

}  // namespace murmurly
