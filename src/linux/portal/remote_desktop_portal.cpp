#include "linux/portal/remote_desktop_portal.h"

#include <dbus/dbus.h>

#include <atomic>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <linux/input-event-codes.h>

#include <thread>

#include "linux/dbus/session_bus.h"
#include "linux/portal/portal_app_registration.h"
#include "linux/portal/portal_messages.h"

namespace murmurly {
namespace {

constexpr const char* portalService = portal::service;
constexpr const char* portalPath = portal::path;
constexpr char remoteDesktop[] = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* requestInterface = portal::requestInterface;
constexpr const char* sessionInterface = portal::sessionInterface;
constexpr int callMs = 3000;
// Device types of the portal (a bit mask).
constexpr dbus_uint32_t keyboardDevice = 1;
// SelectDevices' persist_mode (version 2): remembered until the user revokes it.
constexpr dbus_uint32_t persistUntilRevoked = 2;

using portal::Option;
using portal::appendOptions;

// A portal Response: its code (0 granted, 1 refused by the user, 2 anything else) and the
// results this client reads.
struct Response {
    dbus_uint32_t code = 2;
    std::string sessionHandle;
    dbus_uint32_t devices = 0;
    std::string restoreToken;
};

std::optional<Response> readResponse(DBusMessage* signal) {
    DBusMessageIter top, array;
    Response response;
    if (!dbus_message_iter_init(signal, &top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_UINT32)
        return std::nullopt;
    dbus_message_iter_get_basic(&top, &response.code);
    if (!dbus_message_iter_next(&top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY) return response;
    dbus_message_iter_recurse(&top, &array);
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, value;
        dbus_message_iter_recurse(&array, &entry);
        const char* name = nullptr;
        dbus_message_iter_get_basic(&entry, &name);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &value);
        const int type = dbus_message_iter_get_arg_type(&value);
        const std::string key = name ? name : "";
        if (key == "session_handle" && (type == DBUS_TYPE_STRING || type == DBUS_TYPE_OBJECT_PATH)) {
            const char* handle = nullptr;
            dbus_message_iter_get_basic(&value, &handle);
            response.sessionHandle = handle ? handle : "";
        } else if (key == "restore_token" && type == DBUS_TYPE_STRING) {
            const char* token = nullptr;
            dbus_message_iter_get_basic(&value, &token);
            response.restoreToken = token ? token : "";
        } else if (key == "devices" && type == DBUS_TYPE_UINT32) {
            dbus_message_iter_get_basic(&value, &response.devices);
        }
        dbus_message_iter_next(&array);
    }
    return response;
}

// A fresh token for request and session handles, unique in this process.
std::string nextToken(const char* kind) {
    static std::atomic<unsigned> counter{0};
    return std::string("murmurly_") + kind + std::to_string(++counter);
}

}  // namespace

struct RemoteDesktopPortal::Impl {
    std::unique_ptr<SessionBus> bus;
    std::string session;  // the session's object path once created

    // The object path the portal gives a request made with token (its documented form):
    // the sender's unique name without ':' and with '_' for '.'.
    std::string requestPath(const std::string& token) const {
        std::string sender = bus->uniqueName();
        if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
        for (char& c : sender)
            if (c == '.') c = '_';
        return std::string(portalPath) + "/request/" + sender + "/" + token;
    }

