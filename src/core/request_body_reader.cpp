/*
 * Presents the three pieces of a request's body as one run of bytes. A single position says which
 * piece the next byte comes from, and one read may cross from piece to piece until the buffer is
 * full or the body ends. wholeBody drives the same reader until it has everything.
 */
#include "core/request_body_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace murmurly {

RequestBodyReader::RequestBodyReader(const HTTPRequest& request) : request_(request), size_(request.bodySize()) {}

RequestBodyReader::~RequestBodyReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool RequestBodyReader::seek(std::uint64_t offset) {
    // An offset equal to size_ is allowed: the next read then gives 0.
    if (offset > size_) return false;
    position_ = offset;
    return true;
}

long long RequestBodyReader::read(char* buffer, std::size_t n) {
    const std::uint64_t head = request_.body.size();
    const std::uint64_t file = request_.bodyFile.empty() ? 0 : request_.bodyFileSize;
    std::size_t done = 0;
    while (done < n && position_ < size_) {
        if (position_ < head) {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, head - position_));
            std::memcpy(buffer + done, request_.body.data() + position_, k);
            done += k;
            position_ += k;
        } else if (position_ < head + file) {
            // Opened when the first file byte is needed, then kept for later reads and seeks until
            // the destructor closes it.
            if (fd_ < 0) {
                fd_ = ::open(request_.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd_ < 0) return -1;
            }
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, head + file - position_));
            // pread takes its offset from position_, so seek need not touch the descriptor.
            const ssize_t got = ::pread(fd_, buffer + done, k, static_cast<off_t>(position_ - head));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return -1;  // unreadable, or shorter than it was
            done += static_cast<std::size_t>(got);
            position_ += static_cast<std::uint64_t>(got);
        } else {
            // With 10 leading bytes and 100 from the file, position 112 is byte 2 of the tail.
            const std::uint64_t at = position_ - head - file;
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, request_.bodyTail.size() - at));
            std::memcpy(buffer + done, request_.bodyTail.data() + at, k);
            done += k;
            position_ += k;
        }
    }
    return static_cast<long long>(done);
}

std::string wholeBody(const HTTPRequest& request) {
    RequestBodyReader reader(request);
    std::string out(static_cast<std::size_t>(reader.size()), '\0');
    std::size_t at = 0;
    while (at < out.size()) {
        const long long n = reader.read(out.data() + at, out.size() - at);
        // 0 counts as failure too, since at would no longer advance and the loop would not end. An
        // empty body never gets here.
        if (n <= 0)
            throw std::system_error(std::make_error_code(std::errc::io_error),
                                    "The request's file cannot be read: " + request.bodyFile.string());
        at += static_cast<std::size_t>(n);
    }
    return out;
}

}  // namespace murmurly
