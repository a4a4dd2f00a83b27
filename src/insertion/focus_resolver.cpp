#include "insertion/focus_resolver.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "insertion/x11_window.h"

namespace murmurly {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One accessibility call may take this long before libatspi gives up on it.
constexpr int callTimeoutMs = 250;
// The whole lookup (both tries included) stops walking after this long ...
constexpr auto lookupBudget = 600ms;
// ... and the caller stops waiting for it after this long.
constexpr auto callerWait = 1500ms;
// A tree walk looks at no more elements than this.
constexpr int walkLimit = 4000;

// Terminal emulators that never join the accessibility bus; their main window takes text.
constexpr const char* knownTerminals[] = {
    "xterm", "uxterm", "urxvt", "rxvt", "urxvt-unicode", "rxvt-unicode", "alacritty", "kitty", "foot",
    "footclient", "st", "st-256color", "wezterm", "org.wezfurlong.wezterm", "contour", "zutty", "mlterm",
    "aterm", "eterm", "kterm", "cool-retro-term", "rio", "ghostty", "com.mitchellh.ghostty", "warp"};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool isKnownTerminal(const x11::WindowFacts& facts) {
    for (const char* name : knownTerminals)
        if (lower(facts.instanceName) == name || lower(facts.className) == name) return true;
    return false;
}

// What the focused element says about itself.
enum class Verdict { editable, notEditable, askAgain, nothingFound };

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using AccessiblePtr = std::unique_ptr<AtspiAccessible, GObjectUnref>;
using StateSetPtr = std::unique_ptr<AtspiStateSet, GObjectUnref>;

// The AT-SPI side of one lookup; every call carries its own error and a deadline.
class Lookup {
public:
    explicit Lookup(Clock::time_point deadline) : deadline_(deadline) {}

    bool run() {
        auto display = x11::openDisplay();
        x11::WindowFacts facts;
        if (display) facts = x11::describe(display.get(), x11::focusedTopLevel(display.get()));

        AccessiblePtr desktop(atspi_get_desktop(0));
        if (!desktop) return false;
        GError* error = nullptr;
        gint count = atspi_accessible_get_child_count(desktop.get(), &error);
        if (error) {  // the registry did not answer: nothing to go by
            g_error_free(error);
            return false;
        }

        // The applications that can own the focused window: the one with the window's
        // process id when we know it, else every one (and the active window decides).
        std::vector<AccessiblePtr> apps;
        for (gint i = 0; i < count && !late(); ++i) {
            AccessiblePtr app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
            if (error) {
                g_clear_error(&error);
                continue;
            }
            if (!app) continue;
            if (facts.pid > 0) {
                guint pid = atspi_accessible_get_process_id(app.get(), &error);
                if (error) {
                    g_clear_error(&error);
                    continue;
                }
                if (long(pid) != facts.pid) continue;
            }
            // Fresh states and children, whatever the cache kept from earlier events.
            atspi_accessible_clear_cache(app.get());
            apps.push_back(std::move(app));
        }
        if (late()) return false;
        if (apps.empty()) {
            // Not on the bus at all: only a known terminal's main window counts.
            return facts.window != None && facts.isMainWindow && isKnownTerminal(facts);
        }

        bool askedAgain = false, wokeChromium = false;
        while (!late()) {
            Verdict verdict = findFocused(apps, facts.pid > 0);
            if (verdict == Verdict::editable) return true;
            if (verdict == Verdict::notEditable) return false;
            if (verdict == Verdict::askAgain && !askedAgain) {
                askedAgain = true;
                for (auto& app : apps) atspi_accessible_clear_cache(app.get());
                continue;
            }
            if (verdict == Verdict::nothingFound && !wokeChromium && facts.pid > 0 && wakeChromium(apps)) {
                wokeChromium = true;
                continue;
            }
            if (verdict == Verdict::nothingFound && facts.pid <= 0 && facts.window != None)
                return facts.isMainWindow && isKnownTerminal(facts) && !anyActiveWindow_;
            return false;
        }
        return false;
    }

private:
    bool late() const { return Clock::now() >= deadline_; }

