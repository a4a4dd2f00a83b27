/*
 * Talks to applications over the accessibility bus: it learns the bus address from the session
 * bus, then reads and edits interface elements with blocking D-Bus calls and can search for the
 * focused one. An element is addressed by a Ref, the bus name of its application plus an object
 * path. Once connected, requests share one private connection and go through Impl::call, each
 * waiting for its own reply. A failed call or a reply of an unexpected type becomes an empty
 * optional, false or, for the application list, an empty list. The only state that builds up is
 * childByChild, which steers how children are fetched.
 */
#include "insertion/accessibility_bus.h"

#include <dbus/dbus.h>

#include <cstdlib>
#include <set>
#include <type_traits>

namespace murmurly::a11y {
namespace {

constexpr char accessibleInterface[] = "org.a11y.atspi.Accessible";
constexpr char textInterface[] = "org.a11y.atspi.Text";
constexpr char editableTextInterface[] = "org.a11y.atspi.EditableText";
constexpr char propertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr char rootPath[] = "/org/a11y/atspi/accessible/root";

struct MessageDeleter {
    void operator()(DBusMessage* m) const {
        if (m) dbus_message_unref(m);
    }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageDeleter>;

struct ConnectionDeleter {
    void operator()(DBusConnection* c) const {
        // libdbus leaves closing a private connection to its owner, and it has to happen before
        // the last reference is dropped.
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionDeleter>;

// A registered private connection, or null; Hello by hand so a silent bus costs timeoutMs,
// not libdbus's 25 s.
ConnectionPtr open(const char* address, int timeoutMs) {
    // Being static, this runs once, before the first connection is opened, so that libdbus can be
    // used from several threads.
    static const bool threads = dbus_threads_init_default();
    (void)threads;
    DBusError error;
    dbus_error_init(&error);
    ConnectionPtr connection(dbus_connection_open_private(address, &error));
    dbus_error_free(&error);
    if (!connection) return nullptr;
    // Losing the bus must not end the process; later calls on the connection just fail.
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    MessagePtr hello(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "Hello"));
    dbus_error_init(&error);
    MessagePtr reply(dbus_connection_send_with_reply_and_block(connection.get(), hello.get(), timeoutMs, &error));
    dbus_error_free(&error);
    // A bus serves no other call before Hello, so a connection without this reply is of no use and
    // is closed on return.
    if (!reply) return nullptr;
    return connection;
}

// An empty variable counts as unset. With XDG_RUNTIME_DIR=/run/user/1000 the fallback is
// unix:path=/run/user/1000/bus.
std::optional<std::string> sessionBusAddress() {
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env && *env) return std::string(env);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return "unix:path=" + std::string(runtime) + "/bus";
    return std::nullopt;
}

// Reads one (bus name, object path) struct. ref changes only on success, and the caller's iterator
// stays on the struct, so a caller that loops has to advance it.
bool readRef(DBusMessageIter* structure, Ref& ref) {
    if (dbus_message_iter_get_arg_type(structure) != DBUS_TYPE_STRUCT) return false;
    DBusMessageIter fields;
    dbus_message_iter_recurse(structure, &fields);
    const char* bus = nullptr;
    const char* path = nullptr;
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_STRING) return false;
    dbus_message_iter_get_basic(&fields, &bus);
    dbus_message_iter_next(&fields);
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_OBJECT_PATH) return false;
    dbus_message_iter_get_basic(&fields, &path);
    ref = Ref{bus, path};
    return true;
}

}  // namespace

struct Bus::Impl {
    ConnectionPtr connection;
    // Applications that answer GetChildren with an error (GTK 4): asked child by child.
    std::set<std::string> childByChild;

    // Takes over message in every case and blocks until a reply, an error or the timeout. An error
    // reply also gives null, so callers cannot tell a refusal from silence.
    MessagePtr call(DBusMessage* message, int timeoutMs) {
        MessagePtr owned(message);
        if (!message) return nullptr;
        DBusError error;
        dbus_error_init(&error);
        MessagePtr reply(dbus_connection_send_with_reply_and_block(connection.get(), message, timeoutMs, &error));
        dbus_error_free(&error);
        return reply;
    }

    static DBusMessage* method(const Ref& target, const char* interface, const char* name) {
        return dbus_message_new_method_call(target.bus.c_str(), target.path.c_str(), interface, name);
    }

