#include "system/permission_service.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <linux/input.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "system/app_identity.h"
#include "system/session_bus.h"

namespace murmurly {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSoundServerCheck = 2s;
// Starting a sound server on request takes longer than finding a running one.
constexpr auto kSoundServerRequest = 5s;
constexpr auto kDisplayCheck = 2s;
constexpr int kBusTimeoutMs = 2000;

// Runs fn on a worker thread and returns its result, or fallback when it takes longer
// than limit (the worker then finishes on its own). For calls without a timeout of their
// own, such as opening an X display whose server has stopped answering.
template <class T, class Fn>
T within(std::chrono::steady_clock::duration limit, T fallback, Fn fn) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> result;
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, fn = std::move(fn)]() mutable {
            T value = fn();
            std::lock_guard guard(shared->mutex);
            shared->result = std::move(value);
            shared->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return fallback;
    }
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, limit, [&] { return shared->result.has_value(); })) return fallback;
    return *shared->result;
}

// Connects to the sound server and reports how it answered. With mayStart, the client
// library may start a server (autospawn, as configured in client.conf).
PermissionState soundServerState(bool mayStart, Clock::duration limit) {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return PermissionState::notDetermined;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), kApplicationName);
    PermissionState state = PermissionState::notDetermined;
    if (context &&
        pa_context_connect(context, nullptr, mayStart ? PA_CONTEXT_NOFLAGS : PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const pa_context_state_t s = pa_context_get_state(context);
            if (s == PA_CONTEXT_READY) {
                state = PermissionState::granted;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(s)) {
                state = pa_context_errno(context) == PA_ERR_ACCESS ? PermissionState::denied
                                                                    : PermissionState::notDetermined;
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0)
                break;
        }
    }
    if (context) {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    return state;
}

struct DisplayFacts {
    bool xtest = false;
    bool xinput2 = false;
};

DisplayFacts displayFacts() {
    return within(kDisplayCheck, DisplayFacts{}, [] {
        // libXi's per-display bookkeeping is not safe against itself on several threads
        // at once; snapshots taken concurrently take turns here.
        static std::mutex xlibLock;
        std::lock_guard guard(xlibLock);
        DisplayFacts facts;
        Display* display = XOpenDisplay(nullptr);
        if (!display) return facts;
        int opcode = 0, event = 0, error = 0;
        facts.xtest = XQueryExtension(display, "XTEST", &opcode, &event, &error);
        // The key monitor's X11 source listens to XInput 2 raw key events.
        if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
            int major = 2, minor = 0;
            facts.xinput2 = XIQueryVersion(display, &major, &minor) == Success && major >= 2;
        }
        XCloseDisplay(display);
        return facts;
    });
}

bool atspiEnabled() {
    auto bus = SessionBus::connect(kBusTimeoutMs);
    if (!bus) return false;
    return bus->booleanProperty("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status", "IsEnabled", kBusTimeoutMs)
        .value_or(false);
}

bool testBit(const unsigned long* bits, int bit) {
    constexpr int width = 8 * sizeof(unsigned long);
    return (bits[bit / width] >> (bit % width)) & 1UL;
}

// A keyboard event device that this process may read: one that reports letter keys.
bool keyboardDeviceReadable() {
    std::error_code ec;
    std::filesystem::directory_iterator it("/dev/input", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("event", 0) != 0) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        unsigned long keys[KEY_MAX / (8 * sizeof(unsigned long)) + 1] = {};
        const bool keyboard = ::ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys) >= 0 && testBit(keys, KEY_A) &&
                              testBit(keys, KEY_Z) && testBit(keys, KEY_SPACE) && testBit(keys, KEY_ENTER);
        ::close(fd);
        if (keyboard) return true;
    }
    return false;
}

PermissionState accessibilityState(const DisplayFacts& facts) {
    return facts.xtest && atspiEnabled() ? PermissionState::granted : PermissionState::denied;
}

PermissionState inputMonitoringState(const DisplayFacts& facts) {
    return keyboardDeviceReadable() || facts.xinput2 ? PermissionState::granted : PermissionState::denied;
}

}  // namespace

PermissionSnapshot PermissionService::snapshot() {
    PermissionSnapshot snapshot;
    snapshot.microphone = soundServerState(false, kSoundServerCheck);
    const DisplayFacts facts = displayFacts();
    snapshot.accessibility = accessibilityState(facts);
    snapshot.inputMonitoring = inputMonitoringState(facts);
    return snapshot;
}

PermissionState PermissionService::accessibility() { return accessibilityState(displayFacts()); }

asio::awaitable<bool> PermissionService::requestMicrophoneAccess() {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [](auto handler) {
            // Keeps the caller's executor from running out of work while the worker waits.
            auto executor = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
            auto finish = [handler = std::move(handler), executor](bool granted) mutable {
                asio::post(executor, [handler = std::move(handler), granted]() mutable { std::move(handler)(granted); });
            };
            auto shared = std::make_shared<decltype(finish)>(std::move(finish));
            try {
                std::thread([shared] {
                    (*shared)(soundServerState(true, kSoundServerRequest) == PermissionState::granted);
                }).detach();
            } catch (const std::system_error&) {
                (*shared)(false);
            }
        },
        asio::use_awaitable);
}

bool PermissionService::requestAccessibilityAccess() {
    if (auto bus = SessionBus::connect(kBusTimeoutMs)) {
        bus->setBooleanProperty("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status", "IsEnabled", true, kBusTimeoutMs);
    }
    return accessibilityState(displayFacts()) == PermissionState::granted;
}

bool PermissionService::requestInputMonitoringAccess() {
    return inputMonitoringState(displayFacts()) == PermissionState::granted;
}

}  // namespace murmurly
