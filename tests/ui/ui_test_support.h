#pragma once
// Helpers of the view tests: waiting on the event loop, reading pixels, and the focus
// target application in its own process.
#include <QApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <QWidget>
#include <functional>
#include <ostream>

namespace murmurly::testing {

// Runs the event loop for about ms milliseconds.
inline void spin(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
}

// Runs the event loop until condition holds or ms pass; the condition's last answer.
inline bool spinUntil(const std::function<bool()>& condition, int ms = 3000) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (condition()) return true;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return condition();
}

// The widget drawn on a transparent image (no window background), scale device pixels
// to a point.
inline QImage renderTransparent(QWidget& widget, int scale = 1) {
    QImage image(widget.size() * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The bounding box of pixels for which keep answers true.
inline QRect boundingBox(const QImage& image, const std::function<bool(QRgb)>& keep) {
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (keep(image.pixel(x, y))) box = box.united(QRect(x, y, 1, 1));
    return box;
}

// Runs a command and gives its trimmed standard output.
inline QString run(const QString& program, const QStringList& arguments) {
    QProcess p;
    p.start(program, arguments);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

#ifdef MURMURLY_FOCUS_TARGET
// The focus target application (tests/ui/focus_target.cpp) in its own process.
class FocusTarget {
public:
    FocusTarget() {
        process_.start(MURMURLY_FOCUS_TARGET, {});
        process_.waitForStarted(5000);
    }
    ~FocusTarget() {
        process_.kill();
        process_.waitForFinished(3000);
    }
    // Waits for a line starting with prefix; its remainder, or a null string.
    QString waitFor(const QString& prefix, int ms = 5000) {
        QString found;
        spinUntil(
            [&] {
                readLines();
                for (qsizetype i = seen_; i < lines_.size(); ++i) {
                    if (lines_[i].startsWith(prefix)) {
                        found = lines_[i].mid(prefix.size());
                        seen_ = i + 1;
                        return true;
                    }
                }
                return false;
            },
            ms);
        return found;
    }
    // Every line received so far.
    QStringList lines() {
        readLines();
        return lines_;
    }

private:
    void readLines() {
        while (process_.canReadLine()) lines_ << QString::fromUtf8(process_.readLine()).trimmed();
        process_.waitForReadyRead(1);
    }
    QProcess process_;
    QStringList lines_;
    qsizetype seen_ = 0;
};
#endif

}  // namespace murmurly::testing

// Readable QStrings in test failures.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
