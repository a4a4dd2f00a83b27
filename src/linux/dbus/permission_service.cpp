/*
 * Keeps a live picture of three permissions and tells a handler when it changes. One PulseAudio
 * threaded main loop watches the sound server, the session bus descriptor and the udev monitor,
 * while reads that may block go to a bounded worker. Their results meet in update(), which stores
 * them under stateMutex, compares snapshots and calls the handler after unlocking. The watches
 * themselves are guarded by the loop's lock, and lifeMutex, taken before that lock, keeps the
 * worker's set-up from using a loop that stop() has freed. Requests re-read the facts, or
 * reconnect to the sound server, and answer from the outcome.
 */
#include "linux/dbus/permission_service.h"

#include <dbus/dbus.h>
#include <libudev.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/app_identity.h"
#include "core/bounded_worker.h"
#include "linux/dbus/permission_probes.h"
#include "linux/dbus/session_bus.h"

namespace murmurly {

namespace {

using namespace std::chrono_literals;

constexpr int kBusTimeoutMs = 2000;
// Starting a sound server on request takes longer than finding a running one.
constexpr pa_usec_t kMicrophoneRequest = 5 * PA_USEC_PER_SEC;
// While no sound server answers, connecting again after 1 s, 2 s, 4 s ... 32 s.
constexpr pa_usec_t kFirstRetry = 1 * PA_USEC_PER_SEC;
constexpr pa_usec_t kLastRetry = 32 * PA_USEC_PER_SEC;
// How long the constructor waits for the first answers.
constexpr auto kFirstAnswers = 400ms;

// The match rule in openBus() spells out this path and the interface below once more, so a change
// has to be made in both places.
constexpr char kA11yPath[] = "/org/a11y/bus";
constexpr char kA11yStatus[] = "org.a11y.Status";

bool isGranted(PermissionState s) { return s == PermissionState::granted; }

}  // namespace

struct PermissionService::Impl : std::enable_shared_from_this<PermissionService::Impl> {
    // Reads that may block (the session bus, the X display) run here, never on the loop's
    // thread, so that a bus that hangs holds up nothing else.
    BoundedWorker worker{std::chrono::seconds(2), "permissions"};
    std::shared_ptr<PermissionProbes> probes;  // set before start()
    // Guards stopped and is held for as long as setUp() touches the loop. Taken before the loop's
    // lock, in setUp() and stop() alike; the opposite order could deadlock.
    std::mutex lifeMutex;
    bool stopped = false;

    // ---- the state, read by any thread -------------------------------------------------
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    PermissionState microphone = PermissionState::notDetermined;
    // Set by success and failure alike. It tells "asked, and no server answered" from "not asked
    // yet", as microphone is notDetermined in both cases.
    bool microphoneAnswered = false;
    bool atspi = false;
    DisplayFacts display;
    bool keyboards = false;
    bool readOnce = false;    // the display and the devices have been read once
    bool busAnswered = false;  // IsEnabled has been read once (or no bus answered)
    std::function<void()> handler;
    PermissionSnapshot published;

    // Call with stateMutex held. Accessibility needs both XTEST and AT-SPI; input monitoring needs
    // just one of its two sources. With xtest true, atspi false, no readable keyboard and xinput2
    // true, the result is accessibility denied and input monitoring granted. Neither is ever
    // notDetermined: both read as denied until their facts arrive.
    PermissionSnapshot snapshotLocked() const {
        PermissionSnapshot s;
        s.microphone = microphone;
        s.accessibility = display.xtest && atspi ? PermissionState::granted : PermissionState::denied;
        s.inputMonitoring = keyboards || display.xinput2 ? PermissionState::granted : PermissionState::denied;
        return s;
    }

    // Applies change under the lock, then tells the handler (outside it) when the
    // snapshot differs from the last one told.
    template <class Change>
    void update(Change change) {
        // A copy, so that the handler can be replaced meanwhile and can itself call snapshot(),
        // which takes the same non-recursive mutex.
        std::function<void()> tell;
        {
            std::lock_guard lock(stateMutex);
            change();
            const PermissionSnapshot now = snapshotLocked();
            if (!(now == published)) {
                published = now;
                tell = handler;
            }
            // Signalled even when the snapshot is unchanged, because the constructor waits on
            // flags that are not part of it, such as microphoneAnswered.
            stateChanged.notify_all();
        }
        if (tell) tell();
    }

    // ---- the watches: one PulseAudio threaded main loop runs them all ------------------
    pa_threaded_mainloop* loop = nullptr;
    pa_mainloop_api* api = nullptr;

