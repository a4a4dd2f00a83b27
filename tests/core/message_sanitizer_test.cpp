#include "core/message_sanitizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murmurly::testing {
namespace {

std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Code points of valid UTF-8, or -1 when it is not valid.
long codePoints(const std::string& s) {
    long n = 0;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + length > s.size()) return -1;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
        i += length;
        ++n;
    }
    return n;
}

const std::string kKey = "sk-user-Zq81mN0pLw3xYv6tRb2s";
const std::string kHidden = "[API key hidden]";
const std::string kLongKeyShape = "sk-proj-AbCdEf0123456789_xyz-QRS";
const std::string kLegacyKeyShape = "sk-" + repeat("aB3", 16);
const std::string E = "\u2026";  // the ellipsis

TEST(SanitizedMessage, showsOutsideTextSafely) {
    struct Case {
        const char* name;
        std::string text;
        std::string apiKey;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain text stays", "Transcription error: Could not connect", kKey, "Transcription error: Could not connect"},
        {"line breaks and tabs become one space", "line\r\nbreaks\t\tand\n\ntabs\n", "", "line breaks and tabs"},
        {"other controls go", std::string("a\x01" "b\x7f" "c\x1b[31mred\xc2\x9b", 15), "", "abc[31mred"},
        {"bidirectional overrides go", "invoice\u202Efdp.exe \u2066x\u2069", "", "invoicefdp.exe x"},
        {"broken UTF-8 becomes U+FFFD", "bad \xff" " byte, overlong \xC0\xAF, surrogate \xED\xA0\x80, cut \xE2\x82",
         "", "bad \uFFFD byte, overlong \uFFFD\uFFFD, surrogate \uFFFD\uFFFD\uFFFD, cut \uFFFD\uFFFD"},
        {"the configured key, wherever it shows", "{\"key\":\"" + kKey + "\"} again " + kKey, kKey,
         "{\"key\":\"" + kHidden + "\"} again " + kHidden},
        {"a key of another shape is hidden literally", "echo: my-own-secret-value!", "my-own-secret-value",
         "echo: " + kHidden + "!"},
        {"project and legacy key shapes", "Incorrect API key provided: " + kLongKeyShape + ". Old: " + kLegacyKeyShape,
         "", "Incorrect API key provided: " + kHidden + ". Old: " + kHidden},
        {"masked keys and ordinary words stay", "key sk-proj-****abcd, task-list, desk-lamp-cord-extension-wire, sk-short",
         "", "key sk-proj-****abcd, task-list, desk-lamp-cord-extension-wire, sk-short"},
        {"a bearer token", "Authorization: Bearer abcDEF123456.xyz/+_~-== sent", "",
         "Authorization: Bearer " + kHidden + " sent"},
        {"a bearer token across a line break", "authorization: bearer\n\tzzTOKENzz123", "",
         "authorization: bearer " + kHidden},
        {"the word bearer alone stays", "use Bearer auth; Bearer: none", "", "use Bearer auth; Bearer: none"},
        {"a key too short to look for is not looked for", "the cat sat", "cat", "the cat sat"},
        {"500 characters stay whole", repeat("x", 500), "", repeat("x", 500)},
        {"501 are cut with an ellipsis", repeat("x", 501), "", repeat("x", 499) + E},
        {"a 900 kB body", repeat("0123456789", 90'000), "", repeat("0123456789", 49) + "012345678" + E},
        {"cut between two-byte characters", repeat("é", 600), "", repeat("é", 499) + E},
        {"a combining mark stays with its letter", repeat("e\u0301", 300), "", repeat("e\u0301", 249) + E},
        {"an emoji sequence is not cut open", repeat("x", 497) + "👨\u200D👩\u200D👧 tail", "", repeat("x", 497) + E},
        {"a flag keeps both halves", "ab" + repeat("🇩🇪", 300), "", "ab" + repeat("🇩🇪", 248) + E},
        {"no space before the ellipsis", repeat("x", 498) + " yz", "", repeat("x", 498) + E},
        {"a key at the cut is hidden before cutting", repeat("x", 490) + " " + kKey, kKey,
         repeat("x", 490) + " " + kHidden.substr(0, 8) + E},
        {"controls removed before the cut cannot bring a key forward",
         std::string(10'000, '\0') + "leaked " + kLongKeyShape, "", "leaked " + kHidden},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = sanitizedMessage(c.text, c.apiKey);
        EXPECT_EQ(out, c.expected);
        EXPECT_GE(codePoints(out), 0) << "not valid UTF-8";
        EXPECT_LE(codePoints(out), 500);
    }
}

// A server may echo the key transformed; each form still reads as the key and is hidden,
// separators and escapes inside it included.
TEST(SanitizedMessage, hidesTheKeyAsAServerMayEchoIt) {
    const std::string key = "sk-user-Zq81mN0pLw3xYv6tRb2s";
    struct Case {
        const char* name;
        std::string echoed;
    };
    const std::vector<Case> cases = {
        {"upper-cased", "SK-USER-ZQ81MN0PLW3XYV6TRB2S"},
        {"lower-cased", "sk-user-zq81mn0plw3xyv6trb2s"},
        {"JSON-escaped dashes", "sk\\u002duser\\u002DZq81mN0pLw3xYv6tRb2s"},
        {"every character JSON-escaped", "\\u0073\\u006b\\u002d\\u0075ser-Zq81mN0pLw3xYv6tRb2s"},
        {"percent-encoded", "sk%2Duser%2dZq81mN0pLw3xYv6tRb2s"},
        {"split by a line break", "sk-user-Zq81mN0p\nLw3xYv6tRb2s"},
        {"split by a CRLF and an indent", "sk-user-Zq81mN0p\r\n    Lw3xYv6tRb2s"},
        {"split by an escaped line break", "sk-user-Zq81mN0p\\nLw3xYv6tRb2s"},
        {"interleaved with spaces", "s k - u s e r - Z q 8 1 m N 0 p L w 3 x Y v 6 t R b 2 s"},
        {"interleaved with zero-width spaces", "s\u200Bk\u200B-user-Zq81\u200BmN0pLw3x\u2060Yv6tRb2s"},
        {"escaped zero-width spaces", "sk-user\\u200b-Zq81mN0pLw3xYv6tRb2s"},
        {"upper-cased and spaced out over lines", "SK-USER-ZQ81 MN0P\nLW3X \u00A0YV6T\uFEFFRB2S"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitizedMessage("{\"error\":\"bad key " + c.echoed + "\"}", key),
                  "{\"error\":\"bad key " + kHidden + "\"}");
    }
    // Text around the key stays as it was, and a near miss is no key.
    EXPECT_EQ(sanitizedMessage("a b my own secret value c", "my-own-secret-value"), "a b my own secret value c");
    EXPECT_EQ(sanitizedMessage("Quota 100% used", "100% used"), "Quota " + kHidden);
    EXPECT_EQ(sanitizedMessage("key: my secret value.", "mysecretvalue"), "key: " + kHidden + ".");
}

TEST(SanitizedMessage, honoursSmallLimits) {
    EXPECT_EQ(sanitizedMessage("abcdef", "", 4), "abc" + E);
    EXPECT_EQ(sanitizedMessage("abcdef", "", 1), E);
    EXPECT_EQ(sanitizedMessage("abcdef", "", 0), "");
    EXPECT_EQ(sanitizedMessage("abc", "", 3), "abc");
}

}  // namespace
}  // namespace murmurly::testing
