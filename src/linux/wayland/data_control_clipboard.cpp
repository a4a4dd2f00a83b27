#include "linux/wayland/data_control_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client-protocol.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "linux/wayland/wayland_display.h"
#include "core/owned_thread.h"

namespace murmurly {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the dispatch thread may take to carry out one request of ours.
constexpr auto callWait = 2s;
// How long a reader of what we serve has to take it all.
constexpr auto serveWait = 5s;

// --- The protocol (wlr-data-control-unstable-v1, version 1): Debian ships no client
// description of it, so its four interfaces are declared here.
extern const wl_interface managerInterface;
extern const wl_interface deviceInterface;
extern const wl_interface sourceInterface;
extern const wl_interface offerInterface;

const wl_interface* const noTypes[] = {nullptr, nullptr};
const wl_interface* const createSourceTypes[] = {&sourceInterface};
const wl_interface* const getDeviceTypes[] = {&deviceInterface, &wl_seat_interface};
const wl_interface* const setSelectionTypes[] = {&sourceInterface};
const wl_interface* const offerTypes[] = {&offerInterface};

const wl_message managerRequests[] = {
    {"create_data_source", "n", const_cast<const wl_interface**>(createSourceTypes)},
    {"get_data_device", "no", const_cast<const wl_interface**>(getDeviceTypes)},
    {"destroy", "", const_cast<const wl_interface**>(noTypes)},
};
const wl_message deviceRequests[] = {
    {"set_selection", "?o", const_cast<const wl_interface**>(setSelectionTypes)},
    {"destroy", "", const_cast<const wl_interface**>(noTypes)},
};
const wl_message deviceEvents[] = {
    {"data_offer", "n", const_cast<const wl_interface**>(offerTypes)},
    {"selection", "?o", const_cast<const wl_interface**>(offerTypes)},
    {"finished", "", const_cast<const wl_interface**>(noTypes)},
};
const wl_message sourceRequests[] = {
    {"offer", "s", const_cast<const wl_interface**>(noTypes)},
    {"destroy", "", const_cast<const wl_interface**>(noTypes)},
};
const wl_message sourceEvents[] = {
    {"send", "sh", const_cast<const wl_interface**>(noTypes)},
    {"cancelled", "", const_cast<const wl_interface**>(noTypes)},
};
const wl_message offerRequests[] = {
    {"receive", "sh", const_cast<const wl_interface**>(noTypes)},
    {"destroy", "", const_cast<const wl_interface**>(noTypes)},
};
const wl_message offerEvents[] = {
    {"offer", "s", const_cast<const wl_interface**>(noTypes)},
};

const wl_interface managerInterface = {"zwlr_data_control_manager_v1", 1, 3, managerRequests, 0, nullptr};
const wl_interface deviceInterface = {"zwlr_data_control_device_v1", 1, 2, deviceRequests, 3, deviceEvents};
const wl_interface sourceInterface = {"zwlr_data_control_source_v1", 1, 2, sourceRequests, 2, sourceEvents};
const wl_interface offerInterface = {"zwlr_data_control_offer_v1", 1, 2, offerRequests, 1, offerEvents};

uint32_t versionOf(wl_proxy* proxy) { return wl_proxy_get_version(proxy); }

using Handler = void (*)(void);
template <size_t N>
void listen(wl_proxy* proxy, const Handler (&handlers)[N], void* data) {
    wl_proxy_add_listener(proxy, const_cast<Handler*>(handlers), data);
}

// The names the lent text is offered under; a reader takes the first it knows.
const char* const textTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"};

bool isImage(const std::string& type) { return type.rfind("image/", 0) == 0; }

// Formats worth keeping: MIME types and the X names of text. Other X names (TARGETS,
// TIMESTAMP, SAVE_TARGETS, ...) describe the selection itself, not what was copied.
bool worthKeeping(const std::string& type) {
    if (type.find('/') != std::string::npos) return true;
    return std::find(std::begin(textTypes), std::end(textTypes), type) != std::end(textTypes);
}

// Writes bytes into fd and closes it, giving up after serveWait.
void serve(int fd, std::shared_ptr<const std::string> bytes) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = Clock::now() + serveWait;
    size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd out{fd, POLLOUT, 0};
        ::poll(&out, 1, static_cast<int>(left));
    }
    ::close(fd);
}

}  // namespace

