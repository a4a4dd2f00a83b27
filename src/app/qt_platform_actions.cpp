/*
 * Opens settings targets by starting a program or handing a URL to the desktop, and ends the
 * application by asking the Qt event loop to exit.
 */
#include "app/qt_platform_actions.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

namespace murmurly {

bool QtSettingsOpener::open(const std::string& target) {
    static const std::string execPrefix = "exec:";
    if (target.rfind(execPrefix, 0) == 0) {
        // Splitting only at U+001F keeps spaces inside an argument.
        const QStringList words = QString::fromStdString(target.substr(execPrefix.size())).split(QChar(0x1f));
        if (words.isEmpty() || QStandardPaths::findExecutable(words.first()).isEmpty()) return false;
        // True means the program started, not that it succeeded.
        return QProcess::startDetached(words.first(), words.mid(1));
    }
    const QUrl url(QString::fromStdString(target), QUrl::StrictMode);
    if (!url.isValid()) return false;
    return QDesktopServices::openUrl(url);
}

void QtApplicationTerminator::terminate() { QCoreApplication::quit(); }

}  // namespace murmurly
