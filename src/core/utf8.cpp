/*
 * Converts between UTF-8 bytes and code points. The whole-string decoder and the validity check
 * both loop over one strict decoding step, so they agree on what is malformed. Encoding checks
 * nothing and writes whatever value it is given.
 */
#include "core/utf8.h"

namespace murmurly {

std::optional<char32_t> nextCodePoint(std::string_view s, size_t& i) {
    // Read without a bounds check: the caller keeps i below s.size().
    const auto b0 = static_cast<unsigned char>(s[i]);
    // 0 marks a byte that cannot start a sequence: a continuation byte, or 0xF8 and above.
    const size_t length = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || i + length > s.size()) {
        ++i;
        return std::nullopt;
    }
    char32_t c = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Skips only the lead byte, so the byte that broke the sequence is tried as a start:
            // in C3 41 the 'A' survives.
            ++i;
            return std::nullopt;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Indexed by length. C0 AF decodes to 0x2F, below the 0x80 of two-byte forms, so it is refused
    // as overlong.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        ++i;
        return std::nullopt;
    }
    i += length;
    return c;
}

std::u32string decodeUTF8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) out += nextCodePoint(s, i).value_or(U'\uFFFD');
    return out;
}

void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

std::string encodeUTF8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char32_t c : s) appendUTF8(out, c);
    return out;
}

bool isValidUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();)
        if (!nextCodePoint(s, i)) return false;
    return true;
}

}  // namespace murmurly