    // Calls a portal method that answers through a Request and waits for its Response.
    // `build` appends the arguments before the options; `options` get the handle token.
    // `unanswered` tells that no answer came in time, `vanished` that the portal left the bus
    // while it was asked (it will never answer).
    template <class Build>
    std::optional<Response> request(const char* method, Build build, std::vector<Option> options,
                                    std::chrono::milliseconds answerWait, bool& unanswered, bool& vanished) {
        unanswered = false;
        vanished = false;
        const std::string token = nextToken("request");
        const std::string path = requestPath(token);
        // Listen before asking: the answer can come before the call returns.
        const std::string rule = std::string("type='signal',interface='") + requestInterface +
                                 "',member='Response',path='" + path + "'";
        if (!bus->addMatch(rule, callMs)) return std::nullopt;
        DBusMessage* m = dbus_message_new_method_call(portalService, portalPath, remoteDesktop, method);
        if (!m) return std::nullopt;
        DBusMessageIter args;
        dbus_message_iter_init_append(m, &args);
        options.emplace_back("handle_token", token);
        if (!build(&args) || !appendOptions(&args, options)) {
            dbus_message_unref(m);
            return std::nullopt;
        }
        DBusMessagePtr reply(bus->call(m, callMs));
        const char* handle = nullptr;
        if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID)) {
            vanished = !bus->nameHasOwner(portalService, callMs);
            return std::nullopt;
        }
        // Older portals answered on a path of their own choosing.
        const std::string answerPath = handle ? handle : path;
        if (answerPath != path) {
            bus->addMatch(std::string("type='signal',interface='") + requestInterface +
                              "',member='Response',path='" + answerPath + "'",
                          callMs);
        }
        DBusMessagePtr signal(bus->waitForSignal(requestInterface, "Response", answerPath, int(answerWait.count()),
                                                 portalService, vanished));
        if (vanished || !bus->isConnected()) return std::nullopt;
        if (!signal) {
            unanswered = true;
            // Withdraw the question, so no dialog is left behind.
            DBusMessagePtr closed(bus->call(
                dbus_message_new_method_call(portalService, answerPath.c_str(), requestInterface, "Close"), callMs));
            return std::nullopt;
        }
        return readResponse(signal.get());
    }

    bool appendSession(DBusMessageIter* args) const {
        const char* handle = session.c_str();
        return dbus_message_iter_append_basic(args, DBUS_TYPE_OBJECT_PATH, &handle);
    }

    void closeSession() {
        if (session.empty()) return;
        DBusMessagePtr reply(bus->call(
            dbus_message_new_method_call(portalService, session.c_str(), sessionInterface, "Close"), callMs));
        session.clear();
    }
};

RemoteDesktopPortal::RemoteDesktopPortal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RemoteDesktopPortal::~RemoteDesktopPortal() { impl_->closeSession(); }

std::unique_ptr<RemoteDesktopPortal> RemoteDesktopPortal::connect(SessionBusConnections& buses, int timeoutMs,
                                                                  const std::string& appId) {
    auto bus = buses.connect(timeoutMs);
    if (!bus || bus->uniqueName().empty()) return nullptr;
    // Before any other portal call: the portal ties the connection to an id at its first.
    // Without it (Debian 12's portal has no registry, or the .desktop file is not
    // installed) the keyboard is still asked for; the answer may not be remembered.
    std::string unregistered = "no application id";
    if (!appId.empty() && registerWithPortal(*bus, appId, timeoutMs, unregistered) == PortalRegistration::registered)
        unregistered.clear();
    // A portal that dies while it asks the user will never answer: the bus tells.
    if (!bus->watchOwner(portalService, timeoutMs)) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->bus = std::move(bus);
    std::unique_ptr<RemoteDesktopPortal> portal(new RemoteDesktopPortal(std::move(impl)));
    portal->unregistered_ = unregistered;
    return portal;
}

std::string RemoteDesktopPortal::remembering() const {
    if (version_ < 2) return "asks once per run";
    // Unregistered, the answer is kept under no id: GNOME 48 restored it, others need not.
    if (!unregistered_.empty())
        return "asks once and may ask again at a later start: the portal does not know Murmurly's application id (" +
               unregistered_ + ")";
    return "asks once and remembers the answer";
}

bool RemoteDesktopPortal::offersKeyboard(int timeoutMs, std::string& why) {
    const char* interface = remoteDesktop;
    const char* property = "AvailableDeviceTypes";
    DBusMessage* m =
        dbus_message_new_method_call(portalService, portalPath, "org.freedesktop.DBus.Properties", "Get");
    if (!m || !dbus_message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                        DBUS_TYPE_INVALID)) {
        if (m) dbus_message_unref(m);
        why = "no RemoteDesktop portal";
        return false;
    }
    DBusMessagePtr reply(impl_->bus->call(m, timeoutMs));
    DBusMessageIter top, value;
    if (!reply || !dbus_message_iter_init(reply.get(), &top) ||
        dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_VARIANT) {
        why = "no RemoteDesktop portal answers on the session bus";
        return false;
    }
    dbus_message_iter_recurse(&top, &value);
    dbus_uint32_t types = 0;
    if (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_UINT32) dbus_message_iter_get_basic(&value, &types);
    if (!(types & keyboardDevice)) {
        why = "the RemoteDesktop portal offers no keyboard";
        return false;
    }
    version_ = 1;
    const char* versionProperty = "version";
    DBusMessage* v =
        dbus_message_new_method_call(portalService, portalPath, "org.freedesktop.DBus.Properties", "Get");
    if (v && dbus_message_append_args(v, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &versionProperty,
                                      DBUS_TYPE_INVALID)) {
        DBusMessagePtr versionReply(impl_->bus->call(v, timeoutMs));
        DBusMessageIter vtop, vvalue;
        if (versionReply && dbus_message_iter_init(versionReply.get(), &vtop) &&
            dbus_message_iter_get_arg_type(&vtop) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&vtop, &vvalue);
            dbus_uint32_t n = 0;
            if (dbus_message_iter_get_arg_type(&vvalue) == DBUS_TYPE_UINT32) dbus_message_iter_get_basic(&vvalue, &n);
            if (n > 0) version_ = n;
        }
    } else if (v) {
        dbus_message_unref(v);
    }
    return true;
}

