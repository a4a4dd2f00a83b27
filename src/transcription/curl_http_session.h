#pragma once
// HTTP requests as the transcription client sends them, and the session that carries them.
#include <sys/socket.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace murmurly {

struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // No bytes moving for this long ends the transfer with an error.
    std::chrono::milliseconds idleTimeout{60000};
    // The whole exchange taking longer than this ends it with an error; zero: no limit.
    std::chrono::milliseconds totalTimeout{0};
};

struct HTTPResponse {
    int statusCode = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

class HTTPSession {
public:
    virtual ~HTTPSession() = default;
    // Resumes exactly once, on the caller's executor, with the body and the response,
    // or throws the transport's error (a std::exception whose what() is its description).
    virtual asio::awaitable<std::pair<std::string, HTTPResponse>> data(HTTPRequest request) = 0;
    // A request to url will probably follow soon: the session may open a connection to it
    // now, sending nothing over it. Returns at once; a connection that cannot be made is
    // forgotten. By default it does nothing.
    virtual void prepareConnection(const std::string& url) { (void)url; }
};

// A transfer that did not complete. what() is the transfer library's own message.
class HTTPTransferError : public std::runtime_error {
public:
    HTTPTransferError(int code, const std::string& message, bool transient = false)
        : std::runtime_error(message), code_(code), transient_(transient) {}
    // The transfer library's result code (CURLcode).
    int code() const noexcept { return code_; }
    // The network failed on the way (no connection, a time-out, a connection cut short): the
    // same request may well go through a little later. False for what sending again cannot
    // mend (an untrusted certificate, a refused address, a reply too large).
    bool transient() const noexcept { return transient_; }

private:
    int code_;
    bool transient_;
};

// True for an address of this computer's loopback: 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool isLoopbackAddress(const sockaddr* address, socklen_t length);

// The HTTPSession over libcurl. Transfers run on a small thread pool of its own; each
// caller resumes on its own executor. TLS peers are verified (against the system's CAs and
// those named by CURL_CA_BUNDLE or else SSL_CERT_FILE, and SSL_CERT_DIR), redirects are
// not followed.
// Proxies come from the usual environment variables for https:// only: a plain http://
// request always goes straight to its host, and only when the address connected to is a
// loopback address (decided on each address before its socket is opened, whatever the
// name): it carries the key in clear. Any other address fails the transfer before a byte
// is sent. Connections are kept open between
// transfers; prepareConnection() opens the TCP connection of the next one ahead of time
// (only where no proxy could be involved), and the next transfer to that address takes it.
// For https:// it also finishes the TLS handshake (the peer verified as for the request):
// the next POST to that URL goes out on that connection, with no handshake left to make.
class CurlHTTPSession : public HTTPSession {
public:
    // Reply bodies larger than this end the transfer with an HTTPTransferError.
    static constexpr std::size_t maxReplyBytes = 1024 * 1024;
    // So do reply headers larger than this, all header lines together.
    static constexpr std::size_t maxHeaderBytes = 64 * 1024;

    CurlHTTPSession();
    // Aborts transfers still running and waits for them to finish.
    ~CurlHTTPSession() override;
    CurlHTTPSession(const CurlHTTPSession&) = delete;
    CurlHTTPSession& operator=(const CurlHTTPSession&) = delete;

    // The process's one session.
    static std::shared_ptr<CurlHTTPSession> shared();

    // Aborts the transfers in flight (each ends with an HTTPTransferError) and waits for
    // them to end; transfers asked for later never start. For quitting.
    void cancel();

    asio::awaitable<std::pair<std::string, HTTPResponse>> data(HTTPRequest request) override;
    void prepareConnection(const std::string& url) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
