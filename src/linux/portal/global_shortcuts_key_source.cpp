/*
 * Holds one portal session for one push-to-talk key and turns the desktop's signals about it into
 * press and release events. Setup blocks: start registers the application, creates the session,
 * adds the match rules and sends the bind request, in that order. From then on the descriptor
 * watch calls read, which pops each queued message and lets handle sort it into a binding answer,
 * a key edge or the end of the session. Both phases work on the same Impl, whose session path,
 * bind request path and shortcut id decide which signals count as ours. Callbacks may destroy the
 * source, so a weak pointer to aliveToken is checked after them.
 */
#include "linux/portal/global_shortcuts_key_source.h"

#include <dbus/dbus.h>

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "core/app_identity.h"
#include "core/portal_trigger.h"
#include "linux/dbus/session_bus.h"
#include "linux/dbus/session_bus_connections.h"
#include "linux/portal/portal_app_registration.h"
#include "linux/portal/portal_messages.h"
#include "linux/evdev/descriptor_watcher.h"

namespace murmurly {
namespace {

constexpr const char* portalService = portal::service;
constexpr const char* portalPath = portal::path;
constexpr char shortcutsInterface[] = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* requestInterface = portal::requestInterface;
constexpr const char* sessionInterface = portal::sessionInterface;
constexpr char busService[] = "org.freedesktop.DBus";
// Limit for each blocking step, not for the whole setup: the match rule, the method call and the
// wait for the Response in createSession get it separately. The session that probe creates uses it
// too, whatever timeoutMs its caller gave.
constexpr int callMs = 3000;

using portal::appendOptions;

// Takes string and object path values, since session handles may come as either; other types give
// an empty string. The type is checked first because libdbus must not read a basic value as the
// wrong type. The text belongs to the message, hence the copy.
std::string stringOf(DBusMessageIter* iter) {
    const int type = dbus_message_iter_get_arg_type(iter);
    if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return {};
    const char* text = nullptr;
    dbus_message_iter_get_basic(iter, &text);
    return text ? text : "";
}

// What this client reads of a Response or of ShortcutsChanged.
struct Answer {
    // Portal response codes: 0 success, 1 cancelled by the user, 2 ended in some other way.
    // readShortcuts does not set it, so it says nothing about a ShortcutsChanged signal.
    dbus_uint32_t code = 2;
    std::string sessionHandle;
    bool listsShortcut = false;  // the results name our shortcut
    std::string triggerDescription;
};

// Reads an a(sa{sv}) of shortcuts: whether ours is there and how the desktop describes its key.
void readShortcuts(DBusMessageIter* list, const std::string& id, Answer& answer) {
    if (dbus_message_iter_get_arg_type(list) != DBUS_TYPE_ARRAY) return;
    DBusMessageIter item;
    dbus_message_iter_recurse(list, &item);
    while (dbus_message_iter_get_arg_type(&item) == DBUS_TYPE_STRUCT) {
        DBusMessageIter field;
        dbus_message_iter_recurse(&item, &field);
        const bool ours = stringOf(&field) == id;
        // The iterator moves from the id to the properties only for our entry. An entry without a
        // properties array does not count as listed; one without a trigger_description does, and
        // leaves the description empty, which handle tells apart from a bound key.
        if (ours && dbus_message_iter_next(&field) && dbus_message_iter_get_arg_type(&field) == DBUS_TYPE_ARRAY) {
            answer.listsShortcut = true;
            DBusMessageIter properties;
            dbus_message_iter_recurse(&field, &properties);
            while (dbus_message_iter_get_arg_type(&properties) == DBUS_TYPE_DICT_ENTRY) {
                DBusMessageIter entry, value;
                dbus_message_iter_recurse(&properties, &entry);
                const std::string name = stringOf(&entry);
                dbus_message_iter_next(&entry);
                // The dictionary value is a variant, so one more recursion is needed to reach the
                // string inside it.
                dbus_message_iter_recurse(&entry, &value);
                if (name == "trigger_description") answer.triggerDescription = stringOf(&value);
                dbus_message_iter_next(&properties);
            }
        }
        dbus_message_iter_next(&item);
    }
}

// Reads the (u a{sv}) body of a Response. Without a leading code there is no answer at all; with a
// code but no results the answer has empty fields, which createSession rejects for want of a
// session handle. Unknown result names are skipped.
std::optional<Answer> readResponse(DBusMessage* signal, const std::string& id = {}) {
    DBusMessageIter top, array;
    Answer answer;
    if (!dbus_message_iter_init(signal, &top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_UINT32)
        return std::nullopt;
    dbus_message_iter_get_basic(&top, &answer.code);
    if (!dbus_message_iter_next(&top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY) return answer;
    dbus_message_iter_recurse(&top, &array);
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, value;
        dbus_message_iter_recurse(&array, &entry);
        const std::string name = stringOf(&entry);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &value);
        if (name == "session_handle") answer.sessionHandle = stringOf(&value);
        if (name == "shortcuts") readShortcuts(&value, id, answer);
        dbus_message_iter_next(&array);
    }
    return answer;
}

// The counter is shared by the whole process, so two requests on one connection never wait on the
// same path: the first token is murmurly_shortcuts1, the next murmurly_shortcuts2.
std::string nextRequestToken() {
    static std::atomic<unsigned> counter{0};
    return "murmurly_shortcuts" + std::to_string(++counter);
}

}  // namespace

// The source's state and its message handling, kept on the heap so that the watch callback can
// hold its address. probe also uses one without an owner, which works only because createSession
// and closeSession never touch owner.
struct GlobalShortcutsKeySource::Impl {
    GlobalShortcutsKeySource* owner = nullptr;
    std::unique_ptr<SessionBus> bus;
    std::shared_ptr<DescriptorWatching> watcher;
    // Declared after bus and watcher, so it is destroyed before them and the loop stops watching
    // the descriptor while the connection still exists.
    std::unique_ptr<DescriptorWatch> watch;
    std::string session;     // the session's object path
    // Set before the request goes out; handle compares the path of each Response with it, so an
    // answer to another request is not taken for the binding.
    std::string bindPath;    // the request BindShortcuts answers on
    std::string shortcut;    // the shortcut's id
    State state = State::asking;
    std::string unregistered;  // why the portal did not register the application, if it did not
    std::string status = "waiting for the desktop to bind the key";
    ShortcutHold hold;
    // Owned by this Impl alone. A weak pointer to it expires when a callback has destroyed the
    // source, and can still be asked then, unlike a member.
    std::shared_ptr<bool> aliveToken = std::make_shared<bool>(true);