    // A property's variant, positioned on its value.
    MessagePtr property(const Ref& target, const char* interface, const char* name, DBusMessageIter* value,
                        int timeoutMs) {
        DBusMessage* m = method(target, propertiesInterface, "Get");
        if (!m) return nullptr;
        dbus_message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        MessagePtr reply = call(m, timeoutMs);
        if (!reply) return nullptr;
        DBusMessageIter top;
        if (!dbus_message_iter_init(reply.get(), &top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_VARIANT)
            return nullptr;
        // value points into the reply's memory, so the caller has to keep the returned message
        // alive while reading from it.
        dbus_message_iter_recurse(&top, value);
        return reply;
    }

    std::optional<int> intProperty(const Ref& target, const char* interface, const char* name, int timeoutMs) {
        DBusMessageIter value;
        MessagePtr reply = property(target, interface, name, &value, timeoutMs);
        // The type is checked before reading because get_basic writes as many bytes as the value's
        // own type has; a string pointer would not fit into n.
        if (!reply || dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_INT32) return std::nullopt;
        dbus_int32_t n = 0;
        dbus_message_iter_get_basic(&value, &n);
        return int(n);
    }

    // A method that takes only int32 arguments and answers one value of `type`.
    template <class T>
    std::optional<T> intCall(const Ref& target, const char* interface, const char* name,
                             std::initializer_list<dbus_int32_t> args, int type, int timeoutMs) {
        // type and T have to agree: type is compared with the reply, while T picks the variable
        // that the value is read into. A bool therefore goes with DBUS_TYPE_BOOLEAN.
        DBusMessage* m = method(target, interface, name);
        if (!m) return std::nullopt;
        for (dbus_int32_t a : args) dbus_message_append_args(m, DBUS_TYPE_INT32, &a, DBUS_TYPE_INVALID);
        MessagePtr reply = call(m, timeoutMs);
        if (!reply) return std::nullopt;
        DBusMessageIter it;
        if (!dbus_message_iter_init(reply.get(), &it) || dbus_message_iter_get_arg_type(&it) != type)
            return std::nullopt;
        if constexpr (std::is_same_v<T, std::string>) {
            const char* s = nullptr;
            dbus_message_iter_get_basic(&it, &s);
            return std::string(s ? s : "");
        } else if constexpr (std::is_same_v<T, bool>) {
            // libdbus writes a 32-bit dbus_bool_t, which would overrun a C++ bool, hence the
            // detour.
            dbus_bool_t b = FALSE;
            dbus_message_iter_get_basic(&it, &b);
            return bool(b);
        } else {
            dbus_int32_t n = 0;
            dbus_message_iter_get_basic(&it, &n);
            return T(n);
        }
    }
};

Bus::Bus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bus::~Bus() = default;

// Waits for up to three replies in turn, each for at most timeoutMs: Hello on the session bus,
// GetAddress, and Hello on the accessibility bus. With 500 ms, the replies can take 1.5 s in all.
std::unique_ptr<Bus> Bus::connect(int timeoutMs) {
    const auto session = sessionBusAddress();
    if (!session) return nullptr;
    ConnectionPtr sessionConnection = open(session->c_str(), timeoutMs);
    if (!sessionConnection) return nullptr;
    MessagePtr request(dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
    DBusError error;
    dbus_error_init(&error);
    MessagePtr reply(
        dbus_connection_send_with_reply_and_block(sessionConnection.get(), request.get(), timeoutMs, &error));
    dbus_error_free(&error);
    // Will point into reply, which therefore has to live until open has used the address.
    const char* address = nullptr;
    if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) ||
        !address || !*address)
        return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->connection = open(address, timeoutMs);
    if (!impl->connection) return nullptr;
    return std::unique_ptr<Bus>(new Bus(std::move(impl)));
}

// The applications are the children of the registry's root. A failed call and an empty desktop
// look the same to the caller.
std::vector<Ref> Bus::applications() {
    return children(Ref{"org.a11y.atspi.Registry", rootPath}).value_or(std::vector<Ref>{});
}

