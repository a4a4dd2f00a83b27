// Owns the CLIPBOARD for the clipboard tests, as another application would, prints "ready"
// once it does, and quits when its standard input closes.
//   clipboard_owner image WIDTH HEIGHT   a Qt application that copied an image and a caption
//                                        (Qt offers the image in every encoding it can write)
//   clipboard_owner silent               an X client that takes the clipboard and never
//                                        answers a request for it
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int silent() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    XSetSelectionOwner(display, clipboard, window, CurrentTime);
    XSync(display, False);
    if (XGetSelectionOwner(display, clipboard) != window) return 1;
    std::puts("ready");
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    XCloseDisplay(display);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "silent") == 0) return silent();
    if (argc < 4 || std::strcmp(argv[1], "image") != 0) return 2;
    QGuiApplication app(argc, argv);
    QImage image(std::atoi(argv[2]), std::atoi(argv[3]), QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) line[x] = qRgb(x & 0xff, y & 0xff, ((x / 256) * 37 + (y / 256) * 91) & 0xff);
    }
    auto* data = new QMimeData;
    data->setImageData(image);
    data->setText("a picture");
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);

    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(0, buffer, sizeof buffer) <= 0) app.quit();
    });
    std::puts("ready");
    std::fflush(stdout);
    return app.exec();
}