    // The portal's documented request path for a token: the sender's unique name without
    // ':' and with '_' for '.'.
    std::string requestPath(const std::string& token) const {
        // For example, unique name ":1.42" and token "murmurly_shortcuts3" give a path ending in
        // "/request/1_42/murmurly_shortcuts3". Object path elements allow neither ':' nor '.'.
        std::string sender = bus->uniqueName();
        if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
        for (char& c : sender)
            if (c == '.') c = '_';
        return std::string(portalPath) + "/request/" + sender + "/" + token;
    }

    bool listen(const std::string& path) {
        return bus->addMatch(std::string("type='signal',interface='") + requestInterface +
                                 "',member='Response',path='" + path + "'",
                             callMs);
    }

    // The application's id, from its installed desktop file; GNOME binds nothing for a client
    // without one. Portals before the registry (Debian 12's) take the id from elsewhere.
    // Empty when registered (or the portal has no registry to register with); else why not.
    std::string registerApplication() {
        std::string why;
        // An unsupported registry also fills why, but that is dropped here: only a failed
        // registration is worth telling the user later.
        return registerWithPortal(*bus, kBundleIdentifier, callMs, why) == PortalRegistration::failed ? why
                                                                                                      : std::string();
    }

    bool createSession(const char* handleToken, std::string& why) {
        const std::string token = nextRequestToken();
        const std::string path = requestPath(token);
        // The match rule goes in before the call, because the portal may send its Response as soon
        // as it has the request; a rule added after the reply could miss it.
        if (!listen(path)) {
            why = "the session bus refused to route the portal's answer";
            return false;
        }
        DBusMessage* m = dbus_message_new_method_call(portalService, portalPath, shortcutsInterface, "CreateSession");
        if (!m) return false;
        DBusMessageIter args;
        dbus_message_iter_init_append(m, &args);
        if (!appendOptions(&args, {{"handle_token", token}, {"session_handle_token", handleToken}})) {
            dbus_message_unref(m);
            return false;
        }
        SessionBus::CallError error;
        // The message is not released here after this: call takes it over, unlike on the failure
        // path above.
        DBusMessagePtr reply(bus->call(m, callMs, error));
        if (!reply) {
            why = "the GlobalShortcuts portal did not create a session (" + error.message + ")";
            return false;
        }
        const char* handle = nullptr;
        dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID);
        const std::string answerPath = handle ? handle : path;
        // The reply names the request's real path. A portal that does not follow the token
        // convention returns another one, and then that path needs its own rule before the wait.
        if (answerPath != path) listen(answerPath);
        bool vanished = false;
        DBusMessagePtr signal(
            bus->waitForSignal(requestInterface, "Response", answerPath, callMs, portalService, vanished));
        auto answer = signal ? readResponse(signal.get()) : std::nullopt;
        // Success needs both code 0 and a session handle, since every later step addresses the
        // session by that path.
        if (!answer || answer->code != 0 || answer->sessionHandle.empty()) {
            why = vanished ? "the portal left the session bus" : "the GlobalShortcuts portal did not create a session";
            return false;
        }
        session = answer->sessionHandle;
        return true;
    }