    // The sound server.
    pa_context* context = nullptr;
    // Non-null only while a timer is pending. onRetry() frees the event and clears this, so that
    // no other path frees it a second time.
    pa_time_event* retry = nullptr;
    pa_usec_t retryDelay = kFirstRetry;
    struct MicrophoneRequest {
        std::function<void(bool)> finish;
        // Also the request's identity: onRequestDeadline() finds its request by comparing this
        // pointer.
        pa_time_event* deadline = nullptr;
    };
    std::list<MicrophoneRequest> requests;

    // The session bus.
    std::unique_ptr<SessionBus> bus;
    pa_io_event* busEvent = nullptr;

    // Input devices.
    udev* udevContext = nullptr;
    udev_monitor* monitor = nullptr;
    pa_io_event* monitorEvent = nullptr;


    bool start() {
        loop = pa_threaded_mainloop_new();
        if (!loop) return false;
        api = pa_threaded_mainloop_get_api(loop);
        // Held until the loop has started, so its thread dispatches nothing before this function
        // is through with the watches.
        pa_threaded_mainloop_lock(loop);
        connectSound(PA_CONTEXT_NOAUTOSPAWN);
        watchDevices();
        const bool started = pa_threaded_mainloop_start(loop) >= 0;
        pa_threaded_mainloop_unlock(loop);
        if (started) {
            // Posted only once the loop runs, since setUp() registers the bus with it. The weak
            // pointer lets a job still queued at the end do nothing instead of keeping the object
            // alive.
            worker.post([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->setUp();
            });
        }
        return started;
    }

    void stop() {
        {
            std::lock_guard lock(stateMutex);
            // Cleared first, so that updates made while the watches come down find no handler to
            // call.
            handler = nullptr;
        }
        std::lock_guard life(lifeMutex);
        stopped = true;
        if (!loop) return;
        pa_threaded_mainloop_lock(loop);
        for (auto& request : requests) {
            if (request.deadline) api->time_free(request.deadline);
        }
        requests.clear();  // their callers are gone with the process
        if (retry) api->time_free(retry);
        retry = nullptr;
        dropContext();
        closeBus();
        if (monitorEvent) api->io_free(monitorEvent);
        monitorEvent = nullptr;
        // pa_threaded_mainloop_stop() waits for the loop's thread, which needs this lock to
        // finish, so it must be called unlocked.
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
        loop = nullptr;
        // Released after the loop is gone, because onDevice() reads from the monitor on the loop's
        // thread.
        if (monitor) udev_monitor_unref(monitor);
        if (udevContext) udev_unref(udevContext);
    }