// What this process has put on the clipboard (or kept of the user's), format by format.
struct DataControlClipboardLoan::Source {
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> formats;
    std::shared_ptr<std::atomic<int>> reads;  // counts requests for it, where wanted
    std::atomic<bool> cancelled{false};       // something else was copied since
    wl_proxy* proxy = nullptr;                // dispatch thread only
};

namespace {

using Source = DataControlClipboardLoan::Source;

// One connection to the compositor with a thread that answers its events: serves what we
// put on the clipboard and follows what the clipboard holds. Every Wayland call runs on
// that thread; other threads hand it jobs.
class Clipboard {
public:
    // A started connection; null when the compositor offers no data control or does not answer.
    static std::shared_ptr<Clipboard> make() {
        auto made = std::shared_ptr<Clipboard>(new Clipboard);
        if (!made->start()) return nullptr;
        return made;
    }

    bool alive() const { return alive_; }

    // Runs job on the dispatch thread and waits for it; false when it did not run in time.
    bool call(std::function<void()> job) {
        auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto done = std::make_shared<bool>(false);
        {
            std::lock_guard lock(jobsMutex_);
            jobs_.push_back([job = std::move(job), state, done] {
                job();
                std::lock_guard inner(state->first);
                *done = true;
                state->second.notify_all();
            });
        }
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        std::unique_lock lock(state->first);
        return state->second.wait_for(lock, callWait, [&] { return *done; });
    }

    // The formats the clipboard offers now (none when it is empty); false when the dispatch
    // thread did not answer.
    bool offeredTypes(std::vector<std::string>& types) {
        auto found = std::make_shared<std::vector<std::string>>();
        if (!call([this, found] {
                if (current_) *found = offers_[current_];
            }))
            return false;
        types = *found;
        return true;
    }

    // Reads one format of the clipboard as it is now, at most limit bytes, until deadline.
    std::optional<std::string> read(const std::string& type, size_t limit, Clock::time_point deadline) {
        auto fd = std::make_shared<int>(-1);
        if (!call([this, type, fd] {
                if (!current_) return;
                int ends[2];
                if (::pipe2(ends, O_CLOEXEC) != 0) return;
                wl_proxy_marshal_flags(current_, 0, nullptr, versionOf(current_), 0, type.c_str(), ends[1]);
                wl_display_flush(display_.get());
                ::close(ends[1]);
                *fd = ends[0];
            }) ||
            *fd < 0)
            return std::nullopt;
        std::string bytes;
        bool ended = false;
        char buffer[65536];
        while (!ended) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd in{*fd, POLLIN, 0};
            if (::poll(&in, 1, static_cast<int>(left)) <= 0) continue;
            const ssize_t n = ::read(*fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ended = n == 0;
                break;
            }
            bytes.append(buffer, static_cast<size_t>(n));
            if (bytes.size() > limit) break;
        }
        ::close(*fd);
        if (!ended) return std::nullopt;
        return bytes;
    }

    // Puts source on the clipboard (null empties it), unless `instead_of` is given and is no
    // longer the clipboard (something else was copied since). False when the job did not run.
    bool select(std::shared_ptr<Source> source, std::shared_ptr<Source> insteadOf) {
        return call([this, source, insteadOf] {
            if (insteadOf && insteadOf->cancelled) return;
            wl_proxy* proxy = nullptr;
            if (source) {
                proxy = wl_proxy_marshal_flags(manager_, 0, &sourceInterface, versionOf(manager_), 0, nullptr);
                if (!proxy) return;
                static const Handler handlers[] = {reinterpret_cast<Handler>(&Clipboard::onSend),
                                                   reinterpret_cast<Handler>(&Clipboard::onCancelled)};
                listen(proxy, handlers, this);
                for (const auto& [type, bytes] : source->formats)
                    wl_proxy_marshal_flags(proxy, 0, nullptr, versionOf(proxy), 0, type.c_str());
                source->proxy = proxy;
                sources_[proxy] = source;
            }
            wl_proxy_marshal_flags(device_, 0, nullptr, versionOf(device_), 0, proxy);
            wl_display_flush(display_.get());
        });
    }

private:
    Clipboard() = default;

public:
    // Ends the dispatch thread (it only waits in poll(), which the wake cuts short) and
    // gives the readers of what it served a moment more; they own what they use.
    ~Clipboard() {
        alive_ = false;
        if (wake_ >= 0) {
            const uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
        }
        if (thread_.joinable()) thread_.join();
        const auto deadline = Clock::now() + callWait;
        for (OwnedThread& reader : serving_) {
            const auto left = deadline - Clock::now();
            reader.join(left > OwnedThread::Duration::zero() ? left : OwnedThread::Duration::zero());
        }
        if (wake_ >= 0) ::close(wake_);
    }

private:

