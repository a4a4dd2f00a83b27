// The key monitor as the application runs it, for the desktop tests: starts it on the real
// keyboard devices and session (MURMURLY_TRIGGER_KEY names the key) and prints one line per
// event: "source NAME" once started (or "failed: TEXT"), then "pressed" / "released", and
// "lost: TEXT" when the desktop stops watching the key.
// The desktop's answer to the binding goes to standard error. Ends when standard input closes.
#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "linux/dbus/session_bus_connections.h"
#include "linux/evdev/descriptor_watcher.h"
#include "linux/evdev/fn_key_monitor.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    murmurly::FnKeyMonitor monitor(nullptr, std::make_shared<murmurly::QtDescriptorWatcher>(), nullptr, nullptr,
                                   std::make_shared<murmurly::SessionBusConnections>());
    monitor.onEvent = [](murmurly::FnKeyEvent event) {
        std::printf("%s\n", event == murmurly::FnKeyEvent::pressed ? "pressed" : "released");
    };
    monitor.onLost = [](const std::string& why) { std::printf("lost: %s\n", why.c_str()); };
    try {
        monitor.start();
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
    std::printf("source %s\n", monitor.sourceName().c_str());
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char byte;
        if (std::fread(&byte, 1, 1, stdin) != 1) app.quit();
    });
    return app.exec();
}