    // Asks for the binding without waiting: the desktop may ask the user first.
    bool askBinding(const std::string& trigger, std::string& why) {
        // The id must be set before the request is sent: handle uses it to find our entry in the
        // answer and to filter key signals.
        shortcut = shortcutId(trigger);
        const std::string token = nextRequestToken();
        bindPath = requestPath(token);
        if (!listen(bindPath)) {
            why = "the session bus refused to route the portal's answer";
            return false;
        }
        DBusMessage* m = dbus_message_new_method_call(portalService, portalPath, shortcutsInterface, "BindShortcuts");
        if (!m) return false;
        DBusMessageIter args, list, item;
        dbus_message_iter_init_append(m, &args);
        const char* handle = session.c_str();
        const char* id = shortcut.c_str();
        const char* parentWindow = "";
        // BindShortcuts takes the session path, an array of (id, properties) structs with one
        // entry here, a parent window and the options. Each step runs only if the ones before it
        // worked, and containers close innermost first, as libdbus requires.
        bool ok = dbus_message_iter_append_basic(&args, DBUS_TYPE_OBJECT_PATH, &handle);
        ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "(sa{sv})", &list);
        ok = ok && dbus_message_iter_open_container(&list, DBUS_TYPE_STRUCT, nullptr, &item);
        ok = ok && dbus_message_iter_append_basic(&item, DBUS_TYPE_STRING, &id);
        ok = ok && appendOptions(&item, {{"description", "Push to talk: hold to dictate"}, {"preferred_trigger", trigger}});
        ok = ok && dbus_message_iter_close_container(&list, &item);
        ok = ok && dbus_message_iter_close_container(&args, &list);
        ok = ok && dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parentWindow);
        ok = ok && appendOptions(&args, {{"handle_token", token}});
        // A half-built message is never sent. Only that one is released here, because send was not
        // reached and has not taken it over.
        if (!ok || !bus->send(m)) {
            if (!ok) dbus_message_unref(m);
            why = "the GlobalShortcuts portal could not be asked to bind the key";
            return false;
        }
        return true;
    }

    // An empty optional means that the signal changed nothing about the hold, so no event goes
    // out.
    void edge(std::optional<FnKeyEvent> e) {
        if (e && owner->onEvent) owner->onEvent(*e);
    }

    // State and status are set before the callback so that it can already query them. The
    // registration failure is added only when the key is not bound, as it may explain that; a
    // bound key makes it irrelevant. The callback comes last because it may destroy the source.
    void answered(State answer, std::string text) {
        const bool bound = answer == State::bound;
        state = answer;
        status = std::move(text);
        if (!bound && !unregistered.empty()) status += " (" + unregistered + ")";
        if (owner->onBinding) owner->onBinding(bound, status);
    }

    void ended(const std::string& why) {
        // The watch goes first so that the loop calls no more into an ended source. Clearing the
        // session keeps the destructor from sending Close to a session that is gone.
        watch.reset();
        session.clear();
        state = State::ended;
        status = why;
        const std::weak_ptr<bool> alive = aliveToken;
        // Releases a key that was held when the session ended, before onEnded is told. That
        // release may make the listener destroy the source, so owner is read only after the alive
        // check.
        edge(hold.lost());
        if (!alive.expired() && owner->onEnded) owner->onEnded(why);
    }

    // Reads every message that has come in. A callback may end this source (the key monitor
    // changes its source): nothing of it is touched after that.
    void read() {
        const std::weak_ptr<bool> alive = aliveToken;
        // Checked before each pop, because handle also returns true after a binding or key
        // callback that may have destroyed this object. A false return means the session ended and
        // stops the loop at once.
        while (!alive.expired()) {
            DBusMessagePtr message(bus->popMessage());
            if (!message || !handle(message.get())) return;
        }
    }

    // One message; false when this source has ended.
    bool handle(DBusMessage* raw) {
        // An error can only concern the pending binding, so it counts only while the state is
        // asking. The text is the error's first string argument, or the error's name if it has
        // none.
        if (dbus_message_get_type(raw) == DBUS_MESSAGE_TYPE_ERROR && state == State::asking) {
            // The only call that goes out without waiting for its reply is BindShortcuts.
            const char* text = nullptr;
            dbus_message_get_args(raw, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
            answered(State::refused, std::string("the desktop did not bind the key: ") +
                                (text ? text : dbus_message_get_error_name(raw)));
            return true;
        }
        if (dbus_message_get_type(raw) != DBUS_MESSAGE_TYPE_SIGNAL) return true;
        // libdbus returns null for absent header fields; they become empty strings so that the
        // comparisons below stay valid.
        const std::string interface = dbus_message_get_interface(raw) ? dbus_message_get_interface(raw) : "";
        const std::string member = dbus_message_get_member(raw) ? dbus_message_get_member(raw) : "";
        const std::string path = dbus_message_get_path(raw) ? dbus_message_get_path(raw) : "";
        // libdbus itself queues this signal when the connection drops; it does not come from the
        // bus.
        if (interface == DBUS_INTERFACE_LOCAL && member == "Disconnected") {
            ended("the session bus went away");
            return false;
        }
        if (interface == busService && member == "NameOwnerChanged") {
            const char *name = nullptr, *from = nullptr, *to = nullptr;
            // The arguments are the name, its old owner and its new owner. An empty new owner
            // means that the portal left; a portal that merely appears does not end the session.
            if (dbus_message_get_args(raw, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &from,
                                      DBUS_TYPE_STRING, &to, DBUS_TYPE_INVALID) &&
                std::string(name) == portalService && std::string(to).empty()) {
                ended("the portal left the session bus");
                return false;
            }
            return true;
        }
        if (interface == sessionInterface && member == "Closed" && path == session) {
            ended("the desktop closed the shortcut session");
            return false;
        }
        if (interface == requestInterface && member == "Response" && path == bindPath) {
            // Examples: code 2 with our shortcut listed and "Press F8" is bound; code 0 without a
            // description is keyless; code 1 is refused whatever is listed; code 2 with nothing
            // listed is refused.
            auto answer = readResponse(raw, shortcut);
            // GNOME answers 2 even where it bound the key: the shortcut in the results counts.
            if (answer && answer->listsShortcut && answer->code != 1 && !answer->triggerDescription.empty())
                answered(State::bound, answer->triggerDescription);
            else if (answer && answer->code == 1)
                answered(State::refused, "the user did not add the shortcut");
            else if (answer && answer->code == 0)
                // KDE Plasma 5 registers the shortcut and leaves its key to the user.
                answered(State::keyless, "the desktop registered the shortcut without binding a key to it (a key can "
                                "be assigned to it in the desktop's shortcut settings)");
            else
                // GNOME answers a cancelled question so too.
                answered(State::refused, "the desktop did not bind the key (was its question cancelled?)");
            return true;
        }
        if (interface != shortcutsInterface) return true;
        DBusMessageIter args;
        // The portal's shortcut signals carry the session handle first. The match rule filters by
        // sender and interface only, so signals for another session are dropped here.
        if (!dbus_message_iter_init(raw, &args) || stringOf(&args) != session) return true;
        if (member == "ShortcutsChanged") {
            Answer answer;
            dbus_message_iter_next(&args);
            readShortcuts(&args, shortcut, answer);
            // A later change in the desktop's settings can give a keyless shortcut its key. This
            // updates state and status without calling onBinding; a list without our shortcut
            // changes nothing.
            if (answer.listsShortcut) {
                state = State::bound;
                status = answer.triggerDescription;
            }
            return true;
        }
        // Activated and Deactivated name the shortcut as their second argument; the timestamp and
        // options after it are not read.
        if (!dbus_message_iter_next(&args) || stringOf(&args) != shortcut) return true;
        if (member == "Activated") edge(hold.activated());
        if (member == "Deactivated") edge(hold.deactivated());
        return true;
    }

    void closeSession() {
        // Does nothing without a session or a bus, and clears the path afterwards, so a second
        // call sends nothing.
        if (session.empty() || !bus) return;
        bus->send(dbus_message_new_method_call(portalService, session.c_str(), sessionInterface, "Close"));
        session.clear();
    }
};

