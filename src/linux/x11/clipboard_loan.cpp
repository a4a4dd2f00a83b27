#include "linux/x11/clipboard_loan.h"

#include "linux/x11/qt_clipboard_owner.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include "linux/x11/gui_thread.h"
#include "linux/x11/x11_connection.h"

namespace murmurly {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The GUI thread's part is quick now (no reading of other clients); the wait only covers a
// busy event loop.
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

// The user's clipboard as kept: its text and other formats by MIME type.
struct UserClipboard {
    enum class Outcome { kept, empty, lost };
    Outcome outcome = Outcome::lost;
    std::optional<QString> text;
    std::vector<std::pair<QString, QByteArray>> formats;

    std::unique_ptr<QMimeData> toMimeData() const {
        auto data = std::make_unique<QMimeData>();
        if (text) data->setText(*text);
        for (const auto& [format, bytes] : formats) data->setData(format, bytes);
        return data;
    }
};

bool isImageFormat(const std::string& name) {
    return name.rfind("image/", 0) == 0 || name == "application/x-qt-image";
}

// Reads the CLIPBOARD selection from whichever client owns it, over a connection of its
// own, bounded in time and size. Only the formats that carry what the user copied are asked for: the
// text once, every MIME-typed format but the plain-text variants, and one image (an image
// offered in a dozen encodings is one image, and each encoding costs its owner a full
// conversion).
class SelectionReader {
public:
    explicit SelectionReader(Clock::time_point deadline) : deadline_(deadline) {}
    ~SelectionReader() {
        if (!display_) return;
        if (window_) XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

    UserClipboard read() {
        UserClipboard saved;
        display_ = x11connection::open();
        if (!display_) return saved;
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        if (XGetSelectionOwner(display_, clipboard_) == None) {
            saved.outcome = UserClipboard::Outcome::empty;
            return saved;
        }
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        property_ = XInternAtom(display_, "MURMURLY_KEPT_CLIPBOARD", False);
        incr_ = XInternAtom(display_, "INCR", False);

        Atom targetsType = None;
        auto targets = convert(XInternAtom(display_, "TARGETS", False), targetsType);
        if (!targets || targetsType != XA_ATOM) return saved;
        std::vector<Atom> offered(targets->size() / sizeof(Atom));
        std::memcpy(offered.data(), targets->data(), offered.size() * sizeof(Atom));

        std::vector<std::pair<Atom, std::string>> named;
        for (Atom atom : offered) {
            if (atom == None) continue;
            char* name = XGetAtomName(display_, atom);
            if (!name) continue;
            named.emplace_back(atom, name);
            XFree(name);
        }
        auto find = [&](const std::string& name) -> std::optional<Atom> {
            for (auto& [atom, n] : named)
                if (n == name) return atom;
            return std::nullopt;
        };

        std::optional<std::pair<Atom, bool>> text;  // the target, and whether it is UTF-8
        for (auto [name, utf8] : {std::pair{"UTF8_STRING", true}, {"text/plain;charset=utf-8", true},
                                  {"STRING", false}, {"text/plain", false}}) {
            if (auto atom = find(name)) {
                text = std::pair{*atom, utf8};
                break;
            }
        }
        std::vector<std::pair<Atom, std::string>> wanted;
        std::optional<std::pair<Atom, std::string>> image;
        for (auto& [atom, name] : named) {
            if (name.find('/') == std::string::npos || name.rfind("text/plain", 0) == 0) continue;
            if (isImageFormat(name)) {
                if (name == "application/x-qt-image") continue;
                if (!image || name == "image/png") image = std::pair{atom, name};
                continue;
            }
            wanted.emplace_back(atom, name);
        }
        if (image) wanted.push_back(*image);

        if (text) {
            Atom type = None;
            auto bytes = convert(text->first, type);
            if (!bytes && !refused_) return saved;
            if (bytes) saved.text = text->second ? QString::fromUtf8(*bytes) : QString::fromLatin1(*bytes);
        }
        for (auto& [atom, name] : wanted) {
            Atom type = None;
            auto bytes = convert(atom, type);
            if (!bytes && refused_) continue;  // the owner does not have it after all
            if (!bytes) return saved;
            saved.formats.emplace_back(QString::fromStdString(name), std::move(*bytes));
        }
        saved.outcome = saved.text || !saved.formats.empty() ? UserClipboard::Outcome::kept
                                                              : UserClipboard::Outcome::empty;
        return saved;
    }

private:
    // The selection converted to target; none when refused (refused_ tells), late, broken or
    // over the budget.
    std::optional<QByteArray> convert(Atom target, Atom& type) {
        refused_ = false;
        XDeleteProperty(display_, window_, property_);
        XConvertSelection(display_, clipboard_, target, property_, window_, CurrentTime);
        XEvent event;
        if (!next(SelectionNotify, event)) return std::nullopt;
        if (event.xselection.property == None) {
            refused_ = true;
            return std::nullopt;
        }
        // Events of earlier transfers are stale from here on.
        XEvent stale;
        while (XCheckTypedWindowEvent(display_, window_, PropertyNotify, &stale)) {
        }
        QByteArray bytes;
        if (!take(bytes, type)) return std::nullopt;
        if (type != incr_) {
            used_ += static_cast<size_t>(bytes.size());
            return bytes;
        }

        // Incremental: each deletion asks for the next piece; an empty piece ends it. Its
        // announced size is a lower bound.
        if (bytes.size() >= 4) {
            uint32_t announced = 0;
            std::memcpy(&announced, bytes.constData(), 4);
            if (announced > budget()) return std::nullopt;
        }
        QByteArray whole;
        for (;;) {
            if (!next(PropertyNotify, event)) return std::nullopt;
            if (event.xproperty.atom != property_ || event.xproperty.state != PropertyNewValue) continue;
            QByteArray piece;
            if (!take(piece, type)) return std::nullopt;
            if (piece.isEmpty()) break;
            whole += piece;
            if (static_cast<size_t>(whole.size()) > budget()) return std::nullopt;
        }
        used_ += whole.size();
        return whole;
    }

    size_t budget() const { return ClipboardLoan::keptBytesLimit - std::min(used_, ClipboardLoan::keptBytesLimit); }

    // Reads and deletes the property; false when it is missing or over the budget.
    bool take(QByteArray& bytes, Atom& type) {
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window_, property_, 0, 0x1fffffff, True, AnyPropertyType, &type, &format,
                               &count, &after, &data) != Success)
            return false;
        if (type == None) {
            if (data) XFree(data);
            return false;
        }
        // Xlib hands 32-bit items as longs.
        const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
        const size_t size = count * unit;
        const bool fits = type == incr_ || size <= budget();
        if (fits && data) bytes = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
        if (data) XFree(data);
        return fits;
    }

