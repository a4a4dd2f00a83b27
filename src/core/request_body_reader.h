#pragma once
// Reads a request's body in pieces as a transport sends it: the leading bytes, the file's
// bytes straight from disk, the trailing bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/http_session.h"

namespace murmurly {

class RequestBodyReader {
public:
    // Keeps a reference to request, which must outlive the reader.
    explicit RequestBodyReader(const HTTPRequest& request);
    ~RequestBodyReader();
    RequestBodyReader(const RequestBodyReader&) = delete;
    RequestBodyReader& operator=(const RequestBodyReader&) = delete;

    std::uint64_t size() const { return size_; }
    // Up to n bytes from the current position into buffer; 0 at the end. -1 when the file
    // cannot be read or holds fewer bytes than the request says (it changed meanwhile).
    long long read(char* buffer, std::size_t n);
    // Moves to offset (at most size()); false when it cannot.
    bool seek(std::uint64_t offset);

private:
    const HTTPRequest& request_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    int fd_ = -1;
};

// The whole body as one string (for small bodies and for tests; never for a recording).
std::string wholeBody(const HTTPRequest& request);

}  // namespace murmurly
