#pragma once
// Putting data on the X clipboard through Qt so that the X server really takes it.
//
// Qt names the time of the last X event it has read as the time of the change, and the X
// server ignores an owner change older than the clipboard's last one: when another client
// copied after that event (and Qt has not read the notice of it yet), Qt's change is
// dropped while Qt believes it owns the clipboard. The owner is therefore asked of the
// server; where the change was dropped, a property change on the root window (which Qt
// watches, and whose notice carries the server's time) brings Qt's time up to now, and
// the data is set once more.
#include <QMimeData>
#include <functional>

namespace murmurly {

// GUI thread. make builds a fresh copy of the data for each try (Qt takes ownership of it).
// True when this process owns the X clipboard afterwards; true without asking where Qt
// does not run on X.
bool setQtClipboard(const std::function<QMimeData*()>& make);

// Whether this process's Qt owns the X clipboard, asked of the X server. GUI thread.
bool qtOwnsXClipboard();

}  // namespace murmurly
