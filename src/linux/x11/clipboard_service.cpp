#include "linux/x11/clipboard_service.h"

#include "linux/x11/qt_clipboard_owner.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "linux/wayland/wayland_display.h"
#include "linux/x11/gui_thread.h"

extern char** environ;

namespace murmurly {
namespace {

// How long a caller off the GUI thread waits for the GUI thread to take the text. Bounded,
// so that a GUI thread that is itself waiting for the caller (at shutdown) cannot deadlock.
constexpr auto guiWait = std::chrono::milliseconds(2000);

void setClipboard(const QString& text) {
    // A fresh object with the text alone: every earlier format of the clipboard goes.
    setQtClipboard([&text] {
        auto* data = new QMimeData;
        data->setText(text);
        return data;
    });
}

// How long wl-copy may take to own the selection.
constexpr auto waylandCopyWait = std::chrono::seconds(3);

// Wayland applications read the clipboard of the compositor. An X client's clipboard
// (ours: we run on XWayland) reaches them on GNOME, but KDE Plasma and the wlroots
// compositors pass it on only while an X window has the focus. There, the data-control protocol sets the
// compositor's own clipboard without a window: wl-copy does that, serving the text from a
// process of its own until something else is copied. It gets the text on its standard
// input, never on its command line.
bool compositorNeedsOwnCopy() {
    if (!wayland::isWaylandSession()) return false;
    const auto globals = wayland::offeredGlobals();
    return globals.count("zwlr_data_control_manager_v1") || globals.count("ext_data_control_manager_v1");
}

constexpr const char* wlCopy = "wl-copy";

bool onPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string xOnly(const std::string& why) {
    return "Transcript copied to the X clipboard only: X (XWayland) applications can paste it, but Wayland "
           "applications still paste the earlier clipboard, because " + why + ".";
}

enum class CompositorCopy { done, missing, failed };

CompositorCopy copyOnCompositor(const std::string& text) {
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return CompositorCopy::failed;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    // Its standard output stays open in the server it leaves behind: never a pipe of ours.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char program[] = "wl-copy";
    char typeFlag[] = "--type";
    char type[] = "text/plain";
    char* argv[] = {program, typeFlag, type, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (spawned != 0) {
        ::close(input[1]);
        return spawned == ENOENT ? CompositorCopy::missing : CompositorCopy::failed;
    }
    // A reader that went away must not end us with SIGPIPE: MSG_NOSIGNAL needs a socket,
    // so the signal is blocked on this thread for the write.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(input[1], text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += size_t(n);
    }
    ::close(input[1]);
    timespec none{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // wl-copy returns once the compositor took the selection (its server lives on).
    const auto deadline = std::chrono::steady_clock::now() + waylandCopyWait;
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            return CompositorCopy::failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool ok = ended == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && written == text.size();
    return ok ? CompositorCopy::done : CompositorCopy::failed;
}

}  // namespace

struct ClipboardService::Impl {};

ClipboardService::ClipboardService() : impl_(std::make_unique<Impl>()) {}

ClipboardService::~ClipboardService() = default;

ClipboardCopy ClipboardService::write(const std::string& text) {
    if (!hasGuiApplication()) return {};  // no GUI, no clipboard
    QString value = QString::fromStdString(text);
    runOnGuiThread([value] { setClipboard(value); }, guiWait);
    // After the X clipboard, so the compositor's copy is the newest owner.
    if (!compositorNeedsOwnCopy()) return {};
    switch (copyOnCompositor(text)) {
        case CompositorCopy::done: return {};
        case CompositorCopy::missing: return {xOnly("wl-copy (package wl-clipboard) is not installed")};
        case CompositorCopy::failed: return {xOnly("wl-copy failed")};
    }
    return {};
}

std::string ClipboardService::waylandClipboardProblem() {
    if (!compositorNeedsOwnCopy() || onPath(wlCopy)) return {};
    return "wl-copy (package wl-clipboard) is not installed: transcripts copied to the clipboard reach X (XWayland) "
           "applications only, not Wayland applications";
}

}  // namespace murmurly
