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

#include "core/http_session.h"

namespace murmurly {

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

    // Aborts the transfers in flight (each ends with an HTTPTransferError) and waits for
    // them to end; transfers asked for later never start. For quitting.
    void cancel();

    asio::awaitable<std::pair<std::string, HTTPResponse>> data(HTTPRequest request) override;
    // Also keeps that connection ready while no request to url came, up to 15 minutes:
    // before libcurl would drop it as idle (after 118 s) or a prepared transfer stops waiting,
    // a fresh one is made, so the request after a long hold still finds one open.
    void prepareConnection(const std::string& url) override;

    // For tests: libcurl's limit on a kept connection's idle time (CURLOPT_MAXAGE_CONN,
    // 118 s), and with it how long a connection is counted on before it is renewed. Call
    // before the first transfer.
    void setConnectionMaxAgeForTesting(std::chrono::seconds maxAge);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
