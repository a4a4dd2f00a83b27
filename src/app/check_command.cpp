#include "app/check_command.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <pulse/pulseaudio.h>
#include <string>

#include "app/composition.h"
#include "input/fn_key_monitor.h"
#include "insertion/wayland_delivery_check.h"
#include "input/keyboard_devices.h"
#include "system/api_key_store.h"
#include "system/ini_preferences_store.h"
#include "transcription/openai_transcription_client.h"

namespace murmurly {
namespace {

struct Line {
    bool ok;
    bool needed;
    std::string what;
    std::string fix;
};

void print(std::ostream& out, const Line& line) {
    out << (line.ok ? "[ok]      " : (line.needed ? "[missing] " : "[warning] ")) << line.what;
    if (!line.ok && !line.fix.empty()) out << "\n          fix: " << line.fix;
    out << "\n";
}

// The default source of the sound server, or none when no server answers within 3 s.
struct SoundServer {
    bool reachable = false;
    std::string defaultSource;
    bool sourceExists = false;
};

SoundServer probeSoundServer() {
    SoundServer result;
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "murmurly check");
    enum class Step { connecting, serverInfo, sourceInfo, done } step = Step::connecting;
    struct Shared {
        SoundServer* result;
        Step* step;
        pa_context* context;
    } shared{&result, &step, context};

    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (step != Step::done && std::chrono::steady_clock::now() < deadline) {
            if (pa_mainloop_iterate(loop, 0, nullptr) < 0) break;
            const auto state = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(state)) break;
            if (step == Step::connecting && state == PA_CONTEXT_READY) {
                result.reachable = true;
                step = Step::serverInfo;
                pa_operation_unref(pa_context_get_server_info(
                    context,
                    [](pa_context* c, const pa_server_info* info, void* data) {
                        auto* s = static_cast<Shared*>(data);
                        if (!info || !info->default_source_name) {
                            *s->step = Step::done;
                            return;
                        }
                        s->result->defaultSource = info->default_source_name;
                        *s->step = Step::sourceInfo;
                        pa_operation_unref(pa_context_get_source_info_by_name(
                            c, info->default_source_name,
                            [](pa_context*, const pa_source_info* source, int eol, void* data) {
                                auto* s = static_cast<Shared*>(data);
                                if (source) s->result->sourceExists = true;
                                if (eol) *s->step = Step::done;
                            },
                            data));
                    },
                    &shared));
            }
            if (step != Step::done) pa_mainloop_iterate(loop, 0, nullptr), ::usleep(2000);
        }
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return result;
}

bool busNameAvailable(const QString& name) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    auto* iface = bus.interface();
    if (iface->isServiceRegistered(name).value()) return true;
    return iface->activatableServiceNames().value().contains(name);
}

bool atspiEnabled() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Get"));
    message << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    const QDBusMessage reply = bus.call(message, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

bool trayHostPresent(Display* display) {
    if (busNameAvailable(QStringLiteral("org.kde.StatusNotifierWatcher"))) return true;
    if (!display) return false;
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    const Atom atom = XInternAtom(display, selection.c_str(), True);
    return atom != None && XGetSelectionOwner(display, atom) != None;
}

// The key the monitor will watch: the environment, then the preference, then Fn.
std::string configuredTriggerKey() {
    if (const char* env = std::getenv(FnKeyMonitor::triggerKeyVariable); env && *env) return env;
    const std::string stored = standardPreferences()->string(FnKeyMonitor::triggerKeyPreference);
    return stored.empty() ? FnKeyMonitor::defaultTriggerKey : stored;
}

}  // namespace

