/*
 * Turns one recording into a multipart POST, sends it through the HTTP session and reduces the
 * reply to a trimmed transcript or a typed failure. The configured base URL has to pass
 * transcriptionEndpoint() before the key is put into a request, and the resulting URL also decides
 * the upload limit. makeRequest() gathers key, settings, URL and body in that order, so the first
 * unmet condition is the one reported. transcribe() then sorts the reply by status code before it
 * looks at the JSON.
 */
#include "core/openai_transcription_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "core/text.h"
#include "core/utf8.h"
#include "core/segment_text.h"

namespace murmurly {
namespace {

constexpr std::chrono::seconds kIdleTimeout{60};
constexpr std::chrono::seconds kCeilingBase{180};
constexpr std::size_t kCeilingBytesPerSecond = 8000;
constexpr std::uint64_t kOpenAIUploadLimit = 25ull * 1024 * 1024;
constexpr std::uint64_t kOtherUploadLimit = 512ull * 1024 * 1024;
constexpr std::string_view kOpenAIHost = "api.openai.com";

// Folds ASCII letters alone, so the process locale has no say in how schemes, hosts and header
// names compare; other bytes pass through unchanged.
std::string lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Characters an authority (userinfo@host:port) may hold. Anything else (backslash, blanks,
// controls) lets URL parsers disagree about the host, so such an address is refused.
bool isAuthorityChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~%!$&'()*+,;=:@[]").find(c) != std::string_view::npos;
}

// Decides from the text alone, without a name lookup. IPv6 literals are expected in their
// brackets, as a URL writes them: "[::1]" passes, while a bare "::1" reaches the IPv4 parser and
// is refused.
bool isLoopbackHost(std::string_view host) {
    const std::string h = lowercase(host);
    if (h == "localhost" || h == "localhost.") return true;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
        in6_addr a6{};
        if (inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a6) != 1) return false;
        if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
        // ::ffff:127.x.y.z reaches the IPv4 loopback.
        return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
    }
    in_addr a4{};
    // inet_pton takes nothing but four decimal parts, so short forms such as "127.1" count as
    // another host.
    if (inet_pton(AF_INET, h.c_str(), &a4) != 1) return false;
    return (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace

std::string UnsafeEndpointError::description() const {
    switch (kind) {
        case Kind::noScheme:
            // A value that is no address at all (a key pasted into the wrong place) is not repeated.
            return "The transcription server address is not an https:// address (it has no scheme such as https://).";
        case Kind::notHTTPS: return "The transcription server address \"" + address + "\" is not an https:// address.";
        case Kind::malformed: return "The transcription server address is malformed.";
        case Kind::plainHTTPToAnotherHost:
            return "Refusing to send the API key over unencrypted http:// to \"" + address +
                   "\": use an https:// address (plain http:// is allowed only for localhost, 127.0.0.0/8 and ::1).";
    }
    return {};
}

std::string transcriptionEndpoint(const std::string& baseURL) {
    const size_t schemeEnd = baseURL.find("://");
    const std::string scheme = schemeEnd == std::string::npos ? std::string() : lowercase(baseURL.substr(0, schemeEnd));
    // An empty scheme stands for "no :// found" as well as for "://" at the very start; the nested
    // test tells them apart, because the first must not repeat the address and the second may.
    if (scheme != "https" && scheme != "http") {
        if (schemeEnd == std::string::npos)
            fail(UnsafeEndpointError{UnsafeEndpointError::Kind::noScheme});
        fail(UnsafeEndpointError{UnsafeEndpointError::Kind::notHTTPS, baseURL});
    }
    const size_t authorityBegin = schemeEnd + 3;
    const size_t authorityEnd = baseURL.find_first_of("/?#", authorityBegin);
    const std::string_view authority =
        std::string_view(baseURL).substr(authorityBegin, authorityEnd == std::string::npos
                                                             ? std::string::npos
                                                             : authorityEnd - authorityBegin);
    // Runs for https too, and before the host is cut out below, since that cutting relies on the
    // delimiters meaning the same to every reader of the URL.
    for (char c : authority)
        if (!isAuthorityChar(c))
            fail(UnsafeEndpointError{UnsafeEndpointError::Kind::malformed});
    if (scheme == "http") {
        std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos
                                                     ? 0
                                                     : authority.rfind('@') + 1);
        // A bracketed IPv6 host contains colons itself, so it is cut after its ']' and not at the
        // first ':'. "[::1]:8080" becomes "[::1]".
        if (!host.empty() && host.front() == '[') {
            host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
        } else {
            host = host.substr(0, host.find(':'));
        }
        if (!isLoopbackHost(host))
            fail(UnsafeEndpointError{UnsafeEndpointError::Kind::plainHTTPToAnotherHost, std::string(host)});
    }
    std::string url = baseURL;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + "/audio/transcriptions";
}

namespace {

// A file name as a quoted multipart parameter: the quote and line breaks are
// percent-encoded, as browsers do, so a name can never end the header early.
std::string quotedFilename(const std::string& name) {
    // A name like a"b.m4a comes out as a%22b.m4a. A percent sign already in the name is kept as it
    // is, so the result is not meant to be decoded back.
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

// Closes a descriptor on every way out.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        // A failed open leaves -1 here, which owns nothing to close.
        if (fd >= 0) ::close(fd);
    }
};

// Must be called right after the failing call, while errno still holds its reason. The exception
// is built before unwinding closes the descriptor, so that close cannot overwrite the code.
[[noreturn]] void failFile(const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), path.string());
}

