/*
 * Turns method calls from the session bus into RemoteCommand values for one handler, and keeps the
 * last published state name for State() and the StateChanged signal. Retry and LastTranscript go
 * through answer(), which sends the handler's text back or turns a refusal into a D-Bus error.
 */
#pragma once
// The object the running instance exports on the session bus.
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <functional>

#include "linux/dbus/remote_control.h"

namespace murmurly {

// The error a refused command answers with; its message is the reason.
inline constexpr char kRefusedError[] = "app.murmurly.Murmurly.Error.Refused";

class RemoteControlObject : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.murmurly.Murmurly")

public:
    explicit RemoteControlObject(std::function<RemoteReply(RemoteCommand)> handler) : handler_(std::move(handler)) {}

    // Repeating the current state emits nothing; the first "idle" is silent as well, because
    // state_ starts with that value. The new value is stored before the signal, so a listener that
    // asks State() in response gets it.
    void setState(const QString& state) {
        if (state == state_) return;
        state_ = state;
        Q_EMIT StateChanged(state_);
    }

Q_SIGNALS:
    Q_SCRIPTABLE void StateChanged(const QString& state);

public Q_SLOTS:
    Q_SCRIPTABLE QString State() const { return state_; }
    Q_SCRIPTABLE void ShowConfiguration() { handler_(RemoteCommand::showConfiguration); }
    Q_SCRIPTABLE void Press() { handler_(RemoteCommand::press); }
    Q_SCRIPTABLE void Release() { handler_(RemoteCommand::release); }
    Q_SCRIPTABLE void Toggle() { handler_(RemoteCommand::toggle); }
    Q_SCRIPTABLE QString Retry() { return answer(RemoteCommand::retry); }
    Q_SCRIPTABLE QString LastTranscript() { return answer(RemoteCommand::lastTranscript); }

private:
    QString answer(RemoteCommand command) {
        const RemoteReply reply = handler_(command);
        // sendErrorReply comes from QDBusContext and works only during a call from the bus. It
        // marks the reply as already sent, so Qt drops the string returned below.
        if (!reply.done) sendErrorReply(QString::fromLatin1(kRefusedError), QString::fromStdString(reply.text));
        return QString::fromStdString(reply.text);
    }

    std::function<RemoteReply(RemoteCommand)> handler_;
    QString state_ = QStringLiteral("idle");
};

}  // namespace murmurly