GlobalShortcutsKeySource::GlobalShortcutsKeySource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    // Must happen before any message is read, since the callbacks are reached through owner.
    impl_->owner = this;
}

GlobalShortcutsKeySource::~GlobalShortcutsKeySource() {
    // The watch ends before Close is sent, so the loop cannot call read on an object that is being
    // destroyed.
    impl_->watch.reset();
    impl_->closeSession();
}

std::string GlobalShortcutsKeySource::shortcutId(const std::string& trigger) { return "push-to-talk-" + trigger; }

GlobalShortcutsKeySource::Offer GlobalShortcutsKeySource::probe(SessionBusConnections& buses, int timeoutMs) {
    auto bus = buses.connect(timeoutMs);
    if (!bus) return {false, "no session bus answers"};
    const char* interface = shortcutsInterface;
    const char* property = "version";
    // Reading the version property is only a cheap test that a portal with this interface answers;
    // the value itself is not used.
    DBusMessage* m = dbus_message_new_method_call(portalService, portalPath, DBUS_INTERFACE_PROPERTIES, "Get");
    if (!m || !dbus_message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                        DBUS_TYPE_INVALID)) {
        if (m) dbus_message_unref(m);
        return {false, "out of memory"};
    }
    SessionBus::CallError error;
    DBusMessagePtr reply(bus->call(m, timeoutMs, error));
    if (reply) {
        // Debian 12's portal offers the interface also where no backend binds shortcuts: only
        // a session tells.
        Impl impl;
        impl.bus = std::move(bus);
        std::string why;
        // The probe's own session token keeps this short-lived session apart from the one that
        // start opens under sessionToken.
        if (!impl.createSession("murmurly_probe", why)) return {false, why};
        impl.closeSession();
        return {true, {}};
    }
    if (error.name == DBUS_ERROR_SERVICE_UNKNOWN || error.name == DBUS_ERROR_NAME_HAS_NO_OWNER)
        return {false, "no desktop portal runs"};
    if (error.name == DBUS_ERROR_NO_REPLY) return {false, "the desktop portal did not answer"};
    return {false, "the desktop's portal has no GlobalShortcuts"};
}

