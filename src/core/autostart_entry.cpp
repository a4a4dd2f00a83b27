/*
 * Writes, inspects and removes the desktop entry that starts the program at login. The entry's
 * path is settled at construction; if the environment gives no absolute base folder it stays
 * empty, and then isEnabled and enable return false while disable reports success. enable writes
 * the text built by contents, whose Exec value goes through execArgument.
 */
#include "core/autostart_entry.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "core/text.h"

namespace murmurly {
namespace fs = std::filesystem;
namespace {

fs::path configHome() {
    // A relative value counts as unset and falls through to HOME.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home) / ".config";
    return {};
}

// The program as one argument of an Exec line: quoted where it needs to be, with the
// characters the quoting reserves escaped, then escaped again as the key file's strings are
// (a backslash doubles), and a percent sign doubled (field codes).
std::string execArgument(const std::string& path) {
    // An empty path still needs quotes, or the argument would vanish from the line.
    bool needsQuotes = path.empty();
    for (char c : path) {
        if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) needsQuotes = true;
    }
    std::string quoted;
    if (needsQuotes) quoted += '"';
    for (char c : path) {
        if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
    }
    if (needsQuotes) quoted += '"';
    std::string escaped;
    // Runs after the quoting so that the backslashes added there are doubled too: /opt/a$b becomes
    // "/opt/a\\$b", quotes included, while /opt/50% becomes /opt/50%% without quotes.
    for (char c : quoted) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '%') escaped += "%%";
        else escaped += c;
    }
    return escaped;
}

}  // namespace

AutostartEntry::AutostartEntry() {
    const fs::path config = configHome();
    if (!config.empty()) file_ = config / "autostart" / "murmurly.desktop";
}

AutostartEntry::AutostartEntry(fs::path file) : file_(std::move(file)) {}

std::string AutostartEntry::contents(const fs::path& program) {
    std::ostringstream out;
    out << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Murmurly\n"
           "GenericName=Push-to-talk dictation\n"
           "Comment=Hold a key, speak, and the text is typed where you are\n"
        << "Exec=" << execArgument(program.string()) << "\n"
        << "Icon=murmurly\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
    return out.str();
}

fs::path AutostartEntry::programToStart() {
#ifdef MURMURLY_INSTALLED_PROGRAM
    if (::access(MURMURLY_INSTALLED_PROGRAM, X_OK) == 0) return MURMURLY_INSTALLED_PROGRAM;
#endif
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // The empty path returned on failure is refused by enable, since it is not absolute.
    return ec ? fs::path() : self;
}

bool AutostartEntry::isEnabled() const {
    if (file_.empty()) return false;
    std::ifstream in(file_);
    if (!in) return false;
    bool inEntry = false;
    for (std::string line; std::getline(in, line);) {
        const std::string t = trimmed(line);
        if (t.starts_with('[')) {
            inEntry = t == "[Desktop Entry]";
            continue;
        }
        // Keys in other groups do not count, so a Hidden line under another heading leaves the
        // entry enabled.
        if (!inEntry) continue;
        const size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trimmed(t.substr(0, eq)), value = trimmed(t.substr(eq + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    // A readable file with neither switch counts as enabled.
    return true;
}

bool AutostartEntry::enable(const fs::path& program) {
    if (file_.empty() || !program.is_absolute()) return false;
    std::error_code ec;
    // The error is not tested here; a missing folder makes the stream below fail to open, and
    // enable then returns false.
    fs::create_directories(file_.parent_path(), ec);
    // Written beside and renamed over, so that a login never meets half an entry.
    const fs::path partial = file_.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << contents(program);
        // Flushed before the test, so that an error in writing buffered text, such as a full disk,
        // is noticed before the rename.
        out.flush();
        if (!out) {
            fs::remove(partial, ec);
            return false;
        }
    }
    fs::rename(partial, file_, ec);
    if (ec) {
        fs::remove(partial, ec);
        return false;
    }
    return true;
}

bool AutostartEntry::disable() {
    if (file_.empty()) return true;
    std::error_code ec;
    fs::remove(file_, ec);
    // Success means nothing is left, so removing an absent entry succeeds too. symlink_status does
    // not follow links, so a dangling link still counts as an entry.
    return !fs::exists(fs::symlink_status(file_, ec));
}

}  // namespace murmurly
