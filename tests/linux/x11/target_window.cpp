// The window the insertion tests type into, run as its own process. Commands arrive on
// standard input, one a line; each gets one line of answer on standard output:
//   focus NAME    give NAME the keyboard focus (NAME: line, readonly, plain, button, deaf,
//                 password, keysonly, changing, none; deaf is a line edit that says it is
//                 editable and ignores every key; keysonly takes typed keys only and undoes
//                 any other change; changing capitalises whatever it is given)
//                 -> "ok" once it has it, "fail" after 5 s
//   text NAME     -> "text " + the widget's text as hexadecimal UTF-8
//   keys          -> "keys " + the key presses the window received since the last clear
//   clear NAME    -> "ok"
//   times NAME    -> "times FIRST LAST CHANGES": the CLOCK_MONOTONIC seconds of the first
//                 and the last change of the widget's text since the last clear (the clock
//                 of Python's time.monotonic()), and how many changes; "times none" if none
//   pid           -> the process id
// With "--x-window CLASS" it is instead a bare X window of that WM_CLASS (not on the
// accessibility bus), which takes the focus and stays until standard input closes.
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>
// Xlib's event name hides QEvent's.
#undef KeyPress

#include <time.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

namespace {

void answer(const std::string& line) {
    std::cout << line << std::endl;
}

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// When a field's text changed, first and last, since it was last cleared.
struct ChangeTimes {
    double first = 0, last = 0;
    long changes = 0;

