#include "linux/x11/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <mutex>
#include <vector>

#include "linux/x11/x11_connection.h"

namespace murmurly::x11 {
namespace {

// Xlib has one error handler per process. Ours records errors of our own connections and
// hands every other connection's errors to the handler that was there before.
// Never destroyed: a thread still holding a connection while the process exits must not
// find them gone. Recursive: closing a connection may report its errors.
std::recursive_mutex& trapMutex = *new std::recursive_mutex;
std::map<Display*, bool>& trappedErrors = *new std::map<Display*, bool>;
XErrorHandler previousHandler = nullptr;

int recordError(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(trapMutex);
        auto it = trappedErrors.find(display);
        if (it != trappedErrors.end()) {
            it->second = true;
            return 0;
        }
    }
    return previousHandler ? previousHandler(display, event) : 0;
}

// The items of a 32-bit property (X returns them as longs), at most length of them, empty
// when absent.
std::vector<unsigned long> cardinals(Display* display, Window window, const char* name, Atom type, long length = 64) {
    Atom property = XInternAtom(display, name, False);
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(display, window, property, 0, length, False, type, &actualType, &actualFormat,
                           &count, &after, &data) == Success &&
        data && actualFormat == 32) {
        auto* values = reinterpret_cast<unsigned long*>(data);
        items.assign(values, values + count);
    }
    if (data) XFree(data);
    return items;
}

bool hasProperty(Display* display, Window window, const char* name) {
    Atom property = XInternAtom(display, name, False);
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool present = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &actualType,
                                      &actualFormat, &count, &after, &data) == Success &&
                   actualType != None;
    if (data) XFree(data);
    return present;
}

// Breadth-first search below window for the first window carrying WM_STATE (the client
// window a reparenting window manager wraps in its frame).
Window findClient(Display* display, Window window) {
    std::vector<Window> level{window};
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
        std::vector<Window> next;
        for (Window w : level) {
            if (hasProperty(display, w, "WM_STATE")) return w;
            Window root = None, parent = None, *children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(display, w, &root, &parent, &children, &count) && children) {
                next.insert(next.end(), children, children + count);
                XFree(children);
            }
        }
        level = std::move(next);
    }
    return None;
}

}  // namespace

DisplayPtr openDisplay() {
    static std::once_flag installed;
    std::call_once(installed, [] { previousHandler = XSetErrorHandler(recordError); });
    Display* display = x11connection::open();
    if (!display) return nullptr;
    std::lock_guard lock(trapMutex);
    trappedErrors[display] = false;
    return DisplayPtr(display);
}

void closeDisplay(Display* display) {
    // Held across the close, so that a new connection at the same address is not forgotten.
    std::lock_guard lock(trapMutex);
    XCloseDisplay(display);
    trappedErrors.erase(display);
}

bool connectionLost(Display* display) { return x11connection::lost(display); }

bool takeError(Display* display) {
    std::lock_guard lock(trapMutex);
    auto it = trappedErrors.find(display);
    if (it == trappedErrors.end()) return false;
    bool failed = it->second;
    it->second = false;
    return failed;
}

namespace {
// Whether a window manager runs now: it names a window of its own in _NET_SUPPORTING_WM_CHECK
// on the root, and that window names itself. One that ended leaves its properties on the
// root (its last _NET_ACTIVE_WINDOW too), naming ids the server gives out again.
bool windowManagerRuns(Display* display) {
    const auto check = cardinals(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    if (check.empty() || check[0] == None) return false;
    const auto self = cardinals(display, static_cast<Window>(check[0]), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    if (self.empty()) takeError(display);  // BadWindow: the manager's window is gone
    return !self.empty() && self[0] == check[0];
}
}  // namespace

Window focusedTopLevel(Display* display) {
    Window root = DefaultRootWindow(display);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // No window has the keyboard: keys go nowhere, whatever a window manager last said.
    if (focus == None) return None;

    if (windowManagerRuns(display)) {
        auto active = cardinals(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
        if (!active.empty() && active[0] != None) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, static_cast<Window>(active[0]), &attributes)) {
                return static_cast<Window>(active[0]);
            }
            takeError(display);
        }
    }

    if (focus == PointerRoot || focus == root) return None;
    // Climb to the child of the root window that holds the focus window.
    Window top = focus;
    for (int guard = 0; guard < 64; ++guard) {
        Window r = None, parent = None, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, top, &r, &parent, &children, &count)) return None;
        if (children) XFree(children);
        if (parent == r || parent == None) break;
        top = parent;
    }
    // Without a window manager the top-level is the client itself.
    Window client = findClient(display, top);
    return client != None ? client : top;
}

WindowFacts describe(Display* display, Window window) {
    WindowFacts facts;
    if (window == None) return facts;
    facts.window = window;

    XClassHint hint{};
    if (XGetClassHint(display, window, &hint)) {
        if (hint.res_name) facts.instanceName = hint.res_name;
        if (hint.res_class) facts.className = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }

    // A process id names a process of this machine only.
    auto pid = cardinals(display, window, "_NET_WM_PID", XA_CARDINAL);
    if (!pid.empty() && pid[0] > 0) {
        bool local = true;
        XTextProperty machine{};
        if (XGetWMClientMachine(display, window, &machine) && machine.value) {
            char host[HOST_NAME_MAX + 1] = {};
            gethostname(host, sizeof host - 1);
            local = std::string(reinterpret_cast<char*>(machine.value), machine.nitems) == host;
            XFree(machine.value);
        }
        if (local) facts.pid = static_cast<long>(pid[0]);
    }

    Window transientFor = None;
    bool transient = XGetTransientForHint(display, window, &transientFor) && transientFor != None;
    auto types = cardinals(display, window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    Atom normal = XInternAtom(display, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    facts.isMainWindow = !transient && (types.empty() || types[0] == normal);

    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, window, &protocols, &count) && protocols) {
        Atom ping = XInternAtom(display, "_NET_WM_PING", False);
        for (int i = 0; i < count; ++i) facts.answersPing = facts.answersPing || protocols[i] == ping;
        XFree(protocols);
    }
    return facts;
}

bool focusIsOnClientWindow(Display* display) {
    const Window window = focusedTopLevel(display);
    const bool client = window != None && hasProperty(display, window, "WM_STATE");
    XSync(display, False);
    return !takeError(display) && client;
}

std::optional<int> clientWindowsOf(Display* display, long pid) {
    const Window root = DefaultRootWindow(display);
    const bool listed = hasProperty(display, root, "_NET_CLIENT_LIST");
    const auto clients = cardinals(display, root, "_NET_CLIENT_LIST", XA_WINDOW, 4096);
    int found = 0;
    for (unsigned long client : clients) {
        const auto owner = cardinals(display, static_cast<Window>(client), "_NET_WM_PID", XA_CARDINAL, 1);
        if (owner.size() == 1 && static_cast<long>(owner[0]) == pid) ++found;
    }
    // A listed window may be gone by now (BadWindow).
    takeError(display);
    if (!listed) return std::nullopt;
    return found;
}

void watchActiveWindow(Display* display) {
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
    XFlush(display);
}

bool activeWindowChanged(Display* display) {
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    bool changed = false;
    while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == PropertyNotify && event.xproperty.atom == active) changed = true;
    }
    takeError(display);
    return changed;
}

}  // namespace murmurly::x11