    // Loop locked.
    void dropContext() {
        if (!context) return;
        // Disconnecting moves the context to a terminated state. With the callback still set, that
        // would reach soundFailed() and schedule a retry for a connection dropped on purpose.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    // Loop locked. A fresh connection; the state callback says how it went.
    void connectSound(pa_context_flags_t flags) {
        dropContext();
        context = pa_context_new(api, kApplicationName);
        if (!context) return;
        pa_context_set_state_callback(context, &Impl::onSoundState, this);
        if (pa_context_connect(context, nullptr, flags, nullptr) < 0) soundFailed();
    }

    static void onSoundState(pa_context* c, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const pa_context_state_t s = pa_context_get_state(c);
        if (s == PA_CONTEXT_READY) {
            impl->retryDelay = kFirstRetry;
            impl->update([impl] {
                impl->microphone = PermissionState::granted;
                impl->microphoneAnswered = true;
            });
            impl->finishRequests(true);
        } else if (!PA_CONTEXT_IS_GOOD(s)) {
            impl->soundFailed();
        }
    }

    // Loop locked. The server refused, went away or is not there: say so, and look again
    // a little later (the loop is free to call us back only once the context is done).
    void soundFailed() {
        const bool refused = context && pa_context_errno(context) == PA_ERR_ACCESS;
        update([this, refused] {
            microphone = refused ? PermissionState::denied : PermissionState::notDetermined;
            microphoneAnswered = true;
        });
        finishRequests(false);
        if (retry) api->time_free(retry);
        retry = newTimer(retryDelay, &Impl::onRetry);
        // Each call doubles the next wait up to the cap: 1, 2, 4, 8, 16, 32 and then 32 again, as
        // min(64, 32) is 32. A ready connection or a new request resets it to 1 s.
        retryDelay = std::min(retryDelay * 2, kLastRetry);
    }

    // A timer delay from now.
    pa_time_event* newTimer(pa_usec_t delay, pa_time_event_cb_t callback) {
        struct timeval when;
        pa_gettimeofday(&when);
        pa_timeval_add(&when, delay);
        return api->time_new(api, &when, callback, this);
    }

    static void onRetry(pa_mainloop_api* a, pa_time_event* e, const struct timeval*, void* self) {
        auto* impl = static_cast<Impl*>(self);
        a->time_free(e);
        impl->retry = nullptr;
        // Without autospawn: only a request from the user's side may start a sound server, so
        // background retries just look for one.
        impl->connectSound(PA_CONTEXT_NOAUTOSPAWN);
    }

    // Loop locked.
    void finishRequests(bool granted) {
        // Taken out of the member first, so the loop below walks a list that nothing else can
        // change. The finish functions run with the loop locked and should only hand the answer
        // on.
        auto done = std::move(requests);
        requests.clear();
        for (auto& request : done) {
            if (request.deadline) api->time_free(request.deadline);
            request.finish(granted);
        }
    }

    static void onRequestDeadline(pa_mainloop_api* a, pa_time_event* e, const struct timeval*, void* self) {
        auto* impl = static_cast<Impl*>(self);
        a->time_free(e);
        // The event is already freed; its address is merely compared here.
        auto it = std::find_if(impl->requests.begin(), impl->requests.end(),
                               [e](const MicrophoneRequest& r) { return r.deadline == e; });
        if (it == impl->requests.end()) return;
        auto finish = std::move(it->finish);
        // Removed before it is answered, so a connection that succeeds later cannot answer it
        // again. That connection attempt goes on and can still turn microphone to granted.
        impl->requests.erase(it);
        finish(false);
    }

    // Any thread but the loop's.
    void requestMicrophone(std::function<void(bool)> finish) {
        if (!loop) {
            finish(probeSoundServer(true, 5s).state == PermissionState::granted);
            return;
        }
        pa_threaded_mainloop_lock(loop);
        if (context && pa_context_get_state(context) == PA_CONTEXT_READY) {
            pa_threaded_mainloop_unlock(loop);
            finish(true);
            return;
        }
        MicrophoneRequest request{std::move(finish), nullptr};
        request.deadline = newTimer(kMicrophoneRequest, &Impl::onRequestDeadline);
        // Queued before connecting, because connectSound() can fail on the spot and then answers
        // the requests through soundFailed(). Earlier requests stay in the list with their own
        // deadlines and share the new attempt: with one made at 0 s and another at 3 s, a server
        // that is ready at 6 s answers only the second with true, the first having got false at 5
        // s.
        requests.push_back(std::move(request));
        // A fresh attempt that may start a server; it also gets past a server that took
        // the last connection and never answered.
        if (retry) api->time_free(retry);
        retry = nullptr;
        retryDelay = kFirstRetry;
        connectSound(PA_CONTEXT_NOFLAGS);
        pa_threaded_mainloop_unlock(loop);
    }

    // ---- the first reading, on the worker ----------------------------------------------
    void setUp() {
        const DisplayFacts facts = probes->display();
        const bool readable = probeKeyboardReadable();
        // Stored before the bus is tried, so that a slow bus does not hold back what the display
        // and the devices already showed.
        update([&] {
            display = facts;
            keyboards = readable;
            readOnce = true;
        });
        auto connection = openBus();
        const bool enabled =
            connection &&
            connection->booleanProperty("org.a11y.Bus", kA11yPath, kA11yStatus, "IsEnabled", kBusTimeoutMs).value_or(false);
        {
            std::lock_guard life(lifeMutex);
            // stop() sets this under the same mutex and then frees the loop, so the loop's pointer
            // can be used only after this check and while the mutex is held.
            if (stopped) return;
            pa_threaded_mainloop_lock(loop);
            bus = std::move(connection);
            if (bus && bus->fileDescriptor() >= 0)
                busEvent = api->io_new(api, bus->fileDescriptor(), PA_IO_EVENT_INPUT, &Impl::onBus, this);
            pa_threaded_mainloop_unlock(loop);
        }
        update([&] {
            atspi = enabled;
            busAnswered = true;
        });
        std::lock_guard life(lifeMutex);
        if (stopped) return;
        pa_threaded_mainloop_lock(loop);
        // Messages libdbus read during the blocking call sit in its queue and no longer make the
        // descriptor readable, so onBus() might not run for them until something else arrives.
        drainBus();  // what came in while IsEnabled was read
        pa_threaded_mainloop_unlock(loop);
    }

    // IsEnabled read afresh on the worker, after a change the signal did not carry.
    void rereadAtspi() {
        // Posted because this is reached from the loop's thread, where a blocking bus call would
        // hold up the sound and device watches too. No answer counts as not enabled.
        worker.post([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            const auto enabled = self->probes->atspiEnabled(kBusTimeoutMs);
            self->update([&] { self->atspi = enabled.value_or(false); });
        });
    }

    // ---- AT-SPI's IsEnabled on the session bus ------------------------------------------
    // A connection with the two signals of interest matched; nullptr when no bus answers
    // in time.
    std::unique_ptr<SessionBus> openBus() {
        auto bus = probes->buses().connect(kBusTimeoutMs);
        if (!bus) return nullptr;
        // A bus too slow for these will be as slow for IsEnabled: it reads as not enabled.
        bus->addMatch("type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                      "path='/org/a11y/bus',arg0='org.a11y.Status'",
                      kBusTimeoutMs);
        bus->watchOwner("org.a11y.Bus", kBusTimeoutMs);
        return bus;
    }

    // Loop locked.
    void closeBus() {
        if (busEvent) api->io_free(busEvent);
        // The event goes before the connection whose descriptor it watches.
        busEvent = nullptr;
        bus.reset();
    }

    static void onBus(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->bus) impl->drainBus();
    }

