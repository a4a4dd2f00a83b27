/*
 * Computes SHA-256 and SHA-1 over data given in pieces, and digests of whole files, plain or in
 * Git's blob form. update() passes bytes through feedBlocks(), which cuts them into 64-byte blocks
 * for the digest's own block(); hash state, partial block and byte count live in the digest
 * object. hexDigest() sends the padding through the same update(), so it alters the state: call it
 * once, after the last update().
 */
#include "linux/http/content_digest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

namespace murmurly {
namespace {

// In both rotations n must be 1 to 31, as a shift by 32 is undefined.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t kSha256Rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Reading byte by byte makes the result independent of the host's byte order and of p's alignment.
uint32_t bigEndian(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Hands 64-byte blocks of the bytes to block(), through the partial block kept in buffer;
// whole blocks of the input go straight from it.
template <typename BlockFunction>
void feedBlocks(std::array<uint8_t, 64>& buffer, std::size_t& used, const uint8_t* p, std::size_t size,
                BlockFunction block) {
    while (size > 0) {
        // With an empty buffer, 150 bytes give two direct blocks and leave 22 in buffer. A
        // following 50 bytes first add 42 to fill that block, then leave 8.
        if (used == 0 && size >= 64) {
            block(p);
            p += 64;
            size -= 64;
            continue;
        }
        const std::size_t take = std::min(size, 64 - used);
        std::copy(p, p + take, buffer.begin() + static_cast<std::ptrdiff_t>(used));
        used += take;
        p += take;
        size -= take;
        if (used == 64) {
            block(buffer.data());
            // used thus stays between 0 and 63 across calls, so take is at least 1 and the loop
            // ends.
            used = 0;
        }
    }
}

std::string hex(const uint32_t* words, std::size_t count) {
    std::string out;
    // Eight digits and the terminating NUL. Leading zeros are kept, so 0x1f becomes "0000001f" and
    // the digest's length is fixed.
    char part[9];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(part, sizeof part, "%08x", words[i]);
        out += part;
    }
    return out;
}

// Appends the padding and the bit length, as both digests do.
template <class Digest>
void finish(Digest& digest, uint64_t length) {
    // Taken from the by-value length before any padding, because the update() calls below go on
    // raising the digest's own count.
    const uint64_t bits = length * 8;
    const uint8_t one = 0x80;
    digest.update(&one, 1);
    const uint8_t zero = 0;
    // The 1 counts the 0x80 byte. A 3-byte message gets 52 zeros to reach 56, and the 8 length
    // bytes fill the block; a 60-byte one gets 59 zeros and ends at 128.
    while ((length + 1) % 64 != 56) {
        digest.update(&zero, 1);
        ++length;
    }
    uint8_t tail[8];
    // Most significant byte first. These 8 bytes complete the last block, so nothing is left
    // waiting in the buffer.
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    digest.update(tail, 8);
}

template <class Digest>
void feedFile(Digest& digest, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), file.string());
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last, short read sets the stream's fail state yet still delivers bytes, so gcount()
        // decides here and the loop condition is tested afterwards.
        if (in.gcount() > 0) digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end sets eof and fail but not bad. Without this check a read error midway would
    // yield the digest of a truncated file.
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), file.string());
}

}  // namespace

Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::block(const uint8_t* p) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = bigEndian(p + 4 * i);
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        // The sums here and in the rounds rely on uint32_t wrapping modulo 2^32.
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256Rounds[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Each variable takes its neighbour's old value, so the moves must run from h back to a.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the old state, not replacing it, chains this block to those before it.
    h_[0] += a; h_[1] += b; h_[2] += c; h_[3] += d; h_[4] += e; h_[5] += f; h_[6] += g; h_[7] += h;
}

void Sha256::update(const void* data, std::size_t size) {
    length_ += size;
    feedBlocks(buffer_, used_, static_cast<const uint8_t*>(data), size, [this](const uint8_t* p) { block(p); });
}

std::string Sha256::hexDigest() {
    finish(*this, length_);
    return hex(h_.data(), h_.size());
}

Sha1::Sha1() : h_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0} {}

void Sha1::block(const uint8_t* p) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = bigEndian(p + 4 * i);
    // w[i - 16] is the oldest word needed, which is why the expansion starts at 16.
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        // Computed before the moves below, since it needs the old a and e as well as f.
        const uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    h_[0] += a; h_[1] += b; h_[2] += c; h_[3] += d; h_[4] += e;
}

void Sha1::update(const void* data, std::size_t size) {
    length_ += size;
    feedBlocks(buffer_, used_, static_cast<const uint8_t*>(data), size, [this](const uint8_t* p) { block(p); });
}

std::string Sha1::hexDigest() {
    finish(*this, length_);
    return hex(h_.data(), h_.size());
}

std::string fileSha256(const std::filesystem::path& file) {
    Sha256 digest;
    feedFile(digest, file);
    return digest.hexDigest();
}

std::string fileGitBlobSha1(const std::filesystem::path& file) {
    std::error_code error;
    // The size is hashed ahead of the contents, so the file must not change between this call and
    // the end of feedFile().
    const auto size = std::filesystem::file_size(file, error);
    if (error) throw std::system_error(error, file.string());
    Sha1 digest;
    // For a 12-byte file, "blob 12" and its NUL put 8 bytes in front of the contents, giving the
    // id Git assigns to a blob with those bytes.
    const std::string header = "blob " + std::to_string(size);
    digest.update(header.data(), header.size() + 1);  // with its terminating NUL
    feedFile(digest, file);
    return digest.hexDigest();
}

}  // namespace murmurly