    bool start() {
        display_ = wayland::connect();
        if (!display_) return false;
        const auto globals = wayland::listGlobals(display_.get(), 1000);
        const auto manager = globals.find("zwlr_data_control_manager_v1");
        const auto seat = globals.find("wl_seat");
        if (manager == globals.end() || seat == globals.end()) return false;
        manager_ = wayland::bind(display_.get(), manager->second, &managerInterface, 1);
        seat_ = wayland::bind(display_.get(), seat->second, &wl_seat_interface, 1);
        if (!manager_ || !seat_) return false;
        device_ = wl_proxy_marshal_flags(manager_, 1, &deviceInterface, versionOf(manager_), 0, nullptr, seat_);
        if (!device_) return false;
        static const Handler handlers[] = {reinterpret_cast<Handler>(&Clipboard::onDataOffer),
                                           reinterpret_cast<Handler>(&Clipboard::onSelection),
                                           reinterpret_cast<Handler>(&Clipboard::onFinished)};
        listen(device_, handlers, this);
        // The compositor tells what the clipboard holds now (nothing at all when it is empty).
        if (!wayland::roundtrip(display_.get(), 1000)) return false;
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) return false;
        alive_ = true;
        try {
            thread_ = OwnedThread("data control", [this] { run(); });
        } catch (const std::system_error&) {
            alive_ = false;
            return false;
        }
        return true;
    }

    void run() {
        wl_display* display = display_.get();
        while (alive_) {
            std::deque<std::function<void()>> jobs;
            {
                std::lock_guard lock(jobsMutex_);
                jobs.swap(jobs_);
            }
            for (auto& job : jobs) job();
            while (wl_display_prepare_read(display) != 0) {
                if (wl_display_dispatch_pending(display) < 0) break;
            }
            wl_display_flush(display);
            pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake_, POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (fds[0].revents & POLLIN) {
                if (wl_display_read_events(display) < 0) alive_ = false;
            } else {
                wl_display_cancel_read(display);
            }
            if (fds[0].revents & (POLLHUP | POLLERR)) alive_ = false;
            if (wl_display_dispatch_pending(display) < 0) alive_ = false;
            uint64_t count;
            (void)!::read(wake_, &count, sizeof count);
        }
        // Jobs handed over after the end never run: their callers time out.
    }

    static void onDataOffer(void* data, wl_proxy*, wl_proxy* offer) {
        auto* self = static_cast<Clipboard*>(data);
        static const Handler handlers[] = {reinterpret_cast<Handler>(&Clipboard::onOffer)};
        listen(offer, handlers, self);
        self->offers_[offer];
    }
    static void onOffer(void* data, wl_proxy* offer, const char* type) {
        static_cast<Clipboard*>(data)->offers_[offer].emplace_back(type);
    }
    static void onSelection(void* data, wl_proxy*, wl_proxy* offer) {
        auto* self = static_cast<Clipboard*>(data);
        if (self->current_ && self->current_ != offer) {
            self->offers_.erase(self->current_);
            wl_proxy_marshal_flags(self->current_, 1, nullptr, versionOf(self->current_), WL_MARSHAL_FLAG_DESTROY);
        }
        self->current_ = offer;
    }
    static void onFinished(void* data, wl_proxy*) { static_cast<Clipboard*>(data)->alive_ = false; }
    static void onSend(void* data, wl_proxy* proxy, const char* type, int32_t fd) {
        auto* self = static_cast<Clipboard*>(data);
        const auto found = self->sources_.find(proxy);
        if (found == self->sources_.end()) {
            ::close(fd);
            return;
        }
        const Source& source = *found->second;
        for (const auto& [name, bytes] : source.formats) {
            if (name != type) continue;
            if (source.reads) source.reads->fetch_add(1);
            std::erase_if(self->serving_, [](OwnedThread& reader) {
                if (!reader.finished()) return false;
                reader.join();
                return true;
            });
            try {
                self->serving_.emplace_back("clipboard offer", [fd, bytes] { serve(fd, bytes); });
            } catch (const std::system_error&) {
                ::close(fd);
            }
            return;
        }
        ::close(fd);
    }
    static void onCancelled(void* data, wl_proxy* proxy) {
        auto* self = static_cast<Clipboard*>(data);
        const auto found = self->sources_.find(proxy);
        if (found != self->sources_.end()) {
            found->second->cancelled = true;
            found->second->proxy = nullptr;
            self->sources_.erase(found);
        }
        wl_proxy_marshal_flags(proxy, 1, nullptr, versionOf(proxy), WL_MARSHAL_FLAG_DESTROY);
    }

    wayland::DisplayPtr display_;
    wl_proxy* manager_ = nullptr;
    wl_proxy* seat_ = nullptr;
    wl_proxy* device_ = nullptr;
    int wake_ = -1;
    std::atomic<bool> alive_{false};
    std::mutex jobsMutex_;
    std::deque<std::function<void()>> jobs_;
    // Dispatch thread only: the offers announced and their formats, the clipboard's offer
    // (null when empty or unknown), and what we serve.
    std::map<wl_proxy*, std::vector<std::string>> offers_;
    wl_proxy* current_ = nullptr;
    std::map<wl_proxy*, std::shared_ptr<Source>> sources_;
    // Dispatch thread only: a thread for each reader of what we serve.
    std::vector<OwnedThread> serving_;
    OwnedThread thread_;  // the dispatch thread, ended by the destructor
};