    // Handles every message waiting (some may have come in during a blocking call).
    void drainBus() {
        bool reread = false;
        // Holds the last value seen in this batch: a signal with true followed by one with false
        // leads to a single update, to false.
        std::optional<bool> told;
        while (bus) {
            DBusMessage* m = bus->popMessage();
            if (!m) break;
            if (dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected")) {
                dbus_message_unref(m);
                // A lost bus outweighs what this batch gathered: told and reread are dropped and
                // AT-SPI reads as off.
                closeBus();
                update([this] { atspi = false; });
                return;
            }
            if (dbus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged")) {
                // The accessibility bus has started, gone or changed hands, and the signal says
                // nothing of IsEnabled, so the value has to be asked for.
                reread = true;
            } else if (dbus_message_is_signal(m, "org.freedesktop.DBus.Properties", "PropertiesChanged")) {
                readChangedProperty(m, told, reread);
            }
            dbus_message_unref(m);
        }
        if (told) update([this, value = *told] { atspi = value; });
        if (reread) rereadAtspi();
    }

    // PropertiesChanged(interface, changed a{sv}, invalidated as) of org.a11y.Status.
    static void readChangedProperty(DBusMessage* m, std::optional<bool>& value, bool& reread) {
        // Leaves value and reread as they were unless IsEnabled is named. A change of IsEnabled to
        // true gives value true; an interface listing it only as invalidated gives no value and
        // sets reread. The type checks come before each read because libdbus does not convert
        // arguments.
        DBusMessageIter iter, dict, entry, variant;
        if (!dbus_message_iter_init(m, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) return;
        const char* interface = nullptr;
        dbus_message_iter_get_basic(&iter, &interface);
        if (std::string_view(interface) != kA11yStatus || !dbus_message_iter_next(&iter) ||
            dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY)
            return;
        for (dbus_message_iter_recurse(&iter, &dict); dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
             dbus_message_iter_next(&dict)) {
            dbus_message_iter_recurse(&dict, &entry);
            const char* name = nullptr;
            dbus_message_iter_get_basic(&entry, &name);
            if (std::string_view(name) != "IsEnabled" || !dbus_message_iter_next(&entry)) continue;
            dbus_message_iter_recurse(&entry, &variant);
            if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_BOOLEAN) continue;
            // libdbus writes a full dbus_bool_t, which is wider than bool, so value cannot be
            // passed to it directly.
            dbus_bool_t b = FALSE;
            dbus_message_iter_get_basic(&variant, &b);
            value = b != FALSE;
        }
        if (dbus_message_iter_next(&iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_ARRAY) {
            DBusMessageIter names;
            for (dbus_message_iter_recurse(&iter, &names); dbus_message_iter_get_arg_type(&names) == DBUS_TYPE_STRING;
                 dbus_message_iter_next(&names)) {
                const char* name = nullptr;
                dbus_message_iter_get_basic(&names, &name);
                if (std::string_view(name) == "IsEnabled") reread = true;
            }
        }
    }

    // ---- input devices through udev -----------------------------------------------------
    void watchDevices() {
        udevContext = udev_new();
        if (!udevContext) return;
        // Events from "udev" are sent after its rules have run, so a new device node already has
        // its final permissions when probeKeyboardReadable() tries to open it.
        monitor = udev_monitor_new_from_netlink(udevContext, "udev");
        if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "input", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            if (monitor) udev_monitor_unref(monitor);
            monitor = nullptr;
            // Without a monitor, keyboards changes only through the first reading and
            // requestInputMonitoringAccess().
            return;
        }
        monitorEvent = api->io_new(api, udev_monitor_get_fd(monitor), PA_IO_EVENT_INPUT, &Impl::onDevice, this);
    }

