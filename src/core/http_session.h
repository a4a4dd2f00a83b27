#pragma once
// HTTP requests as the transcription client sends them, and the session that carries them.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/failure.h"

namespace murmurly {

struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body: these bytes, then, when bodyFile is set, that file's first bodyFileSize bytes
    // (read while they are sent: a recording is never read whole into memory), then bodyTail.
    std::string body;
    std::filesystem::path bodyFile;
    std::uint64_t bodyFileSize = 0;
    std::string bodyTail;
    // No bytes moving for this long ends the transfer with an error.
    std::chrono::milliseconds idleTimeout{60000};
    // The whole exchange taking longer than this ends it with an error; zero: no limit.
    std::chrono::milliseconds totalTimeout{0};

    std::uint64_t bodySize() const {
        return body.size() + (bodyFile.empty() ? 0 : bodyFileSize) + bodyTail.size();
    }
};

struct HTTPResponse {
    int statusCode = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

class HTTPSession {
public:
    virtual ~HTTPSession() = default;
    // Resumes exactly once, on the caller's executor, with the body and the response,
    // or throws the transport's Failure<HTTPTransferError>.
    virtual asio::awaitable<std::pair<std::string, HTTPResponse>> data(HTTPRequest request) = 0;
    // A request to url will probably follow soon: the session may open a connection to it
    // now, sending nothing over it. Returns at once; a connection that cannot be made is
    // forgotten. By default it does nothing.
    virtual void prepareConnection(const std::string& url) { (void)url; }
};

// A transfer that did not complete, thrown as Failure<HTTPTransferError>. The description
// is the transfer's own message.
struct HTTPTransferError {
    // The transfer library's result code (CURLcode).
    int code = 0;
    std::string message;
    // The network failed on the way (no connection, a time-out, a connection cut short): the
    // same request may well go through a little later. False for what sending again cannot
    // mend (an untrusted certificate, a refused address, a reply too large).
    bool transient = false;

    std::string description() const { return message; }
};

}  // namespace murmurly
