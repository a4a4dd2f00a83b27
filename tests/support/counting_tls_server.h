/*
 * Shows whether an HTTPS client reuses its connections and TLS sessions, by running a server in a
 * child process and counting the events it prints. The constructor makes the certificates, starts
 * the Python script and blocks until the script has printed its port. From then on a reader thread
 * turns the lines from the pipe into counters, which counts() copies under the same mutex. The
 * lines arrive asynchronously, so a count can trail a reply the client already has.
 */
#pragma once
// A real TLS server on 127.0.0.1 (Python's ssl module) with a CA of its own, made by
// openssl when the server starts. It answers every POST with {"text":"ok"}, keeps the
// connection open, and counts what happened on the wire: TCP connections, TLS handshakes
// (full and resumed) and requests. Trusting it takes SSL_CERT_FILE=caFile().
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace murmurly::testing {

class CountingTLSServer {
public:
    // closeAfterHandshake: that many first connections are closed by the server right after
    // their handshake, as an idle connection is by a server that times it out.
    explicit CountingTLSServer(int closeAfterHandshake = 0) {
        const std::string d = dir_.path().string();
        // A CA, and a certificate for 127.0.0.1 signed by it (P-256 keys: quick to make).
        const std::string commands =
            "cd '" + d + "' && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj '/CN=Murmurly Test CA' -keyout ca.key -out ca.pem 2>/dev/null && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=127.0.0.1' "
            "-keyout server.key -out server.csr 2>/dev/null && "
            "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile san.ext -out server.pem 2>/dev/null";
        // The steps are joined by &&, so a failure in any of them gives a nonzero status here.
        if (std::system(commands.c_str()) != 0) throw std::runtime_error("making the test CA failed");
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before Python opens it.
        std::ofstream(dir_.path() / "server.py") << kScript;

        int out[2];
        // Close-on-exec keeps the pipe's own descriptors out of the child; the copy that adddup2
        // makes on its standard output stays open.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string script = d + "/server.py", cert = d + "/server.pem", key = d + "/server.key";
        const std::string closing = std::to_string(closeAfterHandshake);
        const char* argv[] = {"/usr/bin/python3", script.c_str(), cert.c_str(), key.c_str(), closing.c_str(), nullptr};
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        // The parent's write end must be closed too: only when the child holds the last one does
        // its exit show as end of file. Otherwise the reads below could block for ever.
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
        // Started after the port line has been taken, so the thread sees only events. From here
        // until the join it alone reads events_.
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
    // The host has to be the address the certificate names. The script does not look at the path,
    // so a POST to any path below this gets the same answer.
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    std::string caFile() const { return (dir_.path() / "ca.pem").string(); }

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

    // The handshake is put off until setup(), which runs in the connection's own thread, so a slow
    // client does not hold up accepting others. With closeAfterHandshake 2, to_close goes 2, 1, 0
    // and the third completed handshake is the first to be served. say() takes the lock itself and
    // must not be called with it held; it flushes because output to a pipe is otherwise buffered.
    // Reading the whole body leaves the stream at the start of the next request.
    static constexpr const char* kScript = R"(
import http.server, socketserver, ssl, sys, threading
lock = threading.Lock()
to_close = [int(sys.argv[3])]
def say(event):
    with lock:
        sys.stdout.write(event + "\n")
        sys.stdout.flush()
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def setup(self):
        say("connection")
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError):
            say("handshake failed")
            raise
        say("handshake " + ("resumed" if self.request.session_reused else "full"))
        with lock:
            close = to_close[0] > 0
            to_close[0] -= close
        if close:
            self.request.close()
            raise ConnectionAbortedError()
        super().setup()
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        say("request")
        body = b'{"text":"ok"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    def get_request(self):
        sock, address = self.socket.accept()
        return context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address
    def handle_error(self, request, address):
        pass
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server = Server(("127.0.0.1", 0), Handler)
say(str(server.server_address[1]))
server.serve_forever()
)";

    // Declared before the other members and so destroyed after them.
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    FILE* events_ = nullptr;
    std::thread reader_;
    mutable std::mutex mutex_;
    Counts counts_;
};

}  // namespace murmurly::testing