    StateSetPtr states(AtspiAccessible* element) {
        return StateSetPtr(atspi_accessible_get_state_set(element));
    }

    // The focused element in the active window of these applications. With the process id
    // known, an application whose windows none says active is searched whole.
    Verdict findFocused(const std::vector<AccessiblePtr>& apps, bool ownerKnown) {
        for (const auto& app : apps) {
            GError* error = nullptr;
            gint count = atspi_accessible_get_child_count(app.get(), &error);
            if (error) {
                g_error_free(error);
                continue;
            }
            std::vector<AccessiblePtr> active, others;
            for (gint i = 0; i < count && !late(); ++i) {
                AccessiblePtr window(atspi_accessible_get_child_at_index(app.get(), i, &error));
                if (error) {
                    g_clear_error(&error);
                    continue;
                }
                if (!window) continue;
                auto set = states(window.get());
                bool isActive = set && atspi_state_set_contains(set.get(), ATSPI_STATE_ACTIVE);
                (isActive ? active : others).push_back(std::move(window));
            }
            anyActiveWindow_ = anyActiveWindow_ || !active.empty();
            for (auto& window : active) {
                Verdict verdict = walk(window.get());
                if (verdict != Verdict::nothingFound) return verdict;
            }
            if (ownerKnown && active.empty())
                for (auto& window : others) {
                    Verdict verdict = walk(window.get());
                    if (verdict != Verdict::nothingFound) return verdict;
                }
        }
        return Verdict::nothingFound;
    }

    // Depth-first through showing elements for the one that says it is focused.
    Verdict walk(AtspiAccessible* root) {
        std::vector<AccessiblePtr> stack;
        stack.emplace_back(AccessiblePtr(static_cast<AtspiAccessible*>(g_object_ref(root))));
        int visited = 0;
        while (!stack.empty() && !late() && visited++ < walkLimit) {
            AccessiblePtr element = std::move(stack.back());
            stack.pop_back();
            auto set = states(element.get());
            if (!set) continue;
            if (atspi_state_set_contains(set.get(), ATSPI_STATE_DEFUNCT)) continue;
            if (atspi_state_set_contains(set.get(), ATSPI_STATE_FOCUSED)) return judge(element.get(), set.get());
            bool isRoot = element.get() == root;
            // Hidden parts hold no focus; lists and tables that manage their cells show the
            // focus on themselves.
            if (!isRoot && !atspi_state_set_contains(set.get(), ATSPI_STATE_SHOWING)) continue;
            if (atspi_state_set_contains(set.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) continue;
            GError* error = nullptr;
            gint count = atspi_accessible_get_child_count(element.get(), &error);
            if (error) {
                g_error_free(error);
                continue;
            }
            // Pushed in reverse, so that the first child is looked at first.
            for (gint i = count - 1; i >= 0 && !late(); --i) {
                AccessiblePtr child(atspi_accessible_get_child_at_index(element.get(), i, &error));
                if (error) {
                    g_clear_error(&error);
                    continue;
                }
                if (child) stack.push_back(std::move(child));
            }
        }
        return Verdict::nothingFound;
    }

    // READ_ONLY vetoes; EDITABLE decides; a terminal takes text; a vanished element or one
    // without a role is asked again.
    Verdict judge(AtspiAccessible* element, AtspiStateSet* set) {
        if (atspi_state_set_contains(set, ATSPI_STATE_DEFUNCT)) return Verdict::askAgain;
        GError* error = nullptr;
        AtspiRole role = atspi_accessible_get_role(element, &error);
        if (error) {
            g_error_free(error);
            return Verdict::askAgain;
        }
        if (role == ATSPI_ROLE_INVALID) return Verdict::askAgain;
        if (atspi_state_set_contains(set, ATSPI_STATE_READ_ONLY)) return Verdict::notEditable;
        if (atspi_state_set_contains(set, ATSPI_STATE_EDITABLE)) return Verdict::editable;
        return role == ATSPI_ROLE_TERMINAL ? Verdict::editable : Verdict::notEditable;
    }

    // Chromium keeps its tree empty until someone reads its application object.
    bool wakeChromium(const std::vector<AccessiblePtr>& apps) {
        bool woke = false;
        for (const auto& app : apps) {
            GError* error = nullptr;
            gchar* toolkit = atspi_accessible_get_toolkit_name(app.get(), &error);
            if (error) g_clear_error(&error);
            bool chromium = toolkit && std::strcmp(toolkit, "Chromium") == 0;
            g_free(toolkit);
            if (!chromium) continue;
            GHashTable* attributes = atspi_accessible_get_attributes(app.get(), &error);
            if (error) g_clear_error(&error);
            if (attributes) g_hash_table_unref(attributes);
            atspi_accessible_clear_cache(app.get());
            woke = true;
        }
        return woke;
    }

    Clock::time_point deadline_;
    bool anyActiveWindow_ = false;
};

// The one thread that talks to AT-SPI. libatspi keeps process-wide state and is not
// thread-safe, so every lookup runs here, one at a time, with its D-Bus connection
// dispatched by this thread's own main context.
class AccessibilityThread {
public:
    static AccessibilityThread& shared() {
        // Lives as long as the process: libatspi cannot be set up twice.
        static auto* instance = new AccessibilityThread;
        return *instance;
    }