int runCheckCommand(int argc, char** argv, std::ostream& out) {
    QCoreApplication app(argc, argv);
    bool ready = true;
    auto report = [&](Line line) {
        print(out, line);
        if (!line.ok && line.needed) ready = false;
    };

    const SoundServer sound = probeSoundServer();
    report({sound.reachable, true, sound.reachable ? "sound server: reachable" : "sound server: not reachable",
            "start PulseAudio or PipeWire's Pulse server (systemctl --user start pipewire-pulse, or pulseaudio --start)"});
    if (sound.reachable) {
        report({sound.sourceExists, true,
                sound.sourceExists ? "microphone: default source \"" + sound.defaultSource + "\""
                                   : "microphone: no default source",
                "connect a microphone and choose it as the input device (pavucontrol, or your desktop's sound settings)"});
    }

    const bool devices = anyKeyboardReadable();
    const bool x11Keys = x11KeySourceAvailable();
    report({devices || x11Keys, true,
            devices ? "key source: keyboard devices readable"
                    : (x11Keys ? "key source: X11 (no keyboard device readable; Fn cannot be seen here)"
                               : "key source: no keyboard device readable and no X11 session"),
            "sudo usermod -aG input $USER, then log out and in again (or bind murmurly press/release in your "
            "compositor)"});

    const std::string keyName = configuredTriggerKey();
    const auto keyCode = keyCodeFromName(keyName);
    if (!keyCode) {
        report({false, true, "trigger key: unknown key name \"" + keyName + "\"",
                "set trigger_key in ~/.config/murmurly/murmurly.conf or MURMURLY_TRIGGER_KEY to an evdev name "
                "such as KEY_RIGHTCTRL"});
    } else if (devices) {
        const bool reported = anyKeyboardReportsKey(*keyCode);
        report({reported, true,
                "trigger key: " + keyName + (reported ? " (a keyboard reports it)" : " (no keyboard reports it)"),
                "most keyboards never report Fn: choose another key in the configuration window, or set "
                "MURMURLY_TRIGGER_KEY=KEY_RIGHTCTRL"});
    } else {
        const bool expressible = x11KeycodeFromKeyCode(*keyCode).has_value();
        report({expressible, true,
                "trigger key: " + keyName + (expressible ? " (watched through X11)" : " (X11 cannot see this key)"),
                "choose another key in the configuration window, or set MURMURLY_TRIGGER_KEY=KEY_RIGHTCTRL"});
    }

    Display* display = XOpenDisplay(nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    const bool xtest = display && XTestQueryExtension(display, &event, &error, &major, &minor);
    report({xtest, true,
            display ? (xtest ? "typing: X display with XTEST" : "typing: the X display has no XTEST extension")
                    : "typing: no X display (DISPLAY)",
            "run Murmurly in an X11 session (or XWayland) whose server offers XTEST"});
    if (const auto wayland = waylandDeliveryCheck()) {
        report({wayland->works, true, "typing into Wayland windows: " + wayland->what,
                "the README's Wayland section says what each desktop needs; until then transcripts for "
                "Wayland windows go to the clipboard"});
    }

    const bool atspi = atspiEnabled();
    report({atspi, false, atspi ? "accessibility (AT-SPI): enabled" : "accessibility (AT-SPI): off",
            "gsettings set org.gnome.desktop.interface toolkit-accessibility true (or press Test Permissions in the "
            "configuration window); without it every transcript goes to the clipboard"});

    const bool secrets = busNameAvailable(QStringLiteral("org.freedesktop.secrets"));
    report({secrets, false, secrets ? "secret store: available" : "secret store: none on the session bus",
            "install and start gnome-keyring (or KWallet); until then set OPENAI_API_KEY"});

    const bool notifications = busNameAvailable(QStringLiteral("org.freedesktop.Notifications"));
    report({notifications, false,
            notifications ? "notifications: server present" : "notifications: no notification server",
            "run a notification daemon (your desktop's own, or dunst)"});

    const bool tray = trayHostPresent(display);
    report({tray, false, tray ? "tray: host present" : "tray: no tray host",
            "enable your desktop's tray (on GNOME the AppIndicator extension); Murmurly still works without it"});
    if (display) XCloseDisplay(display);

    const std::string key = sharedAPIKeyStore()->currentAPIKey();
    report({!key.empty(), true, key.empty() ? "API key: not configured" : "API key: configured",
            "enter it in the configuration window (murmurly configure) or set OPENAI_API_KEY"});

    const AppConfig config = applicationConfig();
    try {
        report({true, true, "endpoint: " + transcriptionEndpoint(config.baseURL), ""});
    } catch (const UnsafeEndpointError& e) {
        report({false, true, std::string("endpoint: ") + e.what(),
                "set OPENAI_BASE_URL to an https:// address (plain http:// only to 127.0.0.1, ::1 or localhost)"});
    }

    out << (ready ? "Murmurly is ready.\n" : "Murmurly is not ready: fix the lines marked [missing].\n");
    return ready ? 0 : 1;
}

}  // namespace murmurly