    static void onDevice(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
        auto* impl = static_cast<Impl*>(self);
        while (udev_device* device = udev_monitor_receive_device(impl->monitor)) udev_device_unref(device);
        // Which device came or went does not matter: the events are emptied out first, and one
        // fresh scan then covers the whole batch, for example the several nodes of one newly
        // plugged keyboard.
        const bool readable = probeKeyboardReadable();
        impl->update([impl, readable] { impl->keyboards = readable; });
    }
};

PermissionService::PermissionService(std::shared_ptr<PermissionProbes> workers) : impl_(std::make_shared<Impl>()) {
    impl_->probes = std::move(workers);
    auto& probes = impl_->probes;
    if (!impl_->start()) {
        // No loop to watch with: one reading now, and afresh on every request.
        const auto sound = probeSoundServer(false, std::chrono::seconds(2));
        const DisplayFacts facts = probes->display();
        const bool readable = probeKeyboardReadable();
        const bool enabled = probes->atspiEnabled(kBusTimeoutMs).value_or(false);
        impl_->update([&] {
            impl_->microphone = sound.state;
            impl_->microphoneAnswered = true;
            impl_->display = facts;
            impl_->keyboards = readable;
            impl_->atspi = enabled;
            impl_->readOnce = true;
        });
        return;
    }
    std::unique_lock lock(impl_->stateMutex);
    // Waits for the three first answers, but not beyond the limit. Whatever comes later reaches
    // the state through update(), so a snapshot taken right after a slow start can still show the
    // defaults.
    impl_->stateChanged.wait_for(lock, kFirstAnswers, [&] { 
        return impl_->readOnce && impl_->busAnswered && impl_->microphoneAnswered;
    });
}

// Stopped explicitly, as a worker job may hold a reference to Impl for a while and so delay its
// destructor.
PermissionService::~PermissionService() { impl_->stop(); }

PermissionSnapshot PermissionService::snapshot() {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->snapshotLocked();
}

PermissionState PermissionService::accessibility() { return snapshot().accessibility; }

void PermissionService::setChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->stateMutex);
    impl_->handler = std::move(handler);
    // The current snapshot becomes the baseline, so the handler hears only of changes from now on.
    // A microphone granted before this call does not trigger it.
    impl_->published = impl_->snapshotLocked();
}

asio::awaitable<bool> PermissionService::requestMicrophoneAccess() {
    Impl* impl = impl_.get();
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [impl](auto handler) {
            // The caller's executor (the coordinator's) keeps its own work while it waits.
            auto executor = asio::get_associated_executor(handler);
            // The completion handler can only be moved, while std::function needs something
            // copyable, hence the shared holder.
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            impl->requestMicrophone([held, executor](bool granted) {
                // The answer can come on the loop's thread with its lock held; posting resumes the
                // coroutine on the caller's executor instead.
                asio::post(executor, [held, granted]() mutable { std::move(*held)(granted); });
            });
        },
        asio::use_awaitable);
}

bool PermissionService::requestAccessibilityAccess() {
    auto& probes = impl_->probes;
    // The result is not used: the value read back below decides, so AT-SPI that was already on
    // counts even if setting it failed.
    probes->enableAtspi(kBusTimeoutMs);
    const bool enabled = probes->atspiEnabled(kBusTimeoutMs).value_or(false);
    const DisplayFacts facts = probes->display();
    impl_->update([&] {
        impl_->atspi = enabled;
        impl_->display = facts;
    });
    // Turning AT-SPI on is not enough by itself: without XTEST on the display this is still false.
    return isGranted(snapshot().accessibility);
}

bool PermissionService::requestInputMonitoringAccess() {
    auto& probes = impl_->probes;
    // There is nothing to switch on here, so the request amounts to a fresh look. A display with
    // XInput 2 is enough for true even when no keyboard device can be read.
    const bool readable = probeKeyboardReadable();
    const DisplayFacts facts = probes->display();
    impl_->update([&] {
        impl_->keyboards = readable;
        impl_->display = facts;
    });
    return isGranted(snapshot().inputMonitoring);
}

}  // namespace murmurly
