/*
 * Keeps recordings as .m4a files in one private folder, bounded in number and age. The folder
 * itself is the only record: nothing is cached, so each listing reads the disk again and deletes
 * what has expired or is over capacity. Public methods that touch the folder take mutex_, and the
 * helpers ending in Locked expect it to be held already. folderProblemLocked has to approve the
 * folder before prunedLocked walks it.
 */
#include "core/failed_recording_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/failure.h"

namespace murmurly {
namespace fs = std::filesystem;
namespace {

// Put after the whole name, so "a.m4a.partial" has the extension ".partial" and prunedLocked
// neither lists, counts nor deletes a copy in progress.
constexpr char partialSuffix[] = ".partial";

// Copies from into a new file at to (created 0600, never through a link); the errno of the
// first failure (nothing is left at to then), or 0.
int copyPrivately(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return errno;
    // O_EXCL makes the open fail when something already has this name, so nothing is overwritten.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        // Saved before close, which may change errno.
        const int error = errno;
        ::close(in);
        return error;
    }
    int error = 0;
    bool ok = true;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            ok = false;
            break;
        }
        // write may take fewer bytes than asked: if 40000 of 65536 go out, the next turn asks for
        // the remaining 25536.
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(out, buffer + written, static_cast<size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A write of zero bytes sets no errno, so a full disk is reported in its place.
                error = w < 0 ? errno : ENOSPC;
                ok = false;
                break;
            }
            written += w;
        }
        if (!ok) break;
    }
    ::close(in);
    // Some file systems report a failed write only at close, so its result decides too, but an
    // earlier error is kept as the cause.
    if (::close(out) != 0 && ok) {
        error = errno;
        ok = false;
    }
    if (!ok) ::unlink(to.c_str());
    return ok ? 0 : (error ? error : EIO);
}

std::string because(const fs::path& folder, const std::string& what, int error) {
    return "the folder " + folder.string() + " " + what + ": " + std::generic_category().message(error);
}

}  // namespace

FailedRecordingStore::FailedRecordingStore(fs::path folder, std::size_t capacity, std::chrono::seconds maximumAge)
    : folder_(std::move(folder)), capacity_(capacity), maximumAge_(maximumAge) {}

// A relative or empty variable is passed over for the next source. With HOME=/home/me and no
// XDG_CACHE_HOME the result is /home/me/.cache/murmurly/failed-recordings. When no source helps,
// the empty path is turned into a message by folderProblemLocked.
fs::path FailedRecordingStore::defaultFolder() {
    fs::path cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        cache = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        cache = fs::path(home) / ".cache";
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
        cache = fs::path(pw->pw_dir) / ".cache";
    } else {
        return {};
    }
    return cache / "murmurly" / "failed-recordings";
}

// Returns an empty string when the folder can be used, else the reason it cannot. Without create,
// a missing folder is itself a problem, so merely listing never makes one.
std::string FailedRecordingStore::folderProblemLocked(bool create) {
    if (folder_.empty()) return "no home or cache folder is known";
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link and hide it from the test below.
    if (::lstat(folder_.c_str(), &st) != 0) {
        if (errno != ENOENT || !create) return because(folder_, "cannot be read", errno);
        std::error_code ec;
        // The error is not read here because the mkdir that follows fails as well if the parent is
        // missing, and reports it.
        fs::create_directories(folder_.parent_path(), ec);
        // EEXIST is accepted, as another process may have made the folder since the first lstat.
        // The second lstat then puts whatever is there through the same tests.
        if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return because(folder_, "cannot be made", errno);
        if (::lstat(folder_.c_str(), &st) != 0) return because(folder_, "cannot be read", errno);
    }
    // Someone else's folder, or a link to one, is never written into.
    if (S_ISLNK(st.st_mode)) return "the folder " + folder_.string() + " is a link";
    if (!S_ISDIR(st.st_mode)) return "the folder " + folder_.string() + " is not a folder";
    if (st.st_uid != ::geteuid()) return "the folder " + folder_.string() + " belongs to another user";
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder_.c_str(), 0700) != 0)
        return because(folder_, "cannot be made private", errno);
    if (create && ::access(folder_.c_str(), W_OK) != 0) return because(folder_, "cannot be written", errno);
    return {};
}