    bool ask() {
        std::shared_ptr<std::promise<bool>> answer;
        {
            std::lock_guard lock(mutex_);
            // An earlier lookup still stuck on an unresponsive application: don't queue.
            if (busy_) return false;
            busy_ = true;
            answer = std::make_shared<std::promise<bool>>();
        }
        auto future = answer->get_future();
        auto* job = new std::shared_ptr<std::promise<bool>>(answer);
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* self = &AccessibilityThread::shared();
                auto* job = static_cast<std::shared_ptr<std::promise<bool>>*>(data);
                bool editable = false;
                if (self->ready_) {
                    Lookup lookup(Clock::now() + lookupBudget);
                    editable = lookup.run();
                }
                (*job)->set_value(editable);
                std::lock_guard lock(self->mutex_);
                self->busy_ = false;
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer data) { delete static_cast<std::shared_ptr<std::promise<bool>>*>(data); });
        if (future.wait_for(callerWait) != std::future_status::ready) return false;
        return future.get();
    }

private:
    AccessibilityThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        // Setting up may wait for the accessibility bus to start; callers meanwhile get their
        // bounded wait, since their lookups queue behind it.
        std::thread([this] {
            g_main_context_push_thread_default(context_);
            // atspi_init() answers 0 on success, 1 when already set up elsewhere in the process.
            ready_ = atspi_init() <= 1;
            if (ready_) {
                atspi_set_timeout(callTimeoutMs, callTimeoutMs * 4);
                atspi_set_main_context(context_);
            }
            g_main_loop_run(loop_);
        }).detach();
    }

    GMainContext* context_;
    GMainLoop* loop_;
    bool ready_ = false;  // touched by the thread only
    std::mutex mutex_;
    bool busy_ = false;
};

}  // namespace

struct FocusResolver::Impl {};

FocusResolver::FocusResolver() : impl_(std::make_unique<Impl>()) {
    // Connects to the accessibility bus now, in the background, rather than on the first
    // dictation's clock.
    try {
        AccessibilityThread::shared();
    } catch (...) {
    }
}

FocusResolver::~FocusResolver() = default;

bool FocusResolver::isEditableElementFocused() {
    try {
        return AccessibilityThread::shared().ask();
    } catch (...) {
        return false;
    }
}

}  // namespace murmurly
