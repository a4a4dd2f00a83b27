/*
 * Trims, lower-cases and generates strings byte by byte, without consulting the locale. Trimming
 * works on UTF-8 in place: one helper recognises a whitespace character from its first byte, and
 * the backward pass first finds that byte by skipping continuation bytes.
 */
#include "core/text.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

namespace murmurly {
namespace {

// Length in bytes of a whitespace or newline code point starting at s[i], or 0.
size_t whitespaceAt(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // Reads 0 past the end, so a sequence cut short at the end of the text matches none of the
    // patterns below.
    auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;            // NEL, NBSP
    if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;             // U+1680
    if (c == 0xE2 && byte(1) == 0x80) {
        const auto d = byte(2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;             // U+205F
    if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;             // U+3000
    return 0;
}

// UTF-8 continuation bytes have the form 10xxxxxx.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string trimmed(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t n = whitespaceAt(text, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        size_t start = end - 1;
        while (start > begin && isContinuation(static_cast<unsigned char>(text[start]))) --start;
        const size_t n = whitespaceAt(text, start);
        // The whitespace must reach exactly to end. For "a" followed by C2 A0 80, start is 1 and n
        // is 2, but end is 4, so the stray 80 stops the trimming.
        if (n == 0 || start + n != end) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string makeUUID() {
    // One engine per thread, seeded on that thread's first call, so concurrent callers need no
    // lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::array<uint8_t, 16> b{};
    for (size_t i = 0; i < b.size(); i += 8) {
        // Two 64-bit draws fill the 16 bytes, lowest byte first.
        const uint64_t r = engine();
        for (size_t k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    // The top four bits become the version and the rest stay random: 0xAB turns into 0x4B.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 36 characters and the terminating null.
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                  b[13], b[14], b[15]);
    return out;
}

std::string asciiLowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace murmurly
