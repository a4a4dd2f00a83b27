// Delivers standard input into the focused native Wayland window through one delivery
// path ("keyboard", "atspi" or "portal"). Prints "ready" once the path is ready (for the
// portal: once the desktop's question was answered), then delivers. Driven by
// bench_wayland.py inside scripts/wayland-session.
#include <QGuiApplication>
#include <QMetaObject>

#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "linux/atspi/atspi_text_path.h"
#include "linux/atspi/focus_resolver.h"
#include "linux/portal/portal_paste_path.h"
#include "linux/wayland/data_control_clipboard.h"
#include "linux/wayland/virtual_keyboard_path.h"

namespace {

std::shared_ptr<murmurly::FocusResolver> resolver() {
    // Its AT-SPI thread ends with the program's static objects.
    static auto shared = std::make_shared<murmurly::FocusResolver>(std::make_shared<murmurly::AccessibilityClient>());
    return shared;
}

int deliver(murmurly::DeliveryPath& path, const std::string& text) {
    std::string why;
    const murmurly::FocusAnswer answer = resolver()->focusAnswer();
    if (!path.reaches(answer, why)) {
        std::cerr << "wayland_deliver: " << why << "\n";
        return 1;
    }
    try {
        path.ready(answer);
        std::cout << "ready" << std::endl;
        path.deliver(answer, text);
    } catch (const murmurly::Failure<murmurly::DeliveryPathError>& failure) {
        std::cerr << "wayland_deliver: " << failure.error().reason << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace murmurly;
    const std::string which = argc > 1 ? argv[1] : "";
    if (which != "keyboard" && which != "atspi" && which != "portal") {
        std::cerr << "usage: wayland_deliver keyboard|atspi|portal < TEXT\n";
        return 2;
    }
    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (which == "keyboard") {
        VirtualKeyboardPath path(std::make_shared<DataControlClipboard>());
        return deliver(path, text);
    }
    if (which == "atspi") {
        AtspiTextPath path(AtspiTextPath::Fields::allFields);
        return deliver(path, text);
    }
    // The paste lends the clipboard of a GUI application on XWayland, as Murmurly's own.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    int status = 1;
    std::thread worker([&] {
        PortalPastePath path(resolver(), std::make_shared<DataControlClipboard>());
        status = deliver(path, text);
        QMetaObject::invokeMethod(&app, [&app] { app.quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    worker.join();
    return status;
}
