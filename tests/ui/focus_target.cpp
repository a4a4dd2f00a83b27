// Another application for the tests: a white full-screen window with a line edit that
// reports on stdout what it receives, so a test can see where focus and clicks go.
//   ready <X window id>      once shown and focused
//   text <line edit text>    on every change
//   press <x> <y>            a mouse press on the window (global coordinates)
//   focus <object name>      the focus widget changed (or "none")
//   active <0|1>             the window's activation changed
#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

namespace {

void say(const QString& line) {
    std::fputs((line + "\n").toUtf8().constData(), stdout);
    std::fflush(stdout);
}

class Target : public QWidget {
public:
    Target() {
        setObjectName("target");
        setWindowTitle("Focus target");
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::white);
        setPalette(p);
        auto* layout = new QVBoxLayout(this);
        edit_ = new QLineEdit(this);
        edit_->setObjectName("lineEdit");
        layout->addWidget(edit_);
        layout->addStretch();
        connect(edit_, &QLineEdit::textChanged, this, [](const QString& t) { say("text " + t); });
    }
    QLineEdit* edit() const { return edit_; }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        const QPoint g = event->globalPosition().toPoint();
        say(QString("press %1 %2").arg(g.x()).arg(g.y()));
    }
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::ActivationChange) say(QString("active %1").arg(isActiveWindow() ? 1 : 0));
        QWidget::changeEvent(event);
    }

private:
    QLineEdit* edit_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Target target;
    QObject::connect(&app, &QApplication::focusChanged, [](QWidget*, QWidget* now) {
        say("focus " + (now ? now->objectName() : QString("none")));
    });
    const QRect screen = app.primaryScreen()->geometry();
    target.setGeometry(screen);
    target.show();
    target.activateWindow();
    target.edit()->setFocus();
    // Report readiness once the window holds the focus.
    auto* poll = new QTimer(&target);
    QObject::connect(poll, &QTimer::timeout, [&] {
        if (target.isActiveWindow() && target.edit()->hasFocus()) {
            poll->stop();
            say(QString("ready %1").arg(target.winId()));
        } else {
            target.activateWindow();
        }
    });
    poll->start(20);
    return app.exec();
}
