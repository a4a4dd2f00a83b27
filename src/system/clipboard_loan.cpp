#include "system/clipboard_loan.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <chrono>
#include <mutex>

#include "system/gui_thread.h"

namespace murmurly {
namespace {

// Reading another client's clipboard can take Qt a few seconds per format.
constexpr auto lendWait = std::chrono::milliseconds(8000);
constexpr auto returnWait = std::chrono::milliseconds(2000);

// The lent text. Another application's request for its data is what tells that a paste
// reached it (asking which formats there are is not).
class LentText final : public QMimeData {
public:
    explicit LentText(std::shared_ptr<std::atomic<int>> reads) : reads_(std::move(reads)) {}

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        reads_->fetch_add(1);
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    std::shared_ptr<std::atomic<int>> reads_;
};

}  // namespace

struct ClipboardLoan::Saved {
    std::mutex mutex;
    std::unique_ptr<QMimeData> copy;  // what the user had; null when the clipboard was empty
    const QMimeData* lent = nullptr;  // owned by the clipboard while it is there
};

ClipboardLoan::ClipboardLoan()
    : reads_(std::make_shared<std::atomic<int>>(0)), saved_(std::make_shared<Saved>()) {}

bool ClipboardLoan::available() { return hasGuiApplication(); }

std::unique_ptr<ClipboardLoan> ClipboardLoan::lend(const std::string& text) {
    std::unique_ptr<ClipboardLoan> loan(new ClipboardLoan);
    auto saved = loan->saved_;
    auto reads = loan->reads_;
    const QString value = QString::fromStdString(text);
    const bool done = runOnGuiThread(
        [saved, reads, value] {
            QClipboard* clipboard = QGuiApplication::clipboard();
            std::lock_guard lock(saved->mutex);
            if (const QMimeData* current = clipboard->mimeData(QClipboard::Clipboard)) {
                const QStringList formats = current->formats();
                if (!formats.isEmpty()) {
                    saved->copy = std::make_unique<QMimeData>();
                    for (const QString& format : formats) saved->copy->setData(format, current->data(format));
                }
            }
            auto* lent = new LentText(reads);
            lent->setText(value);
            saved->lent = lent;
            clipboard->setMimeData(lent, QClipboard::Clipboard);
        },
        lendWait);
    if (!done) return nullptr;  // the job may still run: the destructor then puts things back
    return loan;
}

ClipboardLoan::~ClipboardLoan() {
    auto saved = saved_;
    runOnGuiThread(
        [saved] {
            QClipboard* clipboard = QGuiApplication::clipboard();
            std::lock_guard lock(saved->mutex);
            if (!saved->lent) return;
            // Something copied since then is the user's newer choice: it stays.
            if (!clipboard->ownsClipboard() || clipboard->mimeData(QClipboard::Clipboard) != saved->lent) return;
            saved->lent = nullptr;
            if (saved->copy) {
                clipboard->setMimeData(saved->copy.release(), QClipboard::Clipboard);
            } else {
                clipboard->clear(QClipboard::Clipboard);
            }
        },
        returnWait);
}

}  // namespace murmurly