RemoteDesktopPortal::Answer RemoteDesktopPortal::requestKeyboard(std::chrono::milliseconds answerWait,
                                                                std::string& why, std::string& restoreToken) {
    Impl& p = *impl_;
    p.closeSession();
    started_ = false;
    bool unanswered = false;
    bool vanished = false;
    const auto failed = [&](const char* reason) {
        if (vanished) {
            why = "the RemoteDesktop portal left the session bus";
            return Answer::vanished;
        }
        why = reason;
        return Answer::failed;
    };

    const std::string sessionToken = nextToken("session");
    auto created = p.request(
        "CreateSession", [](DBusMessageIter*) { return true; }, {{"session_handle_token", sessionToken}},
        std::chrono::milliseconds(callMs), unanswered, vanished);
    if (!created || created->code != 0 || created->sessionHandle.empty())
        return failed("the RemoteDesktop portal did not create a session");
    p.session = created->sessionHandle;

    std::vector<Option> devices{{"types", keyboardDevice}};
    const std::string offeredToken = restoreToken;
    if (version_ >= 2) {
        devices.emplace_back("persist_mode", persistUntilRevoked);
        if (!offeredToken.empty()) devices.emplace_back("restore_token", offeredToken);
    }
    auto selected = p.request(
        "SelectDevices", [&p](DBusMessageIter* args) { return p.appendSession(args); }, std::move(devices),
        std::chrono::milliseconds(callMs), unanswered, vanished);
    if (!selected || selected->code != 0) {
        p.closeSession();
        return failed("the RemoteDesktop portal did not offer its keyboard");
    }

    // The portal shows its question now; the answer is the user's.
    auto started = p.request(
        "Start",
        [&p](DBusMessageIter* args) {
            const char* parentWindow = "";
            return p.appendSession(args) && dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &parentWindow);
        },
        {}, answerWait, unanswered, vanished);
    if (!started) {
        if (vanished) {
            p.session.clear();  // gone with the portal
            return failed("");
        }
        p.closeSession();
        if (unanswered) {
            why = "nobody answered the desktop's question about sending keys";
            return Answer::unanswered;
        }
        return failed("the RemoteDesktop portal did not start its session");
    }
    if (started->code != 0 || !(started->devices & keyboardDevice)) {
        p.closeSession();
        // A no revokes what was remembered.
        if (started->code == 1) restoreToken.clear();
        why = started->code == 1 ? "the user did not allow Murmurly to send keys"
                                 : "the desktop did not allow Murmurly to send keys";
        return started->code == 1 || started->code == 0 ? Answer::refused : Answer::failed;
    }
    started_ = true;
    // Only a session asked to persist gives a token that means anything.
    restoreToken = version_ >= 2 ? started->restoreToken : std::string();
    // mutter drops the first key of a new injection session: a Shift tapped first is the
    // one lost (it types nothing anywhere).
    if (key(KEY_LEFTSHIFT, true)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        key(KEY_LEFTSHIFT, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Answer::granted;
}

bool RemoteDesktopPortal::key(int code, bool pressed) {
    Impl& p = *impl_;
    if (!started_ || p.session.empty()) return false;
    DBusMessage* m = dbus_message_new_method_call(portalService, portalPath, remoteDesktop, "NotifyKeyboardKeycode");
    if (!m) return false;
    DBusMessageIter args;
    dbus_message_iter_init_append(m, &args);
    const dbus_int32_t keycode = code;
    const dbus_uint32_t state = pressed ? 1 : 0;
    if (!p.appendSession(&args) || !appendOptions(&args, {}) ||
        !dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &keycode) ||
        !dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &state)) {
        dbus_message_unref(m);
        return false;
    }
    DBusMessagePtr reply(p.bus->call(m, callMs));
    if (!reply) {
        // The session is over (ended from the desktop's indicator, or the portal went away).
        started_ = false;
        p.session.clear();
        return false;
    }
    return true;
}

}  // namespace murmurly
