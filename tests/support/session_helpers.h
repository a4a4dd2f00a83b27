#pragma once
// Helpers for the system services' tests in the private desktop session: environment
// overrides, running a command for its output, and buses that offer nothing.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace murmurly::testing {

// Sets (or with nullopt, unsets) an environment variable until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Runs a shell command line written by the test itself and returns its standard output.
inline std::string output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed: " + command);
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
    ::pclose(pipe);
    return text;
}

// Starts a program without a shell; stopped (by its pid) when the object goes.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const std::string& stdoutFile = "/dev/null") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A session bus of our own with no services at all: nothing owns or can start any name.
class EmptyBus {
public:
    EmptyBus() {
        const auto config = dir_.path() / "bus.conf";
        const auto socket = dir_.path() / "bus";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << socket.string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()});
        for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        address_ = "unix:path=" + socket.string();
    }
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    std::optional<Child> daemon_;
    std::string address_;
};

// A listening Unix socket that never accepts nor answers: a bus or server that hangs.
class SilentSocket {
public:
    SilentSocket() {
        path_ = (dir_.path() / "silent").string();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot make a silent socket");
    }
    ~SilentSocket() { ::close(fd_); }
    const std::string& path() const { return path_; }

private:
    TempDir dir_;
    int fd_ = -1;
    std::string path_;
};

#ifdef STANDIN_SERVICE
// tests/support/standin_bus_service.py on the bus at `address`: a peer that owns a name
// and keeps silent, or a RemoteDesktop portal that asks and never hears an answer. Ready
// once it owns its name; stopped (it leaves the bus) by stop() or at scope end.
class StandInService {
public:
    StandInService(const std::string& address, const std::vector<std::string>& args) {
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
        std::vector<std::string> argv{"/usr/bin/python3", STANDIN_SERVICE};
        argv.insert(argv.end(), args.begin(), args.end());
        child_.emplace(argv, (dir_.path() / "out").string());
        if (!waitFor("ready", std::chrono::seconds(20))) throw std::runtime_error("the stand-in service did not start");
    }
    // Whether the service printed `line` within `limit`.
    bool waitFor(const std::string& line, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            std::ifstream in(dir_.path() / "out");
            for (std::string got; std::getline(in, got);)
                if (got == line) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
    void stop() { child_.reset(); }

private:
    TempDir dir_;
    std::optional<Child> child_;
};
#endif

// A Unix socket path where nothing listens.
inline std::string deadSocketAddress() { return "unix:path=/nonexistent/murmurly-test/bus"; }

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace murmurly::testing