std::optional<std::vector<Ref>> Bus::children(const Ref& element) {
    MessagePtr reply;
    // Applications already known to need it skip the GetChildren call and go straight to the loop
    // below.
    if (!impl_->childByChild.count(element.bus))
        reply = impl_->call(Impl::method(element, accessibleInterface, "GetChildren"), timeoutMs_);
    // Any missing reply leads here, a timeout included, and marks the application for the rest of
    // this Bus's life. The set stops growing at 64 names; further applications still work but
    // repeat the failing GetChildren each time.
    if (!reply) {
        // GTK 4 answers only child by child.
        if (!impl_->childByChild.count(element.bus) && impl_->childByChild.size() < 64)
            impl_->childByChild.insert(element.bus);
        const auto count = impl_->intProperty(element, accessibleInterface, "ChildCount", timeoutMs_);
        if (!count) return std::nullopt;
        std::vector<Ref> result;
        // A child that cannot be read is left out, so a position in result need not be the child's
        // index: if child 1 of 3 fails, child 2 ends up at position 1. A count of zero or less
        // gives an empty list.
        for (int i = 0; i < *count; ++i) {
            DBusMessage* m = Impl::method(element, accessibleInterface, "GetChildAtIndex");
            if (!m) return std::nullopt;
            dbus_int32_t index = i;
            dbus_message_append_args(m, DBUS_TYPE_INT32, &index, DBUS_TYPE_INVALID);
            MessagePtr child = impl_->call(m, timeoutMs_);
            DBusMessageIter it;
            Ref ref;
            if (child && dbus_message_iter_init(child.get(), &it) && readRef(&it, ref)) result.push_back(std::move(ref));
        }
        return result;
    }
    DBusMessageIter top, array;
    if (!dbus_message_iter_init(reply.get(), &top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY)
        return std::nullopt;
    std::vector<Ref> result;
    dbus_message_iter_recurse(&top, &array);
    // Past the last element the type is DBUS_TYPE_INVALID, which ends the loop.
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
        Ref ref;
        if (readRef(&array, ref)) result.push_back(std::move(ref));
        dbus_message_iter_next(&array);
    }
    return result;
}

std::optional<uint64_t> Bus::states(const Ref& element) {
    MessagePtr reply = impl_->call(Impl::method(element, accessibleInterface, "GetState"), timeoutMs_);
    if (!reply) return std::nullopt;
    DBusMessageIter top, array;
    if (!dbus_message_iter_init(reply.get(), &top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY)
        return std::nullopt;
    dbus_message_iter_recurse(&top, &array);
    uint64_t set = 0;
    // The state set arrives as 32-bit words, low word first. Bit 1 of the second word becomes bit
    // 33 of set. Words that are absent leave their bits at zero, and words after the second are
    // ignored.
    for (int word = 0; word < 2 && dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_UINT32; ++word) {
        dbus_uint32_t bits = 0;
        dbus_message_iter_get_basic(&array, &bits);
        // Widening comes before the shift, since shifting a 32-bit value by 32 is undefined.
        set |= uint64_t(bits) << (32 * word);
        dbus_message_iter_next(&array);
    }
    return set;
}

std::optional<int> Bus::role(const Ref& element) {
    MessagePtr reply = impl_->call(Impl::method(element, accessibleInterface, "GetRole"), timeoutMs_);
    dbus_uint32_t role = 0;
    // The role travels as an unsigned number; a reply of another type gives none rather than a
    // role of 0.
    if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_UINT32, &role, DBUS_TYPE_INVALID))
        return std::nullopt;
    return int(role);
}

std::optional<std::vector<std::string>> Bus::interfaces(const Ref& element) {
    MessagePtr reply = impl_->call(Impl::method(element, accessibleInterface, "GetInterfaces"), timeoutMs_);
    if (!reply) return std::nullopt;
    DBusMessageIter top, array;
    if (!dbus_message_iter_init(reply.get(), &top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY)
        return std::nullopt;
    std::vector<std::string> result;
    dbus_message_iter_recurse(&top, &array);
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRING) {
        const char* name = nullptr;
        dbus_message_iter_get_basic(&array, &name);
        result.emplace_back(name ? name : "");
        dbus_message_iter_next(&array);
    }
    return result;
}