// Where a redirecting reply points, made absolute against the request's URL when it is a
// path ("/v2/..."); empty when the reply names no place.
std::string redirectTarget(const HTTPResponse& response, const std::string& requestURL) {
    std::string location;
    // Header names are compared without regard to case; if several Location headers came, the last
    // one is kept.
    for (const auto& [name, value] : response.headers)
        if (lowercase(name) == "location") location = value;
    // A full URL, a "//host/path" reference and a path without a leading slash are returned as
    // received. Only "/v2/x" style paths get the scheme and authority of the request put in front.
    if (location.empty() || location.front() != '/' || location.starts_with("//")) return location;
    const size_t authorityEnd = requestURL.find_first_of("/?#", requestURL.find("://") + 3);
    return requestURL.substr(0, authorityEnd) + location;
}

}  // namespace

OpenAITranscriptionClient::OpenAITranscriptionClient(AppConfig config, std::shared_ptr<HTTPSession> session)
    : config_(std::move(config)), session_(std::move(session)) {}

std::chrono::milliseconds OpenAITranscriptionClient::transferCeiling(std::size_t bodyBytes) {
    // The division drops the remainder: 7,999 bytes add nothing to the 180 seconds, while
    // 8,000,000 bytes add 1,000 and make 1,180 seconds.
    return kCeilingBase + std::chrono::seconds(bodyBytes / kCeilingBytesPerSecond);
}

