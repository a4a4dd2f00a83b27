#include "system/clipboard_service.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include "insertion/wayland_display.h"
#include "system/gui_thread.h"

extern char** environ;

namespace murmurly {
namespace {

// How long a caller off the GUI thread waits for the GUI thread to take the text. Bounded,
// so that a GUI thread that is itself waiting for the caller (at shutdown) cannot deadlock.
constexpr auto guiWait = std::chrono::milliseconds(2000);

void setClipboard(const QString& text) {
    // A fresh object with the text alone: every earlier format of the clipboard goes.
    auto* data = new QMimeData;
    data->setText(text);
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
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

void copyOnCompositor(const std::string& text) {
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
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
        return;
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
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

struct ClipboardService::Impl {};

ClipboardService::ClipboardService() : impl_(std::make_unique<Impl>()) {}

ClipboardService::~ClipboardService() = default;

void ClipboardService::write(const std::string& text) {
    if (!hasGuiApplication()) return;  // no GUI, no clipboard
    QString value = QString::fromStdString(text);
    runOnGuiThread([value] { setClipboard(value); }, guiWait);
    // After the X clipboard, so the compositor's copy is the newest owner.
    if (compositorNeedsOwnCopy()) copyOnCompositor(text);
}

}  // namespace murmurly