// None means the search could not be run, for instance because the application has no Collection
// interface; an empty list means it ran and found nothing. focusedInActiveWindow walks the tree in
// both cases.
std::optional<std::vector<Ref>> Bus::matchStates(const Ref& root, uint64_t states, int count) {
    // m is a bare pointer until call takes it over further down, so a return added in between
    // would leak it.
    DBusMessage* m = Impl::method(root, "org.a11y.atspi.Collection", "GetMatches");
    if (!m) return std::nullopt;
    constexpr dbus_int32_t matchAll = 1;       // every listed criterion must hold (empty lists hold)
    constexpr dbus_uint32_t canonicalOrder = 1;
    DBusMessageIter top, rule, array, dict;
    // The order of the appends forms the message signature: the rule struct (aiia{ss}iaiiasib),
    // then u, i and b. Leaving out or swapping one makes it a different signature, which the
    // application can reject.
    dbus_message_iter_init_append(m, &top);
    dbus_message_iter_open_container(&top, DBUS_TYPE_STRUCT, nullptr, &rule);
    // states (a bit set as two int32 words), match type
    dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, "i", &array);
    for (int word = 0; word < 2; ++word) {
        // The low word goes first, as in states(). For 1 << 33 the two words are 0 and 2.
        const dbus_int32_t bits = dbus_int32_t(uint32_t(states >> (32 * word)));
        dbus_message_iter_append_basic(&array, DBUS_TYPE_INT32, &bits);
    }
    // A container has to be closed before its parent takes the next value; after that the array
    // iterator is free for reuse.
    dbus_message_iter_close_container(&rule, &array);
    dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &matchAll);
    // attributes, match type
    dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, "{ss}", &dict);
    // The empty list still has to be opened and closed, because its type is part of the signature.
    dbus_message_iter_close_container(&rule, &dict);
    dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &matchAll);
    // roles, match type
    dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, "i", &array);
    dbus_message_iter_close_container(&rule, &array);
    dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &matchAll);
    // interfaces, match type
    dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, "s", &array);
    dbus_message_iter_close_container(&rule, &array);
    dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &matchAll);
    // FALSE asks for the elements that fit the rule, not for those that do not.
    const dbus_bool_t invert = FALSE;
    dbus_message_iter_append_basic(&rule, DBUS_TYPE_BOOLEAN, &invert);
    dbus_message_iter_close_container(&top, &rule);
    const dbus_int32_t wanted = count;
    const dbus_bool_t traverse = TRUE;
    dbus_message_iter_append_basic(&top, DBUS_TYPE_UINT32, &canonicalOrder);
    dbus_message_iter_append_basic(&top, DBUS_TYPE_INT32, &wanted);
    dbus_message_iter_append_basic(&top, DBUS_TYPE_BOOLEAN, &traverse);

    MessagePtr reply = impl_->call(m, timeoutMs_);
    if (!reply) return std::nullopt;
    DBusMessageIter result, items;
    if (!dbus_message_iter_init(reply.get(), &result) || dbus_message_iter_get_arg_type(&result) != DBUS_TYPE_ARRAY)
        return std::nullopt;
    std::vector<Ref> found;
    dbus_message_iter_recurse(&result, &items);
    while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRUCT) {
        Ref ref;
        if (readRef(&items, ref)) found.push_back(std::move(ref));
        dbus_message_iter_next(&items);
    }
    return found;
}

// The property sits on the application's root object, so only the bus name of element matters, and
// every element of one application gives the same answer.
std::optional<std::string> Bus::toolkitName(const Ref& element) {
    DBusMessageIter value;
    MessagePtr reply =
        impl_->property(Ref{element.bus, rootPath}, "org.a11y.atspi.Application", "ToolkitName", &value, timeoutMs_);
    if (!reply || dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_STRING) return std::nullopt;
    const char* name = nullptr;
    dbus_message_iter_get_basic(&value, &name);
    return std::string(name ? name : "");
}

std::optional<int> Bus::caretOffset(const Ref& element) {
    return impl_->intProperty(element, textInterface, "CaretOffset", timeoutMs_);
}

std::optional<int> Bus::characterCount(const Ref& element) {
    return impl_->intProperty(element, textInterface, "CharacterCount", timeoutMs_);
}

// start and end go to the application as given; their range is not checked here.
std::optional<std::string> Bus::text(const Ref& element, int start, int end) {
    return impl_->intCall<std::string>(element, textInterface, "GetText", {start, end}, DBUS_TYPE_STRING, timeoutMs_);
}

std::optional<int> Bus::selectionCount(const Ref& element) {
    return impl_->intCall<int>(element, textInterface, "GetNSelections", {}, DBUS_TYPE_INT32, timeoutMs_);
}

std::optional<std::pair<int, int>> Bus::selection(const Ref& element, int index) {
    DBusMessage* m = Impl::method(element, textInterface, "GetSelection");
    if (!m) return std::nullopt;
    dbus_int32_t i = index;
    dbus_message_append_args(m, DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID);
    MessagePtr reply = impl_->call(m, timeoutMs_);
    dbus_int32_t start = 0, end = 0;
    // Both offsets have to be present as int32, or there is no selection to return; a lone start
    // is not passed on.
    if (!reply ||
        !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_INT32, &start, DBUS_TYPE_INT32, &end, DBUS_TYPE_INVALID))
        return std::nullopt;
    return std::make_pair(int(start), int(end));
}