std::unique_ptr<GlobalShortcutsKeySource> GlobalShortcutsKeySource::start(SessionBusConnections& buses,
                                                                          std::shared_ptr<DescriptorWatching> watcher,
                                                                          const std::string& trigger,
                                                                          std::string& why) {
    auto impl = std::make_unique<Impl>();
    impl->bus = buses.connect(callMs);
    if (!impl->bus || impl->bus->uniqueName().empty()) {
        why = "no session bus answers";
        return nullptr;
    }
    impl->watcher = std::move(watcher);
    // Register first: the portal takes the first call's caller as it finds it.
    const std::string unregistered = impl->registerApplication();
    // The owner watch comes before the session, so that a portal leaving during setup is noticed.
    // The rule for Closed has to wait until after it, because it contains the session path.
    if (!impl->bus->watchOwner(portalService, callMs) || !impl->createSession(sessionToken, why)) {
        if (!unregistered.empty()) why += "; " + unregistered;
        return nullptr;
    }
    const std::string rule = std::string("type='signal',sender='") + portalService + "',interface='" +
                             shortcutsInterface + "'";
    const std::string closed = std::string("type='signal',interface='") + sessionInterface +
                               "',member='Closed',path='" + impl->session + "'";
    // Both rules are in place before the binding is asked for, so no signal that follows it is
    // missed. On failure the session is closed by hand, as no source exists yet whose destructor
    // would do it.
    if (!impl->bus->addMatch(rule, callMs) || !impl->bus->addMatch(closed, callMs) || !impl->askBinding(trigger, why)) {
        if (why.empty()) why = "the session bus refused to route the portal's signals";
        impl->closeSession();
        return nullptr;
    }
    impl->unregistered = unregistered;
    std::unique_ptr<GlobalShortcutsKeySource> source(new GlobalShortcutsKeySource(std::move(impl)));
    Impl* p = source->impl_.get();
    // The raw pointer stays valid when the returned unique_ptr moves, because Impl has its own
    // heap allocation; the destructor drops the watch before Impl goes.
    p->watch = p->watcher->watch(p->bus->fileDescriptor(), [p] { p->read(); });
    // Returning here destroys source, and its destructor closes the session.
    if (!p->watch) {
        why = "the session bus connection cannot be watched";
        return nullptr;
    }
    return source;
}

// Messages that came in while start waited for replies may already be in libdbus's queue, where
// the descriptor no longer reports them; without this call they would wait for the next traffic.
void GlobalShortcutsKeySource::readQueued() { impl_->read(); }

GlobalShortcutsKeySource::State GlobalShortcutsKeySource::state() const { return impl_->state; }
std::string GlobalShortcutsKeySource::status() const { return impl_->status; }

}  // namespace murmurly
