/*
 * Downloads a Whisper model from the hub into the shared cache and returns its snapshot folder.
 * ModelHubClient checks the names and hands over to a Download, which first asks for the facts of
 * each file (commit, etag, size), then fetches the missing blobs, links them into the snapshot and
 * writes the ref last. All requests go through one Transfer, which wraps a libcurl handle and
 * leaves redirects to its callers, so that each new URL is checked and its headers chosen afresh.
 * Partial files stay on disk under the blob's name plus .incomplete, and a later attempt resumes
 * from their length. Failures leave through fail with a ModelHubError whose kind tells the cause.
 */
#include "linux/http/model_hub.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/engine_choice.h"
#include "core/model_folder.h"
#include "core/text.h"
#include "linux/http/content_digest.h"

namespace murmurly {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowercase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}


// scheme://host[:port] of a URL, lower-cased, with the default port made explicit.
struct Origin {
    // originOf fills in all three, so comparing two origins is a plain comparison of text.
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

// Gives nothing when there is no "://", when an IPv6 bracket is left open or when the host is
// empty. An authority of HUB:8443 gives host hub and port 8443; without a port, https gives 443
// and any other scheme 80.
std::optional<Origin> originOf(const std::string& url) {
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return std::nullopt;
    Origin o;
    o.scheme = lowercase(url.substr(0, schemeEnd));
    const size_t begin = schemeEnd + 3;
    const size_t end = url.find_first_of("/?#", begin);
    std::string authority = url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // A user part before '@' is not the host. Cutting at the last '@' keeps such text from being
    // taken for the host when origins are compared.
    if (const size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    size_t colon = std::string::npos;
    // An IPv6 address has colons of its own, so a port is looked for only right after the ']'. The
    // brackets stay in the host.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        if (close + 1 < authority.size() && authority[close + 1] == ':') colon = close + 1;
    } else {
        colon = authority.rfind(':');
    }
    o.host = lowercase(colon == std::string::npos ? authority : authority.substr(0, colon));
    o.port = colon == std::string::npos ? "" : authority.substr(colon + 1);
    // Also covers a colon with nothing after it.
    if (o.port.empty()) o.port = o.scheme == "https" ? "443" : "80";
    if (o.host.empty()) return std::nullopt;
    return o;
}

bool isLoopbackName(const std::string& host) {
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// Models travel over https, or plain http to this computer only (a test's stand-in hub).
void requireSafeURL(const std::string& url) {
    // A URL that originOf cannot read is refused like one with the wrong scheme. This runs on the
    // endpoint and again before each request, so a redirect has to meet the same rule.
    const auto origin = originOf(url);
    if (!origin || (origin->scheme != "https" && !(origin->scheme == "http" && isLoopbackName(origin->host))))
        fail(ModelHubError{ModelHubError::Kind::refused,
                            "Refusing to fetch a model from \"" + url +
                                "\": the model hub must be an https:// address (set HF_ENDPOINT to one)."});
}

// A Location made absolute against the URL it answered.
std::string resolveLocation(const std::string& location, const std::string& base) {
    // The base has passed requireSafeURL at both callers, so it does contain "://" and the offsets
    // below are valid.
    if (location.find("://") != std::string::npos) return location;
    const size_t schemeEnd = base.find("://");
    // A location that starts with "//" names a host but no scheme; the base's scheme and its colon
    // are put in front.
    if (location.starts_with("//")) return base.substr(0, schemeEnd + 1) + location;
    const size_t authorityEnd = base.find_first_of("/?#", schemeEnd + 3);
    const std::string root = base.substr(0, authorityEnd);
    if (location.starts_with("/")) return root + location;
    const std::string path = authorityEnd == std::string::npos ? "/" : base.substr(authorityEnd);
    // A relative location replaces the last segment of the base path: /a/b/c with d gives /a/b/d.
    return root + path.substr(0, path.rfind('/') + 1) + location;
}

// The order matters: the weak mark W/ stands outside the quotes, so it has to go first. W/"abc"
// ends as abc, which can then serve as a blob's file name.
std::string unquotedEtag(std::string etag) {
    etag = trimmed(etag);
    if (etag.starts_with("W/")) etag = etag.substr(2);
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return etag;
}

// Capital letters are not accepted, so a digest counts only when written in lower case.
bool isHex(const std::string& s, size_t length) {
    return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string curlMessage(CURLcode code, const char* buffer) {
    // libcurl may leave the buffer empty; the general text for the code is used then.
    return buffer && *buffer ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

struct Response {
    // Stays 0 when no answer came at all.
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-cased names, the last value of each
    // The name must be given in lower case, as the map holds it. A header that is absent and one
    // that is empty both read as an empty string.
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One libcurl transfer, no redirects followed (we follow them, deciding what to send where).
class Transfer {
public:
    Transfer() : handle_(curl_easy_init()) {
        if (!handle_) fail(ModelHubError{ModelHubError::Kind::unreachable, "libcurl could not start a transfer."});
    }
    // libcurl does not take over the header list given to it, so it is freed here along with the
    // handle.
    ~Transfer() {
        if (headers_) curl_slist_free_all(headers_);
        curl_easy_cleanup(handle_);
    }
    // A copy would free the same handle and list twice.
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // sink receives the body of a 2xx reply with its status; it returns false to stop (the write failed).
    // tick is called as bytes arrive; false aborts.
    CURLcode perform(const std::string& url, bool headOnly, const std::vector<std::string>& requestHeaders,
                     std::function<bool(const char*, size_t, long)> sink, std::function<bool()> tick, long idleSeconds,
                     Response& response, std::string& error) {
        // The Transfer is used for many requests, so what the last one left behind is cleared
        // first. response_ points at the caller's object and is meant for the callbacks during
        // this call only.
        response = {};
        response_ = &response;
        sinkFailed_ = false;
        aborted_ = false;
        sink_ = std::move(sink);
        tick_ = std::move(tick);
        if (headers_) curl_slist_free_all(headers_);
        headers_ = nullptr;
        for (const auto& h : requestHeaders) headers_ = curl_slist_append(headers_, h.c_str());
        char errorBuffer[CURL_ERROR_SIZE] = {};
        CURL* h = handle_;
        // A reset clears the options but keeps open connections for the next request. Every option
        // must therefore be set again below, the callbacks included.
        curl_easy_reset(h);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // Keeps libcurl from using signals for its timeouts, which would disturb a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // CURL_CA_BUNDLE wins over SSL_CERT_FILE, and an empty variable counts as unset. With
        // neither, libcurl keeps its own default certificates.
        if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca && *ca) {
            curl_easy_setopt(h, CURLOPT_CAINFO, ca);
        } else if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
            curl_easy_setopt(h, CURLOPT_CAINFO, file);
        }
        curl_easy_setopt(h, CURLOPT_USERAGENT, "murmurly");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
        // With no body wanted, libcurl sends a HEAD request; otherwise this is a GET.
        curl_easy_setopt(h, CURLOPT_NOBODY, headOnly ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
        // No byte for idleSeconds ends the transfer (a stalled connection).
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idleSeconds);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        // Progress calls are off by default in libcurl; without this line onProgress would not run
        // and a download could not be stopped.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
        const CURLcode code = curl_easy_perform(h);
        // Read even after a failure, as the server may have answered before the transfer broke
        // off.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
        // The buffer lives only as long as this call, so its text is copied out here.
        error = code == CURLE_OK ? std::string() : curlMessage(code, errorBuffer);
        return code;
    }

    bool sinkFailed() const { return sinkFailed_; }
    bool aborted() const { return aborted_; }

private:
    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const std::string line(data, size * count);
        // A new status line starts a new set of headers, for instance after an interim 100 reply.
        // Clearing here leaves just the headers of the last reply.
        if (line.starts_with("HTTP/")) {
            t->response_->headers.clear();
        } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
            // Only the first colon separates name from value, so a Location that contains colons
            // stays whole.
            t->response_->headers[lowercase(trimmed(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
        }
        // libcurl treats any other count as an error and ends the transfer.
        return size * count;
    }
    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        long status = 0;
        // The perform call is still running here, so the status is asked of the handle rather than
        // read from the Response, which gets it afterwards.
        curl_easy_getinfo(t->handle_, CURLINFO_RESPONSE_CODE, &status);
        // Claiming the bytes as handled lets the transfer end normally while keeping an error page
        // out of the model file.
        if (status < 200 || status > 299 || !t->sink_) return size * count;  // an error page or a redirect
        if (!t->sink_(data, size * count, status)) {
            t->sinkFailed_ = true;
            // Taking fewer bytes than offered makes libcurl stop with a write error.
            return 0;
        }
        return size * count;
    }
    // libcurl calls this also while no bytes arrive, so a stop is noticed on a stalled connection
    // too. A result other than 0 aborts the transfer, and aborted_ lets the caller tell that from
    // a network error.
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* t = static_cast<Transfer*>(self);
        if (t->tick_ && !t->tick_()) {
            t->aborted_ = true;
            return 1;
        }
        return 0;
    }

    CURL* handle_;
    curl_slist* headers_ = nullptr;
    Response* response_ = nullptr;
    std::function<bool(const char*, size_t, long)> sink_;
    std::function<bool()> tick_;
    bool sinkFailed_ = false;
    bool aborted_ = false;
};

struct FileFacts {
    std::string name;
    bool present = false;  // false: an optional file the repository does not have
    // The same for all files of one download; run refuses a mix.
    std::string commit;
    std::string etag;
    // 0 also stands for a size the hub did not state; the size checks are then skipped.
    std::uint64_t size = 0;
};

long idleSeconds() {
    if (const char* t = std::getenv("HF_HUB_DOWNLOAD_TIMEOUT"); t && *t) {
        // Text that is no number reads as 0 and falls through to the default, as a negative value
        // does. 90 gives 90 seconds, 7200 is cut to 3600.
        const long v = std::strtol(t, nullptr, 10);
        if (v > 0) return std::min(v, 3600L);
    }
    return 60;
}

// One download of one revision, used once: run drives the steps, while total_, done_ and commit_
// gather state across the files. It holds references to the place and the progress callback, so
// both must outlive it.
class Download {
public:
    Download(const HubPlace& place, std::string repository, std::string revision, const DownloadProgressCallback& progress)
        : place_(place), repository_(std::move(repository)), revision_(std::move(revision)), progress_(progress),
          folder_(HubCache(place.cache).repositoryFolder(repository_)) {
        // An endpoint that cannot be parsed leaves endpointOrigin_ empty; run refuses it before
        // the first request.
        const auto endpoint = originOf(place_.endpoint);
        if (endpoint) endpointOrigin_ = *endpoint;
    }

    std::filesystem::path run() {
        requireSafeURL(place_.endpoint);
        std::vector<FileFacts> files;
        // The facts of all files are gathered before any bytes are fetched. This gives the
        // progress total and the space needed, and shows whether all files belong to one commit.
        for (const HubFile& file : whisperModelFiles()) {
            FileFacts facts = metadata(file);
            if (!facts.present) continue;
            // The first file sets the commit and the others must match it, or the snapshot would
            // mix two versions of the model.
            if (!commit_.empty() && facts.commit != commit_)
                fail(ModelHubError{ModelHubError::Kind::protocol,
                                    "The model " + repository_ + " changed on the hub while it was being fetched. Try again."});
            commit_ = facts.commit;
            files.push_back(std::move(facts));
        }
        std::uint64_t needed = 0;
        for (const FileFacts& f : files) {
            total_ += f.size;
            // A file of 1000 bytes with 300 already on disk adds 700. The min keeps the unsigned
            // subtraction from wrapping when the partial file is larger than the file should be.
            if (!blobComplete(f)) needed += f.size - std::min<std::uint64_t>(f.size, partialSize(f));
            else done_ += f.size;
        }
        // Must come before requireSpace, which asks about the blobs folder and needs it to exist.
        makeFolders();
        requireSpace(needed);
        for (const FileFacts& f : files) {
            // A blob that is already there is still linked, since this commit's snapshot may not
            // have it yet.
            if (!blobComplete(f)) fetch(f);
            link(f);
            // config.json comes first: another kind of model is refused before its weights come.
            if (f.name == "config.json") {
                if (const auto problem = modelConfigProblem(folder_ / "snapshots" / f.commit / f.name))
                    fail(ModelHubError{ModelHubError::Kind::notWhisper,
                                        "The model hub's " + repository_ + " is not a Whisper model: " + problem->message});
            }
        }
        // Written last, because completeSnapshot starts from the ref. A download that breaks off
        // earlier leaves the ref as it was, so a snapshot in use before stays the one that is
        // found.
        writeFile(folder_ / "refs" / revision_, commit_);
        return folder_ / "snapshots" / commit_;
    }

private:
    std::string resolveURL(const std::string& file) const {
        std::string base = place_.endpoint;
        while (!base.empty() && base.back() == '/') base.pop_back();
        return base + "/" + repository_ + "/resolve/" + revision_ + "/" + file;
    }

    // The Authorization header goes only to the endpoint's own origin, never to a host a
    // redirect names.
    std::vector<std::string> headersFor(const std::string& url) const {
        // Asks for the bytes as they are: sizes, resume offsets and checksums all refer to the
        // uncompressed file.
        std::vector<std::string> headers = {"Accept-Encoding: identity"};
        // Scheme, host and port must all match, so even the same host on another port gets no
        // token.
        if (!place_.token.empty() && originOf(url) == std::optional<Origin>(endpointOrigin_))
            headers.push_back("Authorization: Bearer " + place_.token);
        return headers;
    }

    [[noreturn]] void unreachable(const std::string& why) const {
        fail(ModelHubError{ModelHubError::Kind::unreachable,
                            "Could not reach the model hub at " + place_.endpoint + " (" + why +
                                "). Check the network connection and try again; or choose a folder that holds the "
                                "model (local_model)."});
    }

    // Learns a file's facts with HEAD requests, without fetching its content. Returns with present
    // false for an optional file that the hub lacks; other failures end the download.
    FileFacts metadata(const HubFile& file) {
        FileFacts facts;
        facts.name = file.name;
        std::string url = resolveURL(file.name);
        // Six requests at most, so five redirects can be followed; a sixth ends in the failure
        // below the loop.
        for (int hop = 0; hop < 6; ++hop) {
            requireSafeURL(url);
            Response response;
            std::string error;
            const CURLcode code = transfer_.perform(url, true, headersFor(url), {}, {}, 30, response, error);
            if (code != CURLE_OK) unreachable(error);
            // The linked etag, when sent, names the content of a large file, whereas the plain one
            // may describe the reply that redirects to it.
            const std::string etag = unquotedEtag(!response.header("x-linked-etag").empty() ? response.header("x-linked-etag")
                                                                                           : response.header("etag"));
            const std::string commit = response.header("x-repo-commit");
            // A redirect that lacks the etag or the commit is only a step on the way, so it is
            // followed. One that carries both is already the answer, and following it would lose
            // the hub's own headers.
            if (response.status >= 300 && response.status <= 399 && (etag.empty() || commit.empty())) {
                const std::string location = response.header("location");
                if (location.empty()) break;
                url = resolveLocation(location, url);
                continue;
            }
            if (response.status == 404) {
                if (!file.required) return facts;  // an optional file this repository lacks
                // config.json is the first file asked for, so a 404 on it is taken to mean that
                // the whole repository is absent, and the message says so.
                if (std::string(file.name) == "config.json")
                    fail(ModelHubError{ModelHubError::Kind::notFound,
                                        "The model hub has no model \"" + repository_ +
                                            "\" (404). Check the name (for example openai/whisper-base)."});
                fail(ModelHubError{ModelHubError::Kind::notFound,
                                    "The model " + repository_ + " has no " + file.name +
                                        " on the hub (404), which the local engine needs: it is not a Whisper model "
                                        "in the usual layout. Choose another model."});
            }
            if (response.status == 401 || response.status == 403)
                fail(ModelHubError{ModelHubError::Kind::refused,
                                    "The model hub refused " + repository_ + " (" + std::to_string(response.status) +
                                        "): it may be gated or private. Set HF_TOKEN to a token with access, or choose "
                                        "another model."});
            // A large file answers with a redirect to where its bytes are, carrying its facts.
            const bool redirected = response.status >= 300 && response.status <= 399;
            if (!redirected && (response.status < 200 || response.status > 299))
                fail(ModelHubError{ModelHubError::Kind::protocol, "The model hub answered " +
                                                                       std::to_string(response.status) + " for " +
                                                                       repository_ + "/" + file.name + ". Try again later."});
            // Both values come from the server and become file or folder names in the cache, so
            // they must pass as single names. Missing headers are empty and fail here too.
            if (!isSafeCacheName(etag) || !isSafeCacheName(commit))
                fail(ModelHubError{ModelHubError::Kind::protocol,
                                    "The model hub did not say which version of " + repository_ + "/" + file.name +
                                        " it has (no usable ETag or X-Repo-Commit): it may not be a model hub."});
            // On a redirect, content-length measures the redirect's own body, so the linked size
            // comes first.
            const std::string size = !response.header("x-linked-size").empty() ? response.header("x-linked-size")
                                                                               : response.header("content-length");
            facts.present = true;
            facts.etag = etag;
            facts.commit = commit;
            // An empty text gives 0, the value for an unknown size.
            facts.size = std::strtoull(size.c_str(), nullptr, 10);
            return facts;
        }
        fail(ModelHubError{ModelHubError::Kind::protocol,
                            "The model hub redirected " + repository_ + "/" + file.name + " too often."});
    }

    std::filesystem::path blob(const FileFacts& f) const { return folder_ / "blobs" / f.etag; }
    // Lies beside the finished blob, so the final rename stays within one folder.
    std::filesystem::path partial(const FileFacts& f) const { return folder_ / "blobs" / (f.etag + ".incomplete"); }

    bool blobComplete(const FileFacts& f) const {
        std::error_code error;
        const auto size = std::filesystem::file_size(blob(f), error);
        // With a known size the blob must match it exactly; with size 0 it is enough that the blob
        // exists.
        return !error && (f.size == 0 || size == f.size);
    }
    std::uint64_t partialSize(const FileFacts& f) const {
        std::error_code error;
        const auto size = std::filesystem::file_size(partial(f), error);
        // A partial file that is missing or unreadable counts as 0 bytes, so the fetch starts at
        // the beginning.
        return error ? 0 : size;
    }

    [[noreturn]] void fileSystemError(const std::error_code& error, const std::filesystem::path& path) const {
        // A full disk gets its own kind of error. The 0 leaves the amount out of the message, as
        // it is not known here.
        if (error == std::errc::no_space_on_device) diskFull(0);
        fail(ModelHubError{ModelHubError::Kind::fileSystem,
                            "Could not write the model cache at " + path.string() + ": " + error.message() +
                                ". Make it writable, or set HF_HUB_CACHE to a folder that is."});
    }

    [[noreturn]] void diskFull(std::uint64_t needed) const {
        fail(ModelHubError{ModelHubError::Kind::diskFull,
                            "The disk holding the model cache (" + place_.cache.string() + ") is full" +
                                (needed ? ": " + readableSize(needed) + " are needed" : std::string()) +
                                ". Free some space, or set HF_HUB_CACHE to a folder on another disk, and download "
                                "again (what arrived is kept)."});
    }

    void makeFolders() const {
        for (const char* sub : {"blobs", "refs", "snapshots"}) {
            std::error_code error;
            std::filesystem::create_directories(folder_ / sub, error);
            if (error) fileSystemError(error, folder_ / sub);
        }
    }

    void requireSpace(std::uint64_t needed) const {
        struct statvfs info {};
        // If the file system cannot be asked, the download goes ahead; a disk that fills up then
        // shows as a write error in fetchOnce.
        if (::statvfs((folder_ / "blobs").c_str(), &info) != 0) return;
        // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of
        // 4096 bytes are 4096000 bytes. The cast makes the product 64 bits wide.
        const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
        if (available < needed) diskFull(needed);
    }

    // Returns false when the user wants to stop; without a callback the download simply goes on.
    bool report(const FileFacts& f, std::uint64_t fileDone) {
        if (!progress_) return true;
        // done_ covers finished files only, so the current one is added on top: 300 done and 50 of
        // this file give 350 overall.
        return progress_(DownloadProgress{f.name, fileDone, f.size, done_ + fileDone, total_});
    }

    // The lock the hub's own tools take on a blob while they fetch it
    // (<cache>/.locks/models--<org>--<name>/<etag>.lock, flock): a blob another program is
    // fetching now is waited for, not fetched twice. Released when the descriptor closes.
    struct BlobLock {
        int fd = -1;
        ~BlobLock() {
            if (fd >= 0) ::close(fd);
        }
    };
    // The lock object belongs to the caller, so it is released when fetch ends, by an error as
    // well as by a return.
    void lockBlob(const FileFacts& f, BlobLock& lock) {
        const std::filesystem::path folder = place_.cache / ".locks" / folder_.filename();
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) fileSystemError(error, folder);
        const std::filesystem::path path = folder / (f.etag + ".lock");
        // O_CLOEXEC keeps a child process from inheriting the descriptor, which would hold the
        // lock after this one is closed.
        lock.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock.fd < 0) fileSystemError(std::error_code(errno, std::generic_category()), path);
        // Tries without blocking, about five times a second, so that the user can stop the
        // download while another program holds the lock.
        while (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                fileSystemError(std::error_code(errno, std::generic_category()), path);
            if (!report(f, 0))
                fail(ModelHubError{ModelHubError::Kind::cancelled, "The download was stopped; what arrived is kept."});
            ::usleep(200'000);
        }
    }

    // Brings one blob into place: lock, resume or start, verify, rename. The lock is held to the
    // end, so another program that takes the same lock cannot write to the partial file meanwhile.
    void fetch(const FileFacts& f) {
        BlobLock lock;
        lockBlob(f, lock);
        if (blobComplete(f)) {  // the other program finished it meanwhile
            done_ += f.size;
            return;
        }
        const std::filesystem::path part = partial(f);
        for (int attempt = 0;; ++attempt) {
            // Read again on each attempt, because the last one may have added bytes or deleted the
            // partial file.
            std::uint64_t have = partialSize(f);
            if (f.size && have > f.size) {
                std::filesystem::remove(part);
                have = 0;
            }
            // All bytes are already there, so only the check remains. A range that starts at the
            // end of the file would be answered with 416.
            if (f.size && have == f.size) break;
            const CURLcode code = fetchOnce(f, have);
            if (code == CURLE_OK) break;
            // Network failures come back as codes and are tried again with growing pauses of 200
            // ms, 400 ms and so on. After the last attempt the reason that fetchOnce left in
            // lastError_ is shown.
            if (attempt + 1 >= ModelHubClient::resumeAttempts) unreachable(lastError_);
            ::usleep(static_cast<useconds_t>(200'000 * (attempt + 1)));
        }
        // Must precede the rename: once a file has the blob's name, blobComplete accepts it on its
        // size alone.
        verify(f);
        std::error_code error;
        std::filesystem::rename(part, blob(f), error);
        if (error) fileSystemError(error, blob(f));
        // Added only now, since report counts the bytes of the running file separately.
        done_ += f.size;
    }

    // One GET from have on, following redirects; CURLE_OK when the file is whole.
    CURLcode fetchOnce(const FileFacts& f, std::uint64_t have) {
        const std::filesystem::path part = partial(f);
        std::string url = resolveURL(f.name);
        for (int hop = 0; hop < 6; ++hop) {
            requireSafeURL(url);
            // Append mode continues after the bytes on disk, while "wb" starts an empty file. The
            // file is opened anew for each hop, and as redirect bodies do not reach the sink, a
            // hop leaves it unchanged.
            std::FILE* out = std::fopen(part.c_str(), have ? "ab" : "wb");
            if (!out) fileSystemError(std::error_code(errno, std::generic_category()), part);
            // Counts from the start of the file, so progress and the size check below include what
            // was there before.
            std::uint64_t written = have;
            bool restarted = false;
            int writeErrno = 0;
            std::vector<std::string> headers = headersFor(url);
            // With 300 bytes on disk this asks for bytes=300-, the 301st byte onward.
            if (have) headers.push_back("Range: bytes=" + std::to_string(have) + "-");
            Transfer& transfer = transfer_;
            Response response;
            std::string error;
            const CURLcode code = transfer.perform(
                url, false, headers,
                [&](const char* data, size_t size, long status) {
                    // A server that honours the range answers 206. On a 200 the old bytes must go,
                    // or the whole file would be appended to them; restarted makes this happen on
                    // the first chunk only.
                    if (have && !restarted && status == 200) {
                        // The server sent the whole file, not the rest: start over.
                        restarted = true;
                        written = 0;
                        // Buffered bytes are flushed before the file is cut to nothing, so none
                        // can land in it afterwards.
                        if (std::fflush(out) != 0 || ::ftruncate(::fileno(out), 0) != 0 || std::fseek(out, 0, SEEK_SET) != 0) {
                            writeErrno = errno;
                            return false;
                        }
                    }
                    if (std::fwrite(data, 1, size, out) != size) {
                        writeErrno = errno;
                        return false;
                    }
                    written += size;
                    return true;
                },
                [&] { return report(f, written); }, idleSeconds(), response, error);
            // Closing writes out what is still buffered, so a full disk may show up only here.
            const bool closed = std::fclose(out) == 0;
            if (!closed && !writeErrno) writeErrno = errno;
            // A stop and a write error also reach libcurl as failed transfers, so both are handled
            // before the code is looked at; otherwise fetch would try again.
            if (transfer.aborted())
                fail(ModelHubError{ModelHubError::Kind::cancelled, "The download was stopped; what arrived is kept."});
            if (writeErrno) fileSystemError(std::error_code(writeErrno, std::generic_category()), part);
            if (code == CURLE_OK && response.status >= 300 && response.status <= 399) {
                const std::string location = response.header("location");
                if (location.empty()) break;
                url = resolveLocation(location, url);
                continue;
            }
            // The bytes that arrived stay in the partial file, and the next attempt resumes after
            // them.
            if (code != CURLE_OK) {
                lastError_ = error;
                return code;
            }
            if (response.status == 416) {
                std::filesystem::remove(part);  // the part on disk is no prefix the server knows
                lastError_ = "the server refused to resume";
                // An error code rather than a failure, so that fetch tries again, now from the
                // first byte.
                return CURLE_RANGE_ERROR;
            }
            // Other statuses end the download at once instead of being tried again.
            if (response.status < 200 || response.status > 299)
                fail(ModelHubError{ModelHubError::Kind::protocol, "The model hub answered " +
                                                                       std::to_string(response.status) + " for " +
                                                                       repository_ + "/" + f.name + ". Try again later."});
            // 700 bytes of an expected 1000 count as a broken connection and lead to another
            // attempt, even though libcurl reported success.
            if (f.size && written < f.size) {
                lastError_ = "the connection ended early";
                return CURLE_PARTIAL_FILE;
            }
            return CURLE_OK;
        }
        fail(ModelHubError{ModelHubError::Kind::protocol, "The model hub redirected " + repository_ + "/" + f.name +
                                                               " too often."});
    }

    // Large files are named by the SHA-256 of their content, the others by their git blob
    // SHA-1; a file that matches neither is deleted.
    void verify(const FileFacts& f) {
        const std::filesystem::path part = partial(f);
        std::string actual;
        // The length tells the two kinds apart: a SHA-256 has 64 hex digits, a SHA-1 has 40.
        const bool sha256 = isHex(f.etag, 64);
        const bool sha1 = isHex(f.etag, 40);
        if (!sha256 && !sha1) return;  // a hub that names no checksum: the size was checked
        try {
            // The git blob SHA-1 also covers a short header with the size, so it differs from a
            // plain SHA-1 of the file.
            actual = sha256 ? fileSha256(part) : fileGitBlobSha1(part);
        } catch (const std::system_error& e) {
            fileSystemError(e.code(), part);
        }
        if (actual == f.etag) return;
        std::error_code ignored;
        // Deleting matters for the next try: a partial file of full size would skip the request
        // and fail the same check again.
        std::filesystem::remove(part, ignored);
        fail(ModelHubError{ModelHubError::Kind::checksumMismatch,
                            "The downloaded " + f.name + " of " + repository_ +
                                " does not match the hub's checksum (expected " + f.etag + ", got " + actual +
                                "), so it was deleted. Download it again; if this repeats, something between here and "
                                "the hub alters the files."});
    }

    void link(const FileFacts& f) const {
        const std::filesystem::path snapshot = folder_ / "snapshots" / f.commit;
        std::error_code error;
        std::filesystem::create_directories(snapshot, error);
        if (error) fileSystemError(error, snapshot);
        // Relative to the link's own folder: two steps up from snapshots/<commit> is the
        // repository folder. The links therefore still hold when the cache is moved.
        const std::filesystem::path target = std::filesystem::path("..") / ".." / "blobs" / f.etag;
        const std::filesystem::path at = snapshot / f.name;
        // When nothing is there, or a regular file is, read_symlink returns an empty path, which
        // differs from the target.
        if (std::filesystem::read_symlink(at, error) == target) return;
        // create_symlink fails on a name that exists, so an outdated link or file goes first.
        std::filesystem::remove(at, error);
        std::filesystem::create_symlink(target, at, error);
        if (error) fileSystemError(error, at);
    }

    void writeFile(const std::filesystem::path& path, const std::string& text) const {
        // Writes beside the target and renames over it, so a reader sees either the old content or
        // the new, not a half-written file.
        const std::filesystem::path temporary = path.string() + ".tmp";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << text;
            // Checked before the rename so that a failed write does not replace the old file. EIO
            // stands in when errno holds no cause.
            if (!out.flush()) fileSystemError(std::error_code(errno ? errno : EIO, std::generic_category()), path);
        }
        std::error_code error;
        std::filesystem::rename(temporary, path, error);
        if (error) fileSystemError(error, path);
    }

    const HubPlace& place_;
    std::string repository_;
    std::string revision_;
    const DownloadProgressCallback& progress_;
    // Declared after repository_, because members are initialised in this order and the folder is
    // built from it.
    std::filesystem::path folder_;
    Origin endpointOrigin_;
    std::string commit_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    // Set by fetchOnce whenever it returns an error code; fetch shows it when it gives up.
    std::string lastError_;
    // One handle for every request, so its connections are used again.
    Transfer transfer_;
};

}  // namespace

ModelHubClient::ModelHubClient(HubPlace place) : place_(std::move(place)) {}

// Accepts a hub name only, not a local folder, and returns the finished snapshot. Blocks until the
// model is complete or the download fails.
std::filesystem::path ModelHubClient::download(const std::string& repository, const DownloadProgressCallback& progress,
                                               const std::string& revision) {
    const LocalModelReading reading = readLocalModel(repository, {});
    if (!reading.source || reading.source->kind != LocalModelSource::Kind::hub)
        fail(ModelHubError{ModelHubError::Kind::notFound,
                            "\"" + repository + "\" is not a model hub name: use organisation/model, such as " +
                                engine_setting::defaultLocalModel + "."});
    // The revision becomes a file name under refs and a part of the request's path, so a name with
    // a slash is refused.
    if (!isSafeCacheName(revision)) fail(ModelHubError{ModelHubError::Kind::notFound, "Unusable revision \"" + revision + "\"."});
    // Runs once per process, even with several threads, and before Download creates its libcurl
    // handle.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    // The temporary Download lives until run returns, so its references to place_ and progress
    // stay valid throughout.
    return Download(place_, reading.source->value, revision, progress).run();
}

}  // namespace murmurly
