/*
 * Carries out HTTP requests with blocking libcurl calls on two pool threads and hands each outcome
 * back to the coroutine that asked for it. data() posts a job to the pool; perform() configures
 * that thread's easy handle, runs the transfer and turns the outcome into a value or an
 * HTTPTransferError; a second post takes it to the caller's executor. During the transfer,
 * libcurl's callbacks fill a Transfer and decide whether to abort it. The pool threads share one
 * curl share object and the closing flag, which once set stays set and makes the progress callback
 * end transfers. Shutdown therefore has to set the flag first, then join the pool, then free the
 * share.
 */
#include "transcription/curl_http_session.h"

#include <curl/curl.h>

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>

namespace murmurly {
namespace {

void initCurlOnce() {
    // call_once lets sessions be constructed on several threads at once while the global set-up
    // runs a single time; the later callers wait until it has finished.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The result is a view into s, so it lasts only as long as the caller's buffer; onHeader copies it
// into strings at once. " text/plain\r\n" becomes "text/plain", and a text of nothing but blanks
// becomes empty.
std::string_view trimmedHeaderText(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The first line of s (a header name that might hold a line break).
std::string trimmedLine(const std::string& s) { return s.substr(0, s.find_first_of("\r\n")); }

// Whole seconds read as seconds, anything else as milliseconds: 60000 ms gives "60 seconds", 1500
// ms gives "1500 milliseconds".
std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
    return std::to_string(d.count()) + " milliseconds";
}

// One transfer's collected reply and its idle watch. Every callback runs on the
// transferring thread.
struct Transfer {
    Transfer(std::chrono::milliseconds idle, const std::atomic<bool>* closingFlag)
        : idleTimeout(idle), closing(closingFlag) {}

    std::string body;
    HTTPResponse response;
    std::chrono::milliseconds idleTimeout;
    // Points at the flag in Impl, which outlives every transfer because ~Impl joins the pool
    // before its members go.
    const std::atomic<bool>* closing;
    // Starts at construction, so time spent on the name lookup and on connecting counts as idle
    // time too.
    std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    // True at the end only if the blank line after the last response's headers arrived, since each
    // new status line clears it again.
    bool headersEnded = false;
    // This flag and the next two record which callback ended the transfer and why. libcurl reports
    // just a generic write or abort code, so perform() reads them to choose the message.
    bool tooLarge = false;
    bool idle = false;
    bool cancelled = false;

    void moved() { lastMove = std::chrono::steady_clock::now(); }

    static size_t onBody(char* data, size_t, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        t->moved();
        // Checked before appending, so the body never grows past the limit: a reply of exactly
        // 1048576 bytes is kept, and one byte more ends the transfer.
        if (t->body.size() + n > CurlHTTPSession::maxReplyBytes) {
            t->tooLarge = true;
            return 0;  // ends the transfer with CURLE_WRITE_ERROR
        }
        t->body.append(data, n);
        return n;
    }

    static size_t onHeader(char* data, size_t, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        t->moved();
        const std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            // A new response begins (after a 100 Continue, say): keep only the last one's headers.
            t->response.headers.clear();
            t->headersEnded = false;
        } else if (line == "\r\n" || line == "\n") {
            t->headersEnded = true;
        } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
            t->response.headers.emplace_back(std::string(trimmedHeaderText(line.substr(0, colon))),
                                             std::string(trimmedHeaderText(line.substr(colon + 1))));
        }
        return n;
    }

    // Called by libcurl at least once a second while the transfer runs: a non-zero
    // answer aborts it.
    static int onProgress(void* user, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
        auto* t = static_cast<Transfer*>(user);
        // Looked at before the idle check and on every call, so that shutting down also stops a
        // transfer whose bytes are still moving.
        if (t->closing->load()) {
            t->cancelled = true;
            return 1;
        }
        const auto now = std::chrono::steady_clock::now();
        // Either direction counts as movement, so a long upload with no reply yet is not idle.
        // With a limit of 60 s and the last movement at 10 s, the first call from 70 s on that
        // finds both counters unchanged aborts.
        if (downNow != t->lastDown || upNow != t->lastUp) {
            t->lastDown = downNow;
            t->lastUp = upNow;
            t->lastMove = now;
        } else if (now - t->lastMove >= t->idleTimeout) {
            t->idle = true;
            return 1;
        }
        return 0;
    }
};

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        // curl_slist_append copies the line and, when it fails, returns null and leaves the old
        // list as it was. Assigning only after the check lets the destructor still free what was
        // already added.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw std::bad_alloc();
        list = next;
    }
};

// The easy handle of one pool thread, kept between transfers so that its connections
// (and their TLS sessions) are reused.
struct ThreadHandle {
    CURL* handle = nullptr;
    ~ThreadHandle() {
        if (handle) curl_easy_cleanup(handle);
    }
};

}  // namespace

struct CurlHTTPSession::Impl {
    // At most two transfers run at once; further ones queue, and their idle time starts only when
    // perform() begins.
    asio::thread_pool pool{2};
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, picked by the index libcurl passes, so a name lookup
    // on one thread does not hold up TLS session use on the other.
    std::mutex locks[CURL_LOCK_DATA_LAST];
    std::atomic<bool> closing{false};

