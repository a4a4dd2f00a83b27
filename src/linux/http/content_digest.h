#pragma once
// The two checksums the model hub names its files by: SHA-256 of the content (large files)
// and the git blob SHA-1 ("blob <size>\0" then the content) of the others.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace murmurly {

class Sha256 {
public:
    Sha256();
    void update(const void* data, std::size_t size);
    // Lower-case hexadecimal; the object is spent afterwards.
    std::string hexDigest();

private:
    void block(const uint8_t* p);
    std::array<uint32_t, 8> h_;
    std::array<uint8_t, 64> buffer_{};
    std::size_t used_ = 0;
    uint64_t length_ = 0;
};

class Sha1 {
public:
    Sha1();
    void update(const void* data, std::size_t size);
    std::string hexDigest();

private:
    void block(const uint8_t* p);
    std::array<uint32_t, 5> h_;
    std::array<uint8_t, 64> buffer_{};
    std::size_t used_ = 0;
    uint64_t length_ = 0;
};

// The file's SHA-256, or its git blob SHA-1; throws std::system_error when it cannot be read.
std::string fileSha256(const std::filesystem::path& file);
std::string fileGitBlobSha1(const std::filesystem::path& file);

}  // namespace murmurly