    // Waits for the next event of this type on our window until the deadline.
    bool next(int type, XEvent& event) {
        for (;;) {
            if (XCheckTypedWindowEvent(display_, window_, type, &event)) return true;
            if (x11connection::lost(display_)) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left <= 0ms) return false;
            pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&descriptor, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        }
    }

    Clock::time_point deadline_;
    Display* display_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = None, property_ = None, incr_ = None;
    size_t used_ = 0;
    bool refused_ = false;
};

}  // namespace

struct ClipboardLoan::Saved {
    std::mutex mutex;
    UserClipboard user;                // what the user had
    const QMimeData* lent = nullptr;   // owned by the clipboard while it is there
};

ClipboardLoan::ClipboardLoan()
    : reads_(std::make_shared<std::atomic<int>>(0)), saved_(std::make_shared<Saved>()) {}

bool ClipboardLoan::available() { return hasGuiApplication(); }

std::unique_ptr<ClipboardLoan> ClipboardLoan::lend(const std::string& text) {
    std::unique_ptr<ClipboardLoan> loan(new ClipboardLoan);
    auto saved = loan->saved_;
    auto reads = loan->reads_;

    // Read over X even when this process owns the clipboard: the GUI thread answers like any
    // owner, and the X server, not Qt's last notice, tells who the owner is.
    {
        UserClipboard user = SelectionReader(Clock::now() + keepWait).read();
        std::lock_guard lock(saved->mutex);
        saved->user = std::move(user);
    }

    const QString value = QString::fromStdString(text);
    const bool done = runOnGuiThread(
        [saved, reads, value] {
            std::lock_guard lock(saved->mutex);
            setQtClipboard([&] {
                auto* lent = new LentText(reads);
                lent->setText(value);
                saved->lent = lent;
                return lent;
            });
        },
        lendWait);
    {
        std::lock_guard lock(saved->mutex);
        loan->keeps_ = saved->user.outcome != UserClipboard::Outcome::lost;
    }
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
            switch (saved->user.outcome) {
                case UserClipboard::Outcome::kept:
                    setQtClipboard([&] { return saved->user.toMimeData().release(); });
                    break;
                case UserClipboard::Outcome::empty: clipboard->clear(QClipboard::Clipboard); break;
                case UserClipboard::Outcome::lost: break;  // the transcript stays rather than nothing
            }
            saved->user = {};
        },
        returnWait);
}

}  // namespace murmurly