    Impl() {
        initCurlOnce();
        share = curl_share_init();
        if (!share) throw std::bad_alloc();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        // Connections themselves cannot be shared across threads; name lookups and TLS sessions can.
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    ~Impl() {
        closing = true;
        // Without the flag set above, this would wait for running transfers to end by themselves.
        // It must come before the share is freed: the easy handles stay attached to the share,
        // even after a reset, until their threads end, and libcurl refuses to free a share in use.
        pool.join();  // the pool's threads, and their easy handles, end here
        curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }

    std::pair<std::string, HTTPResponse> perform(const HTTPRequest& request);
};

std::pair<std::string, HTTPResponse> CurlHTTPSession::Impl::perform(const HTTPRequest& request) {
    // Being thread_local, the handle belongs to the pool thread and so to a single Impl and its
    // share. Call perform() from the pool's threads only.
    thread_local ThreadHandle threadHandle;
    if (!threadHandle.handle) {
        threadHandle.handle = curl_easy_init();
        if (!threadHandle.handle) throw HTTPTransferError(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    }
    CURL* h = threadHandle.handle;

    Transfer transfer(request.idleTimeout, &closing);
    char errorText[CURL_ERROR_SIZE] = {};
    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
        // A line break would end the header early and start another one of its own.
        if ((name + value).find_first_of("\r\n") != std::string::npos)
            throw HTTPTransferError(CURLE_BAD_FUNCTION_ARGUMENT, "The request header \"" + trimmedLine(name) +
                                                                     "\" contains a line break.");
        // libcurl takes "Name:" with nothing after it as an order to leave that header out;
        // "Name;" is its way to send the header with an empty value.
        headers.add(value.empty() ? name + ";" : name + ": " + value);
    }
    headers.add("Expect:");  // send the body at once, without waiting for a 100 Continue
    // Every option goes back to its default on the way out, so the kept handle never
    // points at this call's buffers; its connections and caches stay.
    struct ResetOnExit {
        // Declared after transfer, errorText and headers, so it is destroyed before them and the
        // handle lets go of its pointers while they are still valid, also when an exception leaves
        // the function.
        CURL* handle;
        ~ResetOnExit() { curl_easy_reset(handle); }
    } resetOnExit{h};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    // Keeps libcurl from using signals for its time-outs, which would affect the whole process
    // when several threads run transfers.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    // Bounds the connecting phase by the same limit; when this one strikes, the message is
    // libcurl's own and not the idle text below.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.idleTimeout.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // The progress callback is off by default; without this line neither the idle watch nor
    // cancelling would work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // CUSTOMREQUEST replaces just the method word; the POST option below is what makes libcurl
        // send a body, so a PUT goes out as a POST with another name.
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // The explicit size lets the body hold zero bytes, and an empty body is sent with length
        // 0. POSTFIELDS keeps the pointer without copying, so request must stay unchanged until
        // the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }

    const CURLcode result = curl_easy_perform(h);
    if (result != CURLE_OK) {
        // The flags come before libcurl's own text, which would only speak of a failed write or an
        // aborted callback. The idle case also replaces the result code, so callers see a
        // time-out.
        if (transfer.tooLarge)
            throw HTTPTransferError(result, "The server's reply is larger than 1 MiB; the transfer was aborted.");
        if (transfer.idle)
            throw HTTPTransferError(CURLE_OPERATION_TIMEDOUT,
                                    "Operation timed out: no data moved for " + durationText(request.idleTimeout));
        if (transfer.cancelled) throw HTTPTransferError(result, "The transfer was cancelled.");
        std::string message = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(result));
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
        throw HTTPTransferError(result, message);
    }

    // libcurl takes a reply whose head was cut off by the server closing as complete.
    if (!transfer.headersEnded)
        throw HTTPTransferError(CURLE_PARTIAL_FILE, "transfer closed before the reply's headers were complete");

    long status = 0;
    // An HTTP error status such as 404 or 500 is not a failed transfer: it comes back here as a
    // normal result, and the caller has to check statusCode.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.statusCode = static_cast<int>(status);
    return {std::move(transfer.body), std::move(transfer.response)};
}

CurlHTTPSession::CurlHTTPSession() : impl_(std::make_unique<Impl>()) {}

CurlHTTPSession::~CurlHTTPSession() = default;

void CurlHTTPSession::cancel() {
    // The progress callback sees the flag within a second, at once while bytes move.
    impl_->closing = true;
    // Blocks the calling thread until the pool is done. Results are only posted to the callers'
    // executors, so this does not wait for their handlers to run. The destructor may join again
    // afterwards without harm.
    impl_->pool.join();
}

std::shared_ptr<CurlHTTPSession> CurlHTTPSession::shared() {
    // Created on first use, with initialisation that is thread-safe by the language. All holders
    // use the same object, so cancel() on it ends the transfers of every one of them.
    static const auto session = std::make_shared<CurlHTTPSession>();
    return session;
}

asio::awaitable<std::pair<std::string, HTTPResponse>> CurlHTTPSession::data(HTTPRequest request) {
    using Result = std::pair<std::string, HTTPResponse>;
    // A plain pointer is enough for the job: ~Impl joins the pool, so a posted job finishes before
    // the Impl is gone.
    Impl* impl = impl_.get();
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
        [impl](auto handler, HTTPRequest request) {
            // The caller's executor stays busy until its handler has run there.
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(impl->pool, [impl, request = std::move(request), handler = std::move(handler),
                                    work = std::move(work)]() mutable {
                std::exception_ptr error;
                Result result;
                try {
                    result = impl->perform(request);
                } catch (...) {
                    // Nothing may escape into the pool thread, so every exception travels as a
                    // pointer and is rethrown at the caller's co_await; result then stays empty.
                    error = std::current_exception();
                }
                auto executor = work.get_executor();
                // Posted, never called directly, so the coroutine does not resume on a pool thread
                // and hold up other transfers.
                asio::post(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                });
                // Released only after the post: dropping it earlier could let the caller's event
                // loop run out of work and return before the handler was queued.
                work.reset();
            });
        },
        asio::use_awaitable, std::move(request));
}

}  // namespace murmurly
