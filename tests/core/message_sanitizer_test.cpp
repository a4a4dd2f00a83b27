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
        {"an address's user and password", "redirected to https://user:s3cr%40t@proxy.example:8443/v1 now", "",
         "redirected to https://[credentials hidden]@proxy.example:8443/v1 now"},
        {"a key pasted as the address's user", "https://" + kLegacyKeyShape + "@api.example/v1", "",
         "https://" + kHidden + "@api.example/v1"},
        {"secret query parameters", "Location: https://x.example/a?api_key=abc123&lang=en&access_token=t0k#f", "",
         "Location: https://x.example/a?api_key=[credentials hidden]&lang=en&access_token=[credentials hidden]#f"},
        {"an address without credentials stays",
         "see https://docs.example/errors?code=429&page=2&author=ann or me@example.org", "",
         "see https://docs.example/errors?code=429&page=2&author=ann or me@example.org"},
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
        // Disguised: what a reader still takes for the key, and the key encoded.
        {"full-width letters", "\uFF53\uFF4B\uFF0D\uFF55\uFF53\uFF45\uFF52\uFF0D\uFF3A\uFF51\uFF18\uFF11\uFF4D\uFF2E\uFF10\uFF50\uFF2C\uFF57\uFF13\uFF58\uFF39\uFF56\uFF16\uFF54\uFF32\uFF42\uFF12\uFF53"},
        {"full-width, every other character", "s\uFF4B-\uFF55s\uFF45r\uFF0DZ\uFF518\uFF11m\uFF2E0\uFF50L\uFF573\uFF58Y\uFF566\uFF54R\uFF422\uFF53"},
        {"Cyrillic look-alikes", "\u0455\u043A-u\u0455\u0435r-Z\u051B81mN0\u0440L\u051D3\u0445Yv6tRb2\u0455"},
        {"Greek look-alikes", "sk-user-\u0396q81m\u039D0pLw3x\u03A5\u03BD6\u03C4Rb2s"},
        {"mathematical bold", "\U0001D42C\U0001D424-\U0001D42E\U0001D42C\U0001D41E\U0001D42B-\U0001D419\U0001D42A\U0001D7D6\U0001D7CF\U0001D426\U0001D40D\U0001D7CE\U0001D429\U0001D40B\U0001D430\U0001D7D1\U0001D431\U0001D418\U0001D42F\U0001D7D4\U0001D42D\U0001D411\U0001D41B\U0001D7D0\U0001D42C"},
        {"circled letters", "\u24E2\u24DA-\u24E4\u24E2\u24D4\u24E1-\u24CF\u24E081\u24DC\u24C30\u24DF\u24C1\u24E63\u24E7\u24CE\u24E56\u24E3\u24C7\u24D12\u24E2"},
        {"Unicode dashes", "sk\u2010user\u2212Zq81mN0pLw3xYv6tRb2s"},
        {"full-width and spaced out", "\uFF53 \uFF4B \uFF0D \uFF55 \uFF53 \uFF45 \uFF52 \uFF0D \uFF3A \uFF51 \uFF18 \uFF11 \uFF4D \uFF2E \uFF10 \uFF50 \uFF2C \uFF57 \uFF13 \uFF58 \uFF39 \uFF56 \uFF16 \uFF54 \uFF32 \uFF42 \uFF12 \uFF53"},
        {"reversed", "s2bRt6vYx3wLp0Nm18qZ-resu-ks"},
        {"reversed and upper-cased", "S2BRT6VYX3WLP0NM18QZ-RESU-KS"},
        {"rotated by 13 letters", "fx-hfre-Md81zA0cYj3kLi6gEo2f"},
        {"reversed in full-width letters", "\uFF53\uFF12\uFF42\uFF32\uFF54\uFF16\uFF56\uFF39\uFF58\uFF13\uFF57\uFF2C\uFF50\uFF10\uFF2E\uFF4D\uFF11\uFF18\uFF51\uFF3A\uFF0D\uFF52\uFF45\uFF53\uFF55\uFF0D\uFF4B\uFF53"},
        {"HTML decimal references", "&#115;&#107;&#45;&#117;&#115;&#101;&#114;&#45;&#90;&#113;&#56;&#49;&#109;&#78;&#48;&#112;&#76;&#119;&#51;&#120;&#89;&#118;&#54;&#116;&#82;&#98;&#50;&#115;"},
        {"HTML hexadecimal references", "&#x73;&#x6b;&#x2d;&#x75;&#x73;&#x65;&#x72;&#x2d;&#x5a;&#x71;&#x38;&#x31;&#x6d;&#x4e;&#x30;&#x70;&#x4c;&#x77;&#x33;&#x78;&#x59;&#x76;&#x36;&#x74;&#x52;&#x62;&#x32;&#x73;"},
        {"base64", "c2stdXNlci1acTgxbU4wcEx3M3hZdjZ0UmIycw=="},
        {"base64 of the header", "QmVhcmVyIHNrLXVzZXItWnE4MW1OMHBMdzN4WXY2dFJiMnM="},
        {"base64 of user:key", "dXNlcjpzay11c2VyLVpxODFtTjBwTHczeFl2NnRSYjJz"},
        {"base64 of a JSON object", "eyJrZXkiOiJzay11c2VyLVpxODFtTjBwTHczeFl2NnRSYjJzIn0="},
        {"base64url", "--9zay11c2VyLVpxODFtTjBwTHczeFl2NnRSYjJz"},
        {"base64 wrapped over lines", "c2stdXNlci1acTgx\nbU4wcEx3M3hZdjZ0UmIycw=="},
        {"base64 with JSON-escaped slashes", "\\/\\/9zay11c2VyLVpxODFtTjBwTHczeFl2NnRSYjJz"},
        {"hexadecimal", "736b2d757365722d5a7138316d4e30704c7733785976367452623273"},
        {"upper-case hexadecimal", "736B2D757365722D5A7138316D4E30704C7733785976367452623273"},
        {"hexadecimal pairs with colons", "73:6B:2D:75:73:65:72:2D:5A:71:38:31:6D:4E:30:70:4C:77:33:78:59:76:36:74:52:62:32:73"},
        {"hexadecimal pairs apart", "73 6b 2d 75 73 65 72 2d 5a 71 38 31 6d 4e 30 70 4c 77 33 78 59 76 36 74 52 62 32 73"},
        {"\\x escapes", "\\x73\\x6b\\x2d\\x75\\x73\\x65\\x72\\x2d\\x5a\\x71\\x38\\x31\\x6d\\x4e\\x30\\x70\\x4c\\x77\\x33\\x78\\x59\\x76\\x36\\x74\\x52\\x62\\x32\\x73"},
        {"0x bytes", "0x73, 0x6b, 0x2d, 0x75, 0x73, 0x65, 0x72, 0x2d, 0x5a, 0x71, 0x38, 0x31, 0x6d, 0x4e, 0x30, 0x70, 0x4c, 0x77, 0x33, 0x78, 0x59, 0x76, 0x36, 0x74, 0x52, 0x62, 0x32, 0x73"},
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
    // Another key's encodings, Cyrillic words, and a dump of other bytes are no key.
    for (const std::string text : {"c2stb3RoZXIta2V5LTEyMzQ1Njc4OTBhYmNkZWY=", "\u043A\u043E\u0448\u043A\u0430 sk",
                                   "73 6b 2d 6f 74 68 65 72 2d 6b 65 79 2d 31 32 33",
                                   "s2bRt6vYx3wLp0Nm18qZ-resu-kz"}) {
        EXPECT_EQ(sanitizedMessage(text, key), text);
    }
}

// A transcript keeps its every character but the secrets: line breaks, controls (its own
// policy deals with them) and its length stay.
TEST(WithSecretsHidden, hidesTheSecretsAndChangesNothingElse) {
    const std::string tail(600, 'x');
    EXPECT_EQ(withSecretsHidden("a\nb\x01 " + kKey + " https://u:p@h/ " + tail, kKey),
              "a\nb\x01 " + kHidden + " https://[credentials hidden]@h/ " + tail);
    EXPECT_EQ(withSecretsHidden("plain words", kKey), "plain words");
}

TEST(SanitizedMessage, honoursSmallLimits) {
    EXPECT_EQ(sanitizedMessage("abcdef", "", 4), "abc" + E);
    EXPECT_EQ(sanitizedMessage("abcdef", "", 1), E);
    EXPECT_EQ(sanitizedMessage("abcdef", "", 0), "");
    EXPECT_EQ(sanitizedMessage("abc", "", 3), "abc");
}

}  // namespace
}  // namespace murmurly::testing
