#pragma once
// HTTP requests as the transcription client sends them, and the session that carries them.
#include <asio/awaitable.hpp>
#include <chrono>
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
};

}  // namespace murmurly
