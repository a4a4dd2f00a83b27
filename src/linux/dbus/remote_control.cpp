#include "linux/dbus/remote_control.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QObject>
#include <ostream>

#include "linux/dbus/remote_control_object.h"
#include "core/app_identity.h"

namespace murmurly {

namespace {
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
    if (!bus.registerObject(QString::fromLatin1(kRemoteControlObjectPath), &impl_->object,
                            QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals)) {
        return false;
    }
    // Without queueing: the name is ours now, or another instance has it.
    auto reply = bus.interface()->registerService(QString::fromLatin1(kBusName),
                                                  QDBusConnectionInterface::DontQueueService,
                                                  QDBusConnectionInterface::DontAllowReplacement);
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

int sendRemoteCommand(RemoteCommand command, std::ostream& out, std::ostream& err) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        err << "murmurly: no session bus (DBUS_SESSION_BUS_ADDRESS): cannot reach a running Murmurly.\n";
        return 2;
    }
    auto message = QDBusMessage::createMethodCall(QString::fromLatin1(kBusName),
                                                  QString::fromLatin1(kRemoteControlObjectPath),
                                                  QString::fromLatin1(kBusName), QString::fromLatin1(methodName(command)));
    const QDBusMessage reply = bus.call(message, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")) {
            err << "murmurly: Murmurly is not running. Start it with: murmurly\n";
        } else if (reply.errorName() == QLatin1String(kRefusedError)) {
            err << "murmurly: " << reply.errorMessage().toStdString() << "\n";
        } else {
            err << "murmurly: the running Murmurly did not answer: " << reply.errorMessage().toStdString() << "\n";
        }
        return 1;
    }
    if (!reply.arguments().isEmpty()) {
        const std::string text = reply.arguments().first().toString().toStdString();
        if (!text.empty()) out << text << "\n";
    }
    return 0;
}

}  // namespace murmurly
