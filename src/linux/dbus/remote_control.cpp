/*
 * Implements both ends of the remote control over the session bus. The server side exports one
 * RemoteControlObject and then takes the bus name, which makes the process the single instance;
 * publishState passes state names to that object. The client side, sendRemoteCommand, opens a bus
 * connection, says hello, makes one method call and turns the reply or error into printed text and
 * an exit code. All its steps draw on one shared deadline.
 */
#include "linux/dbus/remote_control.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QObject>
#include <algorithm>
#include <chrono>
#include <ostream>

#include "linux/dbus/remote_control_object.h"
#include "linux/dbus/session_bus.h"
#include "core/app_identity.h"

namespace murmurly {

namespace {
// These strings must match the scriptable slot names of RemoteControlObject exactly, since the bus
// finds the slot by name. A new command needs an entry here and a slot there.
const char* methodName(RemoteCommand command) {
    switch (command) {
        case RemoteCommand::showConfiguration: return "ShowConfiguration";
        case RemoteCommand::press: return "Press";
        case RemoteCommand::release: return "Release";
        case RemoteCommand::toggle: return "Toggle";
        case RemoteCommand::retry: return "Retry";
        case RemoteCommand::lastTranscript: return "LastTranscript";
    }
    return "";
}
}  // namespace

// Matching is exact and case-sensitive, so "Press" gives nullopt. Two words differ from their
// enumerators: "configure" and "last".
std::optional<RemoteCommand> remoteCommandFromName(const std::string& name) {
    if (name == "press") return RemoteCommand::press;
    if (name == "release") return RemoteCommand::release;
    if (name == "toggle") return RemoteCommand::toggle;
    if (name == "configure") return RemoteCommand::showConfiguration;
    if (name == "retry") return RemoteCommand::retry;
    if (name == "last") return RemoteCommand::lastTranscript;
    return std::nullopt;
}

struct RemoteControlServer::Impl {
    RemoteControlObject object;
    explicit Impl(std::function<RemoteReply(RemoteCommand)> handler) : object(std::move(handler)) {}
};

RemoteControlServer::RemoteControlServer(std::function<RemoteReply(RemoteCommand)> handler)
    : impl_(std::make_unique<Impl>(std::move(handler))) {}

// Runs before impl_ is destroyed, so the bus lets go of the object while it still exists.
RemoteControlServer::~RemoteControlServer() {
    auto bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        bus.unregisterObject(QString::fromLatin1(kRemoteControlObjectPath));
        bus.unregisterService(QString::fromLatin1(kBusName));
    }
}

bool RemoteControlServer::claim() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    // The object goes up before the name is requested, so a client that finds the name owned also
    // finds the object behind it. Only members marked Q_SCRIPTABLE are exported.
    if (!bus.registerObject(QString::fromLatin1(kRemoteControlObjectPath), &impl_->object,
                            QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals)) {
        return false;
    }
    // Without queueing: the name is ours now, or another instance has it.
    auto reply = bus.interface()->registerService(QString::fromLatin1(kBusName),
                                                  QDBusConnectionInterface::DontQueueService,
                                                  QDBusConnectionInterface::DontAllowReplacement);
    // Losing the name takes the object down again, so a failed claim leaves nothing exported.
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        bus.unregisterObject(QString::fromLatin1(kRemoteControlObjectPath));
        return false;
    }
    return true;
}

void RemoteControlServer::publishState(const std::string& name) {
    impl_->object.setState(QString::fromStdString(name));
}

bool sessionBusAvailable() { return QDBusConnection::sessionBus().isConnected(); }

int sendRemoteCommand(RemoteCommand command, SessionBusConnections& buses, std::ostream& out, std::ostream& err) {
    // The whole exchange is bounded: a compositor's key binding runs this, and a bus or an
    // instance that never answers must not leave it hanging.
    using Clock = std::chrono::steady_clock;
    // Fixed before the bus is opened, so time spent opening it shortens what the later steps get.
    const auto deadline = Clock::now() + kRemoteCommandTimeout;
    const auto address = SessionBus::address();
    // A missing address and a failed open both end as a null bus, and so share one message and
    // exit code 2.
    std::unique_ptr<SessionBus> bus = address ? buses.open(*address) : nullptr;
    if (!bus) {
        err << "murmurly: no session bus (DBUS_SESSION_BUS_ADDRESS): cannot reach a running Murmurly.\n";
        return 2;
    }
    // Milliseconds until the deadline, never below 1: if hello takes 1500 ms of the 2000, the call
    // gets about 500; 100 ms past the deadline gives 1, not -100.
    const auto left = [&] {
        return int(std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    };
    if (!bus->hello(left())) {
        err << "murmurly: the session bus did not answer within " << kRemoteCommandTimeout.count()
            << " s: cannot reach a running Murmurly.\n";
        return 2;
    }
    // kBusName serves as both destination and interface, so it has to equal the interface name
    // declared in RemoteControlObject's Q_CLASSINFO.
    DBusMessage* message =
        dbus_message_new_method_call(kBusName, kRemoteControlObjectPath, kBusName, methodName(command));
    SessionBus::CallError error;
    DBusMessagePtr reply(bus->call(message, left(), error));
    if (!reply) {
        if (error.name == DBUS_ERROR_SERVICE_UNKNOWN || error.name == DBUS_ERROR_NAME_HAS_NO_OWNER) {
            err << "murmurly: Murmurly is not running. Start it with: murmurly\n";
        } else if (error.name == kRefusedError) {
            // The reason text given by the handler, carried here as the error's message by
            // RemoteControlObject::answer.
            err << "murmurly: " << error.message << "\n";
        } else if (error.name == DBUS_ERROR_NO_REPLY || error.name == DBUS_ERROR_TIMEOUT || error.name.empty()) {
            // An error without a name counts as no answer too.
            err << "murmurly: the running Murmurly did not answer within " << kRemoteCommandTimeout.count()
                << " s.\n";
        } else {
            err << "murmurly: the running Murmurly did not answer: " << error.message << "\n";
        }
        return 1;
    }
    const char* text = nullptr;
    // A reply without a string argument, as from Press, fails the parse; that still counts as
    // success and prints nothing. The text points into the reply's memory, so it is used while
    // reply is alive.
    if (dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) && text && *text)
        out << text << "\n";
    return 0;
}

}  // namespace murmurly
