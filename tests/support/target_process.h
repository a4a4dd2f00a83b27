#pragma once
// Runs the target window program (or any other) as a child process and talks to it one line
// at a time over its standard input and output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace murmurly::testing {

class ChildProcess {
public:
    // env entries are "NAME=value" added to this process's environment.
    ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {}) {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            for (auto& entry : env) putenv(entry.data());
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
    }

    ~ChildProcess() {
        close(in_);
        close(out_);
        // Closing its input ends it; a child that lingers is stopped by its id.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            usleep(20000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    void send(const std::string& line) {
        std::string data = line + "\n";
        if (write(in_, data.data(), data.size()) != ssize_t(data.size())) throw std::runtime_error("write");
    }

    // The next line of output, or nothing after timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{out_, POLLIN, 0};
            if (poll(&fd, 1, int(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, size_t(n));
        }
    }

    std::optional<std::string> ask(const std::string& line) {
        send(line);
        return readLine();
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
};

// The insertion target window with its accessibility tree switched on.
class TargetWindow : public ChildProcess {
public:
    TargetWindow() : ChildProcess({TARGET_WINDOW_PATH}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"}) {
        if (readLine() != "ready") throw std::runtime_error("the target window did not start");
    }

    bool focus(const std::string& name) { return ask("focus " + name) == "ok"; }

    std::string text(const std::string& name) {
        auto reply = ask("text " + name);
        if (!reply || reply->rfind("text ", 0) != 0) return "<no answer>";
        std::string hex = reply->substr(5), bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    }

    bool clear() { return ask("clear") == "ok"; }

    // Key presses the window received since the last clear; -1 without an answer.
    long keys() {
        auto reply = ask("keys");
        if (!reply || reply->rfind("keys ", 0) != 0) return -1;
        return std::stol(reply->substr(5));
    }
};

// The widget's text once it equals expected, or its last text after a few seconds.
inline std::string settledText(TargetWindow& target, const std::string& widget, const std::string& expected) {
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text = target.text(widget);
        if (text == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
}

}  // namespace murmurly::testing