std::vector<fs::path> FailedRecordingStore::prunedLocked() {
    struct Kept {
        fs::path path;
        fs::file_time_type time;
    };
    std::vector<Kept> kept;
    std::error_code ec;
    const auto oldest = fs::file_time_type::clock::now() - maximumAge_;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_, ec)) {
        if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
        const fs::path& path = entry.path();
        if (path.extension() != ".m4a") continue;
        const auto time = entry.last_write_time(ec);
        // The file may have vanished since the folder was read; without a time it can be neither
        // aged nor sorted.
        if (ec) continue;
        if (time < oldest) {
            fs::remove(path, ec);
            continue;
        }
        kept.push_back({path, time});
    }
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.time < b.time; });
    // With a capacity of 3 and five files, the two oldest go.
    while (kept.size() > capacity_) {
        fs::remove(kept.front().path, ec);
        kept.erase(kept.begin());
    }
    std::vector<fs::path> paths;
    for (Kept& k : kept) paths.push_back(std::move(k.path));
    return paths;
}

// Moves the recording into the folder and returns its new path. Each refusal leaves through fail
// with a notKept reason.
fs::path FailedRecordingStore::keep(const fs::path& recording) {
    std::lock_guard lock(mutex_);
    const auto refuse = [](std::string why) -> fs::path {
        fail(RecordingKeepingError{RecordingKeepingError::Kind::notKept, std::move(why)});
    };
    if (recording.filename().empty()) return refuse("the recording has no file name");
    if (std::string problem = folderProblemLocked(true); !problem.empty()) return refuse(std::move(problem));
    const fs::path target = folder_ / recording.filename();
    std::error_code ec;
    // rename would silently replace an existing file. symlink_status does not follow links, so a
    // dangling link also counts as taken.
    if (fs::exists(fs::symlink_status(target, ec)))
        return refuse("a file named " + target.filename().string() + " is already in " + folder_.string());
    fs::rename(recording, target, ec);
    if (ec) {
        // Another file system (the temporary folder is often one): copy, then let go of the original.
        const fs::path partial = target.string() + partialSuffix;
        if (const int error = copyPrivately(recording, partial); error != 0)
            return refuse(because(folder_, "cannot take the recording", error));
        // The copy gets its final name only once complete; both names are in the same folder, so
        // this is a plain rename.
        fs::rename(partial, target, ec);
        if (ec) {
            fs::remove(partial, ec);
            return refuse("the folder " + folder_.string() + " cannot take the recording: " + ec.message());
        }
        fs::remove(recording, ec);
    }
    ::chmod(target.c_str(), 0600);
    // Kept from now: the age limit counts from the failure.
    fs::last_write_time(target, fs::file_time_type::clock::now(), ec);
    // Runs after the time is renewed, since a rename keeps the old one and a recording made long
    // ago could otherwise be removed as expired.
    const std::vector<fs::path> kept = prunedLocked();
    if (std::find(kept.begin(), kept.end(), target) == kept.end())
        return refuse("the folder " + folder_.string() + " is full");
    return target;
}

// Goes through all, so asking for the newest also prunes. The lock is released on return, and a
// later call may delete the file behind the path.
std::optional<fs::path> FailedRecordingStore::newest() {
    std::vector<fs::path> kept = all();
    if (kept.empty()) return std::nullopt;
    return kept.back();
}

std::vector<fs::path> FailedRecordingStore::all() {
    std::lock_guard lock(mutex_);
    // A folder that is missing or not acceptable reads as holding nothing; no error reaches the
    // caller.
    if (!folderProblemLocked(false).empty()) return {};
    return prunedLocked();
}

std::size_t FailedRecordingStore::count() { return all().size(); }

// The folder is compared as written, without resolving links or "..", so pass a path as keep,
// newest or all returned it. A file already gone is no error.
void FailedRecordingStore::discard(const fs::path& kept) {
    std::lock_guard lock(mutex_);
    // Only what this store holds is ever deleted here.
    if (kept.parent_path() != folder_) return;
    std::error_code ec;
    fs::remove(kept, ec);
}

}  // namespace murmurly