std::uint64_t OpenAITranscriptionClient::uploadLimit(const std::string& endpoint) {
    const size_t schemeEnd = endpoint.find("://");
    const size_t begin = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    // Reduces the URL to its bare host by dropping user info and then the port. An IPv6 literal is
    // cut at its first colon as well, which does no harm because what is left cannot equal the
    // OpenAI name.
    std::string host = lowercase(endpoint.substr(begin, endpoint.find_first_of("/?#", begin) - begin));
    if (const size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    if (const size_t colon = host.find(':'); colon != std::string::npos) host.erase(colon);
    // A trailing dot names the same host in DNS, so "api.openai.com." gets the OpenAI limit too.
    return host == kOpenAIHost || host == std::string(kOpenAIHost) + "." ? kOpenAIUploadLimit : kOtherUploadLimit;
}

void OpenAITranscriptionClient::prepareConnection() noexcept {
    try {
        if (!config_.hasAPIKey()) return;
        // An unacceptable endpoint throws here and is swallowed below; the same check in
        // makeRequest() reports it when a recording is really sent.
        session_->prepareConnection(transcriptionEndpoint(config_.baseURL));
    } catch (...) {
        // A connection made early only saves time; without one the request connects itself.
    }
}

HTTPRequest OpenAITranscriptionClient::makeRequest(const std::filesystem::path& audioURL,
                                                   std::string_view textBefore) const {
    const std::string apiKey = config_.apiKey();
    if (apiKey.empty()) fail(OpenAITranscriptionError{OpenAITranscriptionError::Kind::invalidAPIKey});
    // Works on its own copy: validate() sees the prompt as configured, and only afterwards is the
    // preceding transcript joined to it for this one request.
    TranscriptionSettings settings = config_.transcriptionSettings();
    validate(settings);
    settings.prompt = segmentPrompt(settings.prompt, textBefore);

    HTTPRequest request;
    request.url = transcriptionEndpoint(config_.baseURL);
    request.idleTimeout = kIdleTimeout;
    request.method = "POST";
    const std::string boundary = "Boundary-" + makeUUID();
    request.headers = {{"Authorization", "Bearer " + apiKey},
                       {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    makeMultipartBody(request, audioURL, boundary, settings, uploadLimit(request.url));
    // Has to come after the body is set up, because the ceiling grows with the size of the
    // request.
    request.totalTimeout = transferCeiling(static_cast<std::size_t>(request.bodySize()));
    return request;
}

void OpenAITranscriptionClient::makeMultipartBody(HTTPRequest& request, const std::filesystem::path& audioURL,
                                                  const std::string& boundary,
                                                  const TranscriptionSettings& settings, std::uint64_t limit) const {
    FileDescriptor file{::open(audioURL.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) failFile(audioURL);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) failFile(audioURL);
    // Opening a directory for reading succeeds on Linux, so it is turned away here; errno is set
    // by hand because no call has failed.
    if (S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        failFile(audioURL);
    }
    const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    // The limit applies to the recording alone, without the multipart text around it. A file of
    // exactly 26,214,400 bytes still goes to OpenAI, one byte more does not.
    if (size > limit)
        fail(OpenAITranscriptionError{OpenAITranscriptionError::Kind::recordingTooLarge, 0, {}, size, limit});

    const std::string delimiter = "--" + boundary + "\r\n";
    std::string head;
    head += delimiter;
    head += "Content-Disposition: form-data; name=\"model\"\r\n\r\n";
    head += settings.model + "\r\n";
    // The automatic choice is expressed by leaving the field out, so that the setting's own marker
    // value is never sent as a language.
    if (settings.language != transcription_setting::automaticLanguage) {
        head += delimiter;
        head += "Content-Disposition: form-data; name=\"language\"\r\n\r\n";
        head += settings.language + "\r\n";
    }
    if (!settings.prompt.empty()) {
        head += delimiter;
        head += "Content-Disposition: form-data; name=\"prompt\"\r\n\r\n";
        head += settings.prompt + "\r\n";
    }
    head += delimiter;
    head += "Content-Disposition: form-data; name=\"response_format\"\r\n\r\n";
    head += "json\r\n";
    head += delimiter;
    head += "Content-Disposition: form-data; name=\"temperature\"\r\n\r\n";
    head += "0\r\n";
    head += delimiter;
    head += "Content-Disposition: form-data; name=\"file\"; filename=\"" +
            quotedFilename(audioURL.filename().string()) + "\"\r\n";
    head += "Content-Type: audio/m4a\r\n\r\n";
    // The leading line break ends the file's part, and the two dashes after the boundary close the
    // whole form; without them the server could not tell where the audio stops.
    const std::string tail = "\r\n--" + boundary + "--\r\n";

    // The file's bytes are read from disk while they are sent, never whole into memory.
    request.body = std::move(head);
    // The request keeps the path and the measured size, while the descriptor above closes on
    // return. The file therefore has to stay in place and unchanged until the upload is over.
    request.bodyFile = audioURL;
    request.bodyFileSize = size;
    request.bodyTail = tail;
}

asio::awaitable<std::string> OpenAITranscriptionClient::transcribe(std::filesystem::path audioURL,
                                                                   std::string textBefore) {
    HTTPRequest request = makeRequest(audioURL, textBefore);
    // Copied before the request is moved away, because a relative redirect is resolved against it
    // later.
    const std::string url = request.url;
    auto [body, response] = co_await session_->data(std::move(request));

    if (response.statusCode <= 0) fail(OpenAITranscriptionError{OpenAITranscriptionError::Kind::invalidResponse});
    if (response.statusCode >= 300 && response.statusCode <= 399) {
        // A 3xx reply without a Location falls through to the next check and is reported as
        // httpError.
        if (const std::string target = redirectTarget(response, url); !target.empty())
            fail(OpenAITranscriptionError{OpenAITranscriptionError::Kind::redirected, response.statusCode, target});
    }
    if (response.statusCode < 200 || response.statusCode > 299) {
        // The body ends up in a message for people, so bytes that are not valid UTF-8 are replaced
        // by a fixed text.
        fail(OpenAITranscriptionError{OpenAITranscriptionError::Kind::httpError, response.statusCode,
                                      isValidUTF8(body) ? body : std::string("Unknown server error")});
    }

    // With exceptions off, broken JSON yields a discarded value, which is not an object and so
    // ends as decodingFailed like any other unexpected shape.
    const auto reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!reply.is_object()) fail(OpenAITranscriptionError{OpenAITranscriptionError::Kind::decodingFailed});
    const auto text = reply.find("text");
    if (text == reply.end() || !text->is_string())
        fail(OpenAITranscriptionError{OpenAITranscriptionError::Kind::decodingFailed});

    std::string transcript = trimmed(text->get_ref<const std::string&>());
    if (transcript.empty()) fail(OpenAITranscriptionError{OpenAITranscriptionError::Kind::emptyTranscript});
    co_return transcript;
}

}  // namespace murmurly
