#pragma once
// The stand-in transcription server (tests/support/transcription_server.py) over TLS on
// 127.0.0.1, with a CA of its own made when it starts. It answers every upload with
// {"text":"hello"}, keeps the connection open, and counts what happened on the wire: TCP
// connections, TLS handshakes (full, resumed and failed) and requests. Trusting it takes
// SSL_CERT_FILE=caFile() (or SSL_CERT_DIR=caDirectory()). TRANSCRIPTION_SERVER names the
// script (the build defines it).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "support/test_certificates.h"

extern char** environ;

namespace murmurly::testing {

class CountingTLSServer {
public:
    // closeAfterHandshake: that many first connections are closed by the server right after
    // their handshake, as an idle connection is by a server that times it out.
    explicit CountingTLSServer(int closeAfterHandshake = 0) : certificates_(makeTestCertificates(dir_.path())) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string cert = certificates_.certificate.string(), key = certificates_.key.string();
        const std::string closing = std::to_string(closeAfterHandshake);
        const char* argv[] = {"/usr/bin/python3", TRANSCRIPTION_SERVER, "--events", "--tls", cert.c_str(), key.c_str(),
                              "--close-after-handshake", closing.c_str(), nullptr};
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start python3");
        }
        events_ = ::fdopen(out[0], "r");
        char line[64] = {};
        // The server's first line is its port (or nothing, when it failed to start).
        if (!std::fgets(line, sizeof line, events_)) throw std::runtime_error("the TLS server did not start");
        port_ = std::atoi(line);
        reader_ = std::thread([this] { readEvents(); });
    }

    ~CountingTLSServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        reader_.join();  // the pipe ends with the server
        std::fclose(events_);
    }
    CountingTLSServer(const CountingTLSServer&) = delete;
    CountingTLSServer& operator=(const CountingTLSServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    std::string caFile() const { return certificates_.caFile.string(); }
    std::string caDirectory() const { return certificates_.caDirectory.string(); }

    // A finished handshake adds to exactly one of the three handshake counters. Two requests over
    // one kept connection give connections 1, fullHandshakes 1 and requests 2.
    struct Counts {
        int connections = 0;
        int fullHandshakes = 0;
        int resumedHandshakes = 0;
        int failedHandshakes = 0;
        int requests = 0;
        int handshakes() const { return fullHandshakes + resumedHandshakes; }
    };
    Counts counts() const {
        std::lock_guard guard(mutex_);
        return counts_;
    }

private:
    void readEvents() {
        char line[128];
        while (std::fgets(line, sizeof line, events_)) {
            const std::string event(line);
            std::lock_guard guard(mutex_);
            // The line still ends in its newline, so prefixes are compared instead of whole
            // strings.
            if (event.starts_with("connection")) ++counts_.connections;
            else if (event.starts_with("handshake full")) ++counts_.fullHandshakes;
            else if (event.starts_with("handshake resumed")) ++counts_.resumedHandshakes;
            else if (event.starts_with("handshake failed")) ++counts_.failedHandshakes;
            else if (event.starts_with("request")) ++counts_.requests;
        }
    }

    TempDir dir_;
    TestCertificates certificates_;
    pid_t pid_ = -1;
    int port_ = 0;
    FILE* events_ = nullptr;
    std::thread reader_;
    mutable std::mutex mutex_;
    Counts counts_;
};

}  // namespace murmurly::testing
