// What linux/x11 reads of X windows, against the session's X server with windows of the
// test's own (no window manager runs there: the test publishes what one would).
#include <gtest/gtest.h>

#include <optional>
#include <vector>

// Last: the X headers define macros (None, Bool) that clash with the test framework's names.
#include "linux/x11/x11_window.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace murmurly {
namespace {

// Every test gets its own display connection, and every window made through window() is recorded
// so that TearDown can destroy it.
class X11WindowFacts : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = x11::openDisplay();
        // The skip ends SetUp here, but the framework still runs TearDown, which is why that
        // checks display_ for null first.
        if (!display_) GTEST_SKIP() << "no X display";
        // A window manager an earlier test ran may have left its list behind when it ended.
        XDeleteProperty(display_.get(), DefaultRootWindow(display_.get()),
                        XInternAtom(display_.get(), "_NET_CLIENT_LIST", False));
        XGetInputFocus(display_.get(), &focusBefore_, &revertBefore_);
    }
    void TearDown() override {
        if (!display_) return;
        Display* d = display_.get();
        XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False));
        for (Window w : windows_) XDestroyWindow(d, w);
        XSetInputFocus(d, focusBefore_, RevertToParent, CurrentTime);
        XSync(d, False);
        // Xlib buffers requests and their errors arrive later, so the XSync above has to come
        // first. Restoring the focus can itself fail, for instance if the window that had it is
        // gone by now.
        x11::takeError(d);
    }

    // Without a pid the window carries no _NET_WM_PID at all, which is different from carrying
    // another process's number. The window stays unmapped.
    Window window(std::optional<long> pid, bool managed = false) {
        Display* d = display_.get();
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
        windows_.push_back(w);
        if (pid) {
            // Xlib takes format 32 property data as an array of long, whatever the size of long
            // is, so a 32-bit integer here would be read past its end on a 64-bit system.
            const unsigned long value = static_cast<unsigned long>(*pid);
            XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&value), 1);
        }
        if (managed) {
            const Atom wmState = XInternAtom(d, "WM_STATE", False);
            // The second item is the icon window, here none. The property's type is the WM_STATE
            // atom itself, not a cardinal.
            const unsigned long state[2] = {1 /* NormalState */, None};
            XChangeProperty(d, w, wmState, wmState, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(state), 2);
        }
        return w;
    }

    // Replaces the whole list, so cases don't add up. An empty vector still leaves a property with
    // zero items, which the count must tell from a missing one: 0 against nullopt.
    void publishClientList(const std::vector<Window>& clients) {
        Display* d = display_.get();
        std::vector<unsigned long> items(clients.begin(), clients.end());
        XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(items.data()),
                        static_cast<int>(items.size()));
        XSync(d, False);
    }

    x11::DisplayPtr display_;
    // Holds only windows that still exist: a test that destroys one itself must also take it out,
    // or TearDown destroys it twice.
    std::vector<Window> windows_;
    Window focusBefore_ = None;
    int revertBefore_ = 0;
};

TEST_F(X11WindowFacts, countsTheClientWindowsOfAProcess) {
    constexpr long pid = 424242;
    Display* d = display_.get();
    // Has to run before the first publishClientList, while the root window has no list.
    EXPECT_EQ(x11::clientWindowsOf(d, pid), std::nullopt) << "no list published";

    struct Case {
        const char* name;
        std::vector<Window> clients;
        int expected;
    };
    const Window first = window(pid), second = window(pid), other = window(pid + 1), anonymous = window(std::nullopt);
    // The id stays valid as a number for the list below. The pop_back removes exactly this window
    // because window() has just appended it.
    const Window gone = window(pid);
    XDestroyWindow(d, gone);
    windows_.pop_back();
    std::vector<Window> many;
    // The matching window ends up at index 99, so a reader that stopped after 64 items would count
    // 0 instead of 1.
    for (int i = 0; i < 99; ++i) many.push_back(window(pid + 1));
    many.push_back(window(pid));  // past the first 64
    const Case cases[] = {
        {"an empty list", {}, 0},
        {"two of its windows among others", {other, first, anonymous, second}, 2},
        {"none of its windows", {other, anonymous}, 0},
        {"a listed window that is gone", {gone, first}, 1},
        {"its window listed last of a hundred", many, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publishClientList(c.clients);
        EXPECT_EQ(x11::clientWindowsOf(d, pid), c.expected);
        // Asking for a property of the destroyed window makes the server report BadWindow. The
        // count must consume that error itself, or a later takeError would blame another call.
        EXPECT_FALSE(x11::takeError(d)) << "an error was left behind";
    }
}

TEST_F(X11WindowFacts, tellsWhetherTheFocusIsOnAClientWindow) {
    Display* d = display_.get();
    struct Case {
        const char* name;
        bool managed;
        bool expected;
    };
    for (const Case& c : {Case{"a window carrying WM_STATE", true, true}, Case{"a window without it", false, false}}) {
        SCOPED_TRACE(c.name);
        const Window w = window(std::nullopt, c.managed);
        // Mapped at once: no window manager redirects the map.
        XMapWindow(d, w);
        XSync(d, False);
        // The server refuses the focus with BadMatch for a window that isn't viewable, so the
        // mapping has to come first.
        XSetInputFocus(d, w, RevertToNone, CurrentTime);
        XSync(d, False);
        EXPECT_EQ(x11::focusIsOnClientWindow(d), c.expected);
    }
    XSetInputFocus(d, None, RevertToNone, CurrentTime);
    XSync(d, False);
    EXPECT_FALSE(x11::focusIsOnClientWindow(d)) << "no window has the focus";
}

}  // namespace
}  // namespace murmurly