// The user's clipboard as kept; null when it could not be kept, an empty source when the
// clipboard was empty.
std::shared_ptr<Source> keep(Clipboard& clipboard) {
    const auto deadline = Clock::now() + DataControlClipboardLoan::keepWait;
    std::vector<std::string> types;
    if (!clipboard.offeredTypes(types)) return nullptr;
    auto kept = std::make_shared<Source>();
    std::vector<std::string> wanted;
    std::optional<std::string> image;
    for (const auto& type : types) {
        if (!worthKeeping(type)) continue;
        if (isImage(type)) {
            // One image: each encoding costs its owner a full conversion.
            if (!image || type == "image/png") image = type;
            continue;
        }
        wanted.push_back(type);
    }
    if (image) wanted.push_back(*image);
    size_t used = 0;
    for (const auto& type : wanted) {
        auto bytes = clipboard.read(type, DataControlClipboardLoan::keptBytesLimit - used, deadline);
        if (!bytes) return nullptr;
        used += bytes->size();
        kept->formats.emplace_back(type, std::make_shared<const std::string>(std::move(*bytes)));
    }
    return kept;
}

}  // namespace

struct DataControlClipboard::Connection {
    std::shared_ptr<Clipboard> clipboard;
};

DataControlClipboard::DataControlClipboard() = default;

DataControlClipboard::~DataControlClipboard() { stop(); }

void DataControlClipboard::stop() {
    std::shared_ptr<Connection> ending;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        ending = std::move(connection_);
    }
    // Outside the lock: the connection's end waits a moment for its readers.
    ending.reset();
}

std::shared_ptr<DataControlClipboard::Connection> DataControlClipboard::connection() {
    std::lock_guard lock(mutex_);
    if (stopped_) return nullptr;
    if (connection_ && connection_->clipboard->alive()) return connection_;
    auto made = Clipboard::make();
    if (!made) return nullptr;
    // Lives until stop(): what it serves is the clipboard.
    connection_ = std::make_shared<Connection>(Connection{std::move(made)});
    return connection_;
}

bool DataControlClipboard::offered() {
    const auto globals = wayland::offeredGlobals();
    return globals.count("zwlr_data_control_manager_v1") && globals.count("wl_seat");
}

std::unique_ptr<DataControlClipboardLoan> DataControlClipboard::lend(const std::string& text) {
    auto live = connection();
    if (!live) return nullptr;
    Clipboard& clipboard = *live->clipboard;
    std::unique_ptr<DataControlClipboardLoan> loan(new DataControlClipboardLoan(*this));
    auto user = keep(clipboard);
    loan->keeps_ = user != nullptr;
    if (user && !user->formats.empty()) loan->user_ = std::move(user);

    loan->lent_ = std::make_shared<Source>();
    loan->lent_->reads = loan->reads_;
    auto bytes = std::make_shared<const std::string>(text);
    for (const char* type : textTypes) loan->lent_->formats.emplace_back(type, bytes);
    if (!clipboard.select(loan->lent_, nullptr)) {
        loan->keeps_ = false;  // it may still arrive: then it stays rather than vanish
        return nullptr;
    }
    return loan;
}

DataControlClipboardLoan::~DataControlClipboardLoan() {
    if (!keeps_ || !lent_) return;
    auto live = owner_.connection();
    if (!live) return;
    // An empty user clipboard comes back as an empty clipboard.
    live->clipboard->select(user_, lent_);
}

}  // namespace murmurly
