#pragma once
// Makes outside text (a server's error body, a platform error) fit to show to the user in
// an error state or a notification.
#include <cstddef>
#include <string>
#include <string_view>

namespace murmurly {

// The longest message shown, in characters (code points), the ellipsis included.
inline constexpr size_t kMessageCharacterLimit = 500;
// What stands in for an API key or anything shaped like one.
inline constexpr std::string_view kHiddenKeyPlaceholder = "[API key hidden]";
// What stands in for the credentials an address carries (user and password, a token in
// its query).
inline constexpr std::string_view kHiddenCredentialsPlaceholder = "[credentials hidden]";

// The text as valid UTF-8 (a broken sequence becomes U+FFFD), with control characters
// removed (a line break or tab becomes one space; bidirectional overrides go too), with
// apiKey and anything shaped like a key ("sk-" and a long run of key characters, the token
// after "Bearer ") replaced by kHiddenKeyPlaceholder (apiKey also where it is echoed in
// look-alike or full-width letters, escaped, spaced out, reversed, as base64 or as
// hexadecimal), an address's credentials replaced by kHiddenCredentialsPlaceholder, and
// cut to at most limit characters:
// a longer text keeps its start and ends in "…", cut between two user-perceived
// characters rather than before a combining mark or inside an emoji sequence.
std::string sanitizedMessage(std::string_view text, std::string_view apiKey,
                             size_t limit = kMessageCharacterLimit);

// The text with the same secrets hidden and nothing else changed (no control character
// removed, no cut): for a transcript, which is outside text too.
std::string withSecretsHidden(std::string_view text, std::string_view apiKey);

}  // namespace murmurly