    void record() {
        last = monotonicSeconds();
        if (changes++ == 0) first = last;
    }
};

std::string hex(const QByteArray& bytes) {
    return bytes.toHex().toStdString();
}

int bareXWindow(const char* wmClass) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>(wmClass), const_cast<char*>(wmClass)};
    XSetClassHint(display, window, &hint);
    long pid = getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof host - 1);
    char* hostList[] = {host};
    XTextProperty machine{};
    XStringListToTextProperty(hostList, 1, &machine);
    XSetWMClientMachine(display, window, &machine);
    XFree(machine.value);
    XSelectInput(display, window, StructureNotifyMask);
    XMapWindow(display, window);
    for (XEvent event; XNextEvent(display, &event), event.type != MapNotify;) {
    }
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    answer("ok");
    char buffer[64];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    XCloseDisplay(display);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--x-window") return bareXWindow(argv[2]);

    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Murmurly insertion target");
    auto* layout = new QVBoxLayout(&window);
    auto* line = new QLineEdit;
    auto* readOnly = new QLineEdit("fixed");
    readOnly->setReadOnly(true);
    auto* plain = new QPlainTextEdit;
    auto* button = new QPushButton("Button");
    // Says it takes text, and drops every key (a window whose field ignores synthetic keys)
    // and every insertion through accessibility.
    struct DeafLineEdit : QLineEdit {
        void keyPressEvent(QKeyEvent* event) override { event->accept(); }
        void keyReleaseEvent(QKeyEvent* event) override { event->accept(); }
    };
    auto* deaf = new DeafLineEdit;
    QObject::connect(deaf, &QLineEdit::textChanged, deaf, [deaf](const QString& text) {
        if (!text.isEmpty()) deaf->clear();
    });
    auto* password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    // Takes what arrives as keys and undoes every other change (an insertion through
    // accessibility).
    struct KeysOnlyLineEdit : QLineEdit {
        bool typing = false;
        QString kept;
        void keyPressEvent(QKeyEvent* event) override {
            typing = true;
            QLineEdit::keyPressEvent(event);
            typing = false;
            kept = text();
        }
    };
    auto* keysOnly = new KeysOnlyLineEdit;
    QObject::connect(keysOnly, &QLineEdit::textChanged, keysOnly, [keysOnly](const QString& text) {
        if (!keysOnly->typing && text != keysOnly->kept) keysOnly->setText(keysOnly->kept);
    });
    auto* changing = new QLineEdit;
    QObject::connect(changing, &QLineEdit::textChanged, changing, [changing](const QString& text) {
        if (text != text.toUpper()) changing->setText(text.toUpper());
    });
    button->setFocusPolicy(Qt::StrongFocus);
    for (QWidget* w : {static_cast<QWidget*>(line), static_cast<QWidget*>(readOnly), static_cast<QWidget*>(plain),
                       static_cast<QWidget*>(button), static_cast<QWidget*>(deaf), static_cast<QWidget*>(password),
                       static_cast<QWidget*>(keysOnly), static_cast<QWidget*>(changing)})
        layout->addWidget(w);
    window.resize(600, 400);
    window.show();

    const std::map<std::string, QWidget*> widgets{{"line", line},         {"readonly", readOnly}, {"plain", plain},
                                                  {"button", button},     {"deaf", deaf},         {"password", password},
                                                  {"keysonly", keysOnly}, {"changing", changing}};
    std::map<std::string, ChangeTimes> times;
    QObject::connect(line, &QLineEdit::textChanged, line, [&times] { times["line"].record(); });
    QObject::connect(plain, &QPlainTextEdit::textChanged, plain, [&times] { times["plain"].record(); });
    auto timesOf = [&](const std::string& name) {
        auto it = times.find(name);
        if (it == times.end() || it->second.changes == 0) return std::string("times none");
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, "times %.6f %.6f %ld", it->second.first, it->second.last, it->second.changes);
        return std::string(buffer);
    };

    auto textOf = [&](const std::string& name) -> QString {
        if (name == "line") return line->text();
        if (name == "readonly") return readOnly->text();
        if (name == "plain") return plain->toPlainText();
        if (name == "deaf") return deaf->text();
        if (name == "password") return password->text();
        if (name == "keysonly") return keysOnly->text();
        if (name == "changing") return changing->text();
        return {};
    };

    // Key presses that reach the window, whichever widget takes them (counted once each, by
    // the window they were sent to).
    struct KeyCounter : QObject {
        long presses = 0;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::KeyPress && watched->isWindowType()) ++presses;
            return false;
        }
    } keyCounter;
    app.installEventFilter(&keyCounter);

    // Answers "ok" once the window is active and the widget (or nothing) has the focus.
    auto focus = [&](const std::string& name) {
        auto it = widgets.find(name);
        QWidget* wanted = it == widgets.end() ? nullptr : it->second;
        if (!wanted && name != "none") return answer("fail");
        window.activateWindow();
        window.raise();
        auto* clock = new QElapsedTimer;
        clock->start();
        auto* poll = new QTimer(&app);
        QObject::connect(poll, &QTimer::timeout, [&, wanted, poll, clock] {
            if (window.isActiveWindow()) {
                if (wanted) wanted->setFocus(Qt::OtherFocusReason);
                else if (QApplication::focusWidget()) QApplication::focusWidget()->clearFocus();
            }
            bool done = window.isActiveWindow() && QApplication::focusWidget() == wanted;
            if (done || clock->elapsed() > 5000) {
                answer(done ? "ok" : "fail");
                poll->deleteLater();
                delete clock;
                poll->stop();
            }
        });
        poll->start(20);
    };

    QSocketNotifier input(0, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, size_t(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            auto space = command.find(' ');
            std::string verb = command.substr(0, space);
            std::string name = space == std::string::npos ? "" : command.substr(space + 1);
            if (verb == "focus") focus(name);
            else if (verb == "text") answer("text " + hex(textOf(name).toUtf8()));
            else if (verb == "keys") answer("keys " + std::to_string(keyCounter.presses));
            else if (verb == "times") answer(timesOf(name));
            else if (verb == "clear") {
                line->clear();
                plain->clear();
                password->clear();
                keysOnly->kept.clear();
                keysOnly->clear();
                changing->clear();
                keyCounter.presses = 0;
                times.clear();  // after the clearing, which changed the texts
                answer("ok");
            } else if (verb == "pid") answer(std::to_string(getpid()));
            else answer("unknown");
        }
    });
    answer("ready");
    return app.exec();
}