// False covers both a refusal by the application and a missing reply.
bool Bus::setCaretOffset(const Ref& element, int offset) {
    return impl_->intCall<bool>(element, textInterface, "SetCaretOffset", {offset}, DBUS_TYPE_BOOLEAN, timeoutMs_)
        .value_or(false);
}

// length is sent as given and not derived from text, so the caller has to keep the two in step.
// text goes out as a C string: it ends at its first NUL, and D-Bus requires it to be valid UTF-8.
bool Bus::insertText(const Ref& element, int position, const std::string& text, int length) {
    DBusMessage* m = Impl::method(element, editableTextInterface, "InsertText");
    if (!m) return false;
    dbus_int32_t p = position, n = length;
    const char* s = text.c_str();
    dbus_message_append_args(m, DBUS_TYPE_INT32, &p, DBUS_TYPE_STRING, &s, DBUS_TYPE_INT32, &n, DBUS_TYPE_INVALID);
    MessagePtr reply = impl_->call(m, timeoutMs_);
    dbus_bool_t done = FALSE;
    // False means the insertion was not confirmed. After a timeout the application may still carry
    // it out, so trying again could insert the text twice.
    return reply && dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_BOOLEAN, &done, DBUS_TYPE_INVALID) && done;
}

// As with insertText, false after a timeout does not prove that the text is still there.
bool Bus::deleteText(const Ref& element, int start, int end) {
    return impl_->intCall<bool>(element, editableTextInterface, "DeleteText", {start, end}, DBUS_TYPE_BOOLEAN,
                                timeoutMs_)
        .value_or(false);
}

// Looks through the active windows of each application, asking Collection first and walking the
// tree when that gives no confirmed match. states is written only together with a returned
// element; otherwise it keeps its old value.
std::optional<Ref> focusedInActiveWindow(Bus& bus, uint64_t& states, std::chrono::milliseconds budget) {
    using Clock = std::chrono::steady_clock;
    // Counts the elements visited in one window, the window itself included, and starts afresh for
    // the next.
    constexpr int walkLimit = 3000;
    const auto has = [](uint64_t set, State state) { return (set >> state) & 1; };
    const auto deadline = Clock::now() + budget;
    for (const Ref& app : bus.applications()) {
        // The deadline is looked at between steps, not during a call, so a slow reply can carry
        // the search past the budget.
        if (Clock::now() >= deadline) break;
        const auto windows = bus.children(app);
        if (!windows) continue;
        for (const Ref& window : *windows) {
            const auto windowStates = bus.states(window);
            if (!windowStates || !has(*windowStates, active)) continue;
            // Collection answers in a few milliseconds where the toolkit offers it (GTK 3,
            // Qt 6); the others are walked.
            if (auto matches = bus.matchStates(window, uint64_t(1) << focused, 1); matches && !matches->empty()) {
                // The match is asked for its states again: this confirms that it really has the
                // focus, and the caller needs the full set anyway.
                if (auto set = bus.states(matches->front()); set && has(*set, focused)) {
                    states = *set;
                    return matches->front();
                }
            }
            // Starts with the window itself, which can hold the focus too.
            std::vector<Ref> stack{window};
            int visited = 0;
            while (!stack.empty() && visited++ < walkLimit && Clock::now() < deadline) {
                Ref element = std::move(stack.back());
                stack.pop_back();
                const auto set = bus.states(element);
                // An element that does not answer or is defunct is dropped along with everything
                // below it.
                if (!set || has(*set, defunct)) continue;
                if (has(*set, focused)) {
                    states = *set;
                    return element;
                }
                // Checked after the focus test, so such a container can be returned itself, but
                // its children, which may be very many, are not walked.
                if (has(*set, managesDescendants)) continue;
                const auto kids = bus.children(element);
                if (!kids) continue;
                // Pushing in reverse keeps document order: children A, B, C go on as C, B, A, so A
                // and all below it are visited before B.
                for (auto it = kids->rbegin(); it != kids->rend(); ++it) stack.push_back(*it);
            }
        }
    }
    return std::nullopt;
}

}  // namespace murmurly::a11y
