#include "linux/atspi/focus_resolver.h"

#include "linux/atspi/accessibility_thread.h"
#include "linux/atspi/embedded_text.h"

#include <atspi/atspi.h>
#include <glib-unix.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "core/utf8.h"
#include "linux/wayland/active_toplevel.h"
#include "linux/wayland/focus_side.h"
#include "linux/x11/x11_window.h"
#include "core/owned_thread.h"

namespace murmurly {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One accessibility call may take this long before libatspi gives up on it.
constexpr int callTimeoutMs = 250;
// The whole lookup stops walking after this long (a GTK 4 window that announced nothing
// takes 100-300 ms to walk, more on a busy machine) ...
constexpr auto lookupBudget = 2000ms;
// An application busy with a text just typed into it may not answer at all for a while (a
// Qt window was seen about 2.5 s behind 3,200 keys): its answer is awaited this long ...
constexpr auto busyWait = 3000ms;
constexpr auto busyPoll = 100ms;
// ... and the caller stops waiting for the whole lookup after this long.
constexpr auto callerWait = busyWait + lookupBudget + 500ms;
// Bringing an earlier answer up to date asks the element three things at most: past this,
// the question is asked afresh.
constexpr auto refreshWait = 1000ms;
// A call that took this long and read "defunct" was not answered.
constexpr auto unansweredAfter = std::chrono::milliseconds(callTimeoutMs * 4 / 5);
// A password field's role as AT-SPI names it: its caret is never read.
constexpr char passwordRole[] = "password text";
// What the user is told when the application in front never answered.
constexpr char unansweredText[] = "The focused application did not answer.";
// At the application's quit, the thread gets this long to finish a lookup and end.
constexpr auto stopWait = 2000ms;
// A woken Chromium announces its focused element within a few milliseconds.
constexpr auto announceWait = 150ms;
// A tree walk looks at no more elements than this, and at no more children of a container
// that manages its descendants (a table's cells can be counted in millions).
constexpr int walkLimit = 4000;
constexpr int managedChildLimit = 256;
// Focused elements asked of a window's search at once (a focused container and its field).
constexpr int focusedMatchLimit = 8;
// The focus history: distinct elements kept per process, and processes kept.
constexpr size_t keptPerProcess = 4;
constexpr size_t keptProcesses = 64;

// Terminal emulators by window class: their main window takes text. Some never join the
// accessibility bus (xterm); others join it without saying they are terminals (qterminal
// shows a plain filler with no text).
constexpr const char* knownTerminals[] = {
    "xterm", "uxterm", "urxvt", "rxvt", "urxvt-unicode", "rxvt-unicode", "alacritty", "kitty", "foot",
    "footclient", "st", "st-256color", "wezterm", "org.wezfurlong.wezterm", "contour", "zutty", "mlterm",
    "aterm", "eterm", "kterm", "cool-retro-term", "rio", "ghostty", "com.mitchellh.ghostty", "warp",
    "qterminal", "konsole", "yakuake", "terminator", "terminology", "lxterminal", "sakura", "tilix",
    "guake", "xfce4-terminal", "gnome-terminal", "gnome-terminal-server", "mate-terminal", "deepin-terminal",
    "tilda", "roxterm", "termite", "kgx", "org.gnome.console", "blackbox", "com.raggesilver.blackbox"};

// LibreOffice's search (Collection) visits every cell of a spreadsheet, some 17 billion:
// asked of a Calc window it never answers, and Calc stops responding with it. Its windows
// (told by their class, which costs no call) are walked instead, which looks at a table's
// first cells only.
bool isLibreOffice(const x11::WindowFacts& facts) {
    return asciiLowercase(facts.instanceName).starts_with("libreoffice") ||
           asciiLowercase(facts.className).starts_with("libreoffice") || asciiLowercase(facts.className) == "soffice";
}

bool isKnownTerminalName(const std::string& name) {
    const std::string lowered = asciiLowercase(name);
    for (const char* known : knownTerminals)
        if (lowered == known) return true;
    return false;
}

bool isKnownTerminal(const x11::WindowFacts& facts) {
    return isKnownTerminalName(facts.instanceName) || isKnownTerminalName(facts.className);
}

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using AccessiblePtr = std::unique_ptr<AtspiAccessible, GObjectUnref>;
using StateSetPtr = std::unique_ptr<AtspiStateSet, GObjectUnref>;

AccessiblePtr retain(AtspiAccessible* element) {
    return AccessiblePtr(static_cast<AtspiAccessible*>(g_object_ref(element)));
}

const char* busNameOf(AtspiAccessible* element) {
    auto* object = ATSPI_OBJECT(element);
    return object->app && object->app->bus_name ? object->app->bus_name : "";
}

// Drops our reference to an element that announced the focus. libatspi keeps every element
// it has met, per application, until the application leaves the bus: an application that
// announces the focus on ever new elements (a page making them, a faulty toolkit) would grow
// that table by a few hundred bytes each. When the table is then all that holds the
// element, its entry goes too; libatspi makes the element anew if it meets its path again.
void letGoOf(AccessiblePtr element) {
    if (!element) return;
    AtspiObject* object = ATSPI_OBJECT(element.get());
    AtspiApplication* app = object->app;
    if (app && app->hash && object->path && g_atomic_int_get(&G_OBJECT(element.get())->ref_count) == 2 &&
        g_hash_table_lookup(app->hash, object->path) == element.get())
        g_hash_table_remove(app->hash, object->path);
}

bool sameElement(AtspiAccessible* a, AtspiAccessible* b) {
    if (a == b) return true;
    auto* x = ATSPI_OBJECT(a);
    auto* y = ATSPI_OBJECT(b);
    return x->path && y->path && std::strcmp(x->path, y->path) == 0 && std::strcmp(busNameOf(a), busNameOf(b)) == 0;
}

bool has(AtspiStateSet* set, AtspiStateType state) { return atspi_state_set_contains(set, state); }

StateSetPtr freshStates(AtspiAccessible* element) {
    atspi_accessible_clear_cache(element);
    return StateSetPtr(atspi_accessible_get_state_set(element));
}

// The last code point of a UTF-8 text, if it has one. A text cut inside a surrogate pair
// may carry a replacement for the half: a replacement character at the end counts as none.
std::optional<char32_t> lastCodePoint(const char* text) {
    if (!text || !*text || !g_utf8_validate(text, -1, nullptr)) return std::nullopt;
    const char* last = g_utf8_find_prev_char(text, text + std::strlen(text));
    if (!last) return std::nullopt;
    const char32_t cp = g_utf8_get_char(last);
    if (cp == 0xFFFD || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return cp;
}

// What the focused element says about itself.
enum class Verdict { editable, notEditable, askAgain, nothingFound };

struct Finding {
    Verdict verdict = Verdict::nothingFound;
    AccessiblePtr element;
    StateSetPtr states;
};

// READ_ONLY vetoes; EDITABLE decides; a terminal takes text; a vanished element or one
// without a role is asked again. Text or EditableText interfaces say nothing: browsers
// offer them on read-only inputs and on whole documents.
Verdict judge(AtspiAccessible* element, AtspiStateSet* set) {
    if (has(set, ATSPI_STATE_DEFUNCT)) return Verdict::askAgain;
    GError* error = nullptr;
    AtspiRole role = atspi_accessible_get_role(element, &error);
    if (error) {
        g_error_free(error);
        return Verdict::askAgain;
    }
    if (role == ATSPI_ROLE_INVALID) return Verdict::askAgain;
    if (has(set, ATSPI_STATE_READ_ONLY)) return Verdict::notEditable;
    if (has(set, ATSPI_STATE_EDITABLE)) return Verdict::editable;
    return role == ATSPI_ROLE_TERMINAL ? Verdict::editable : Verdict::notEditable;
}

// The verdict on an element the focus was followed to: a role that did not come through
// (Chromium now and then answers a read between two right ones with nothing) is asked once
// more, as long as the element is not gone.
Verdict judgeFollowed(AtspiAccessible* element, AtspiStateSet* set) {
    Verdict verdict = judge(element, set);
    if (verdict == Verdict::askAgain && !has(set, ATSPI_STATE_DEFUNCT)) verdict = judge(element, set);
    return verdict;
}

// Hands an element back to the AT-SPI thread to be let go (libatspi is not thread-safe).
void releaseOnAccessibilityThread(AccessibilityThread* thread, AtspiAccessible* element);
// The AT-SPI thread the caller runs on; null on any other thread.
thread_local AccessibilityThread* currentAccessibilityThread = nullptr;

// An element the resolver found (on the AT-SPI thread), for the delivery paths, which run
// their calls on that thread. Compared by its application's bus name and its path, which
// never change, so any thread can compare it.
class AtspiFocusedElement final : public FocusedElement {
public:
    explicit AtspiFocusedElement(AtspiAccessible* element)
        : thread_(currentAccessibilityThread),
          element_(static_cast<AtspiAccessible*>(g_object_ref(element))),
          bus_(busNameOf(element)),
          path_(ATSPI_OBJECT(element)->path ? ATSPI_OBJECT(element)->path : "") {}
    ~AtspiFocusedElement() override { releaseOnAccessibilityThread(thread_, element_); }
    AtspiFocusedElement(const AtspiFocusedElement&) = delete;
    AtspiFocusedElement& operator=(const AtspiFocusedElement&) = delete;

    bool sameAs(const FocusedElement& other) const override {
        auto* o = dynamic_cast<const AtspiFocusedElement*>(&other);
        return o && o->bus_ == bus_ && o->path_ == path_;
    }
    AtspiAccessible* accessible() const { return element_; }
    AccessibilityThread* thread() const { return thread_; }

private:
    AccessibilityThread* thread_;
    AtspiAccessible* element_;
    std::string bus_, path_;
};

// The toolkit and the name of an element's application (only the application object tells
// them).
struct ApplicationFacts {
    std::string toolkit, name;
};

// A string an element tells, with a second try: an application busy starting up (or with
// a text just typed into it) lets a call go unanswered now and then.
template <class Call>
std::string toldTwice(Call call) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        GError* error = nullptr;
        gchar* value = call(&error);
        const bool told = !error;
        g_clear_error(&error);
        std::string text = value ? value : "";
        g_free(value);
        if (told) return text;
    }
    return {};
}

ApplicationFacts applicationOf(AtspiAccessible* element) {
    GError* error = nullptr;
    AccessiblePtr app(atspi_accessible_get_application(element, &error));
    g_clear_error(&error);
    if (!app) return {};
    ApplicationFacts facts;
    facts.toolkit = toldTwice([&](GError** e) { return atspi_accessible_get_toolkit_name(app.get(), e); });
    facts.name = toldTwice([&](GError** e) { return atspi_accessible_get_name(app.get(), e); });
    return facts;
}

// Whether an element is a spreadsheet's cell or what is edited in one (its parent or the
// parent's parent is the spreadsheet). A cell says it holds several lines, but Return
// commits it and moves on to the next cell: a line break must not be typed there.
bool inSpreadsheet(AtspiAccessible* element) {
    AccessiblePtr current = retain(element);
    for (int depth = 0; depth < 3 && current; ++depth) {
        GError* error = nullptr;
        if (atspi_accessible_get_role(current.get(), &error) == ATSPI_ROLE_DOCUMENT_SPREADSHEET && !error) return true;
        g_clear_error(&error);
        current.reset(atspi_accessible_get_parent(current.get(), &error));
        g_clear_error(&error);
    }
    return false;
}

void readCaret(AtspiAccessible* element, FocusAnswer& field);

// Whether a character takes two columns of a terminal (East Asian wide and emoji).
bool isWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

// The last character of the line whose end the caret stands for, where the caret counts
// screen columns: the line holds wide characters, only line breaks come between its end and
// the caret, and its start plus its width in columns is the caret.
std::optional<char32_t> endOfWideLine(AtspiText* text, gint caret) {
    constexpr gint window = 1024;
    const gint from = std::max(0, caret - window);
    GError* error = nullptr;
    gchar* raw = atspi_text_get_text(text, from, caret, &error);
    g_clear_error(&error);
    if (!raw) return std::nullopt;
    const std::u32string before = g_utf8_validate(raw, -1, nullptr) ? decodeUTF8(raw) : std::u32string{};
    g_free(raw);
    if (before.size() != size_t(caret - from)) return std::nullopt;
    size_t end = before.size();
    while (end > 0 && before[end - 1] == U'\n') --end;
    if (end == 0 || end == before.size()) return std::nullopt;
    const size_t breakAt = before.rfind(U'\n', end - 1);
    if (breakAt == std::u32string::npos && from > 0) return std::nullopt;
    const size_t start = breakAt == std::u32string::npos ? 0 : breakAt + 1;
    size_t width = 0;
    for (size_t i = start; i < end; ++i) width += isWide(before[i]) ? 2 : 1;
    if (width == end - start || gint(from + start + width) != caret) return std::nullopt;
    return before[end - 1];
}

// Whether an element sits inside a web document: a browser's page or a web view in another
// application (its parents up to the application). A parent that does not answer counts as
// one.
bool inWebDocument(AtspiAccessible* element) {
    AccessiblePtr current = retain(element);
    for (int depth = 0; depth < 64 && current; ++depth) {
        GError* error = nullptr;
        AtspiRole role = atspi_accessible_get_role(current.get(), &error);
        if (error) {  // a second try, as for every read of a busy application
            g_clear_error(&error);
            role = atspi_accessible_get_role(current.get(), &error);
        }
        // A place that cannot be told counts as a page: typed keys serve both.
        if (error) {
            g_error_free(error);
            return true;
        }
        if (role == ATSPI_ROLE_DOCUMENT_WEB) return true;
        if (role == ATSPI_ROLE_APPLICATION) return false;
        current.reset(atspi_accessible_get_parent(current.get(), &error));
        g_clear_error(&error);
    }
    return false;
}

// The facts of an element judged editable: its lines, whether it is a terminal, what it
// offers, and the character before its caret (a terminal's is the one before its cursor).
FocusAnswer describeField(AtspiAccessible* element, AtspiStateSet* set) {
    FocusAnswer field;
    field.editable = true;
    field.element = std::make_shared<AtspiFocusedElement>(element);
    field.multiLine = has(set, ATSPI_STATE_MULTI_LINE) && !inSpreadsheet(element);
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(element, &error);
    const bool roleKnown = !error;
    g_clear_error(&error);
    field.terminal = roleKnown && role == ATSPI_ROLE_TERMINAL;
    if (roleKnown) {
        gchar* roleName = atspi_role_get_name(role);
        field.role = roleName ? roleName : "";
        g_free(roleName);
    }
    ApplicationFacts application = applicationOf(element);
    field.toolkit = std::move(application.toolkit);
    field.application = std::move(application.name);
    // Only a GTK or Qt text field's place is looked up (a web view inside such an
    // application): the walk costs a call per parent, and a browser's own fields get typed
    // keys whatever their place. Chromium under load took up to 3 s over that walk.
    const std::string toolkit = asciiLowercase(field.toolkit);
    if (roleKnown && (role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY) && (toolkit == "gtk" || toolkit == "qt"))
        field.inWebDocument = inWebDocument(element);
    if (AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(element)) {
        field.offersEditableText = true;
        g_object_unref(editable);
    }
    // A password field reads back masked or empty: what is typed there cannot be confirmed
    // by reading it, and its masking characters are not the text before the caret.
    if (roleKnown && role == ATSPI_ROLE_PASSWORD_TEXT) return field;
    readCaret(element, field);
    return field;
}

// Whether the element offers its text with a caret, and the character before that caret.
// A read gets another try where a field that has just taken a text let it go unanswered (a
// reply went missing while it sent its events), and two more where Chromium answered a
// caret of -1, or an empty text, as it does now and then for a read between two right ones
// (about one read in 30 while its page takes keys or its tree is updated). Only a caret
// that reads -1 every time counts as none.
void readCaret(AtspiAccessible* element, FocusAnswer& field) {
    constexpr int tries = 3;
    field.offersText = false;
    field.characterBeforeCaret.reset();
    AtspiText* text = atspi_accessible_get_text_iface(element);
    // The interfaces of an element Chromium has just made again (it remakes a page's
    // elements under load) may not come through on the first asking.
    if (!text) text = atspi_accessible_get_text_iface(element);
    if (!text) return;
    field.offersText = true;
    // A web editor's caret sits in the paragraph its text embeds (Thunderbird's message body
    // reads as one U+FFFC at caret 0): that paragraph tells the character before it.
    if (AccessiblePtr holder(atspi::caretHolder(element)); holder && holder.get() != element) {
        if (AtspiText* inner = atspi_accessible_get_text_iface(holder.get())) {
            g_object_unref(text);
            text = inner;
        }
    }
    GError* error = nullptr;
    // A call that went unanswered gets one more, not two: each costs the call's time limit.
    int unanswered = 0;
    gint caret = -1;
    for (int attempt = 0; attempt < tries && caret < 0 && unanswered < 2; ++attempt) {
        caret = atspi_text_get_caret_offset(text, &error);
        if (error) {
            caret = -1;
            ++unanswered;
        }
        g_clear_error(&error);
    }
    // No caret (a spreadsheet's selected cell, which typing replaces and opens for editing
    // elsewhere): what is typed cannot be read back from this element.
    if (caret < 0) field.offersText = false;
    // A selection is replaced by what is typed: the character before it is the one that
    // counts (a subject line selected as it takes the focus).
    const gint typedAt = caret;
    if (caret > 0 && atspi_text_get_n_selections(text, &error) > 0 && !error) {
        if (AtspiRange* range = atspi_text_get_selection(text, 0, &error)) {
            if (!error && range->start_offset != range->end_offset)
                caret = std::max(0, std::min(range->start_offset, range->end_offset));
            g_free(range);
        }
    }
    g_clear_error(&error);
    // Two units before the caret, of which the last code point counts: Qt counts offsets in
    // UTF-16 units, so the one unit before a caret after an emoji is half of its surrogate
    // pair (Konsole), which reads as nothing.
    for (int attempt = 0; caret > 0 && attempt < tries && !field.characterBeforeCaret && unanswered < 2; ++attempt) {
        gchar* before = atspi_text_get_text(text, std::max(0, caret - 2), caret, &error);
        if (error)
            ++unanswered;
        else
            field.characterBeforeCaret = lastCodePoint(before);
        g_clear_error(&error);
        g_free(before);
    }
    // A terminal that counts its cursor in screen columns (Konsole) puts the cursor after a
    // wide character (an emoji, CJK) past the end of its line's text, where it reads as the
    // line's end, or as the empty line below.
    if (field.terminal && field.characterBeforeCaret == U'\n' && unanswered == 0 && caret == typedAt)
        if (auto last = endOfWideLine(text, caret)) field.characterBeforeCaret = last;
    g_object_unref(text);
}

// The window an element sits in: its last ancestor below the application.
AccessiblePtr topLevelOf(AtspiAccessible* element) {
    AccessiblePtr current = retain(element);
    for (int depth = 0; depth < 128; ++depth) {
        GError* error = nullptr;
        AccessiblePtr parent(atspi_accessible_get_parent(current.get(), &error));
        if (error) {
            g_error_free(error);
            return nullptr;
        }
        if (!parent) return nullptr;
        AtspiRole role = atspi_accessible_get_role(parent.get(), &error);
        if (error) {
            g_error_free(error);
            return nullptr;
        }
        if (role == ATSPI_ROLE_APPLICATION) return current;
        current = std::move(parent);
    }
    return nullptr;
}

bool isActiveWindow(AtspiAccessible* window) {
    auto set = freshStates(window);
    return set && has(set.get(), ATSPI_STATE_ACTIVE);
}

// The elements that gained the focus, newest first, per process; the process that
// announced last comes first.
class FocusHistory {
public:
    void record(long pid, AtspiAccessible* element) {
        auto it = std::find_if(processes_.begin(), processes_.end(), [&](auto& p) { return p.first == pid; });
        if (it == processes_.end()) {
            processes_.emplace_front(pid, std::deque<AccessiblePtr>{});
            if (processes_.size() > keptProcesses) {
                for (auto& element : processes_.back().second) letGoOf(std::move(element));
                processes_.pop_back();
            }
        } else {
            processes_.splice(processes_.begin(), processes_, it);
        }
        auto& elements = processes_.front().second;
        std::erase_if(elements, [&](const AccessiblePtr& kept) { return sameElement(kept.get(), element); });
        elements.push_front(retain(element));
        if (elements.size() > keptPerProcess) {
            letGoOf(std::move(elements.back()));
            elements.pop_back();
        }
    }

    void forget(long pid) {
        for (auto& [owner, elements] : processes_)
            if (owner == pid)
                for (auto& element : elements) letGoOf(std::move(element));
        std::erase_if(processes_, [&](auto& p) { return p.first == pid; });
    }

    bool announced(long pid) const {
        return std::any_of(processes_.begin(), processes_.end(), [&](auto& p) { return p.first == pid; });
    }

    // Copies (with their own references), so that events arriving meanwhile change nothing.
    std::vector<AccessiblePtr> of(long pid) const {
        std::vector<AccessiblePtr> out;
        for (auto& [owner, elements] : processes_)
            if (owner == pid)
                for (auto& element : elements) out.push_back(retain(element.get()));
        return out;
    }

    std::vector<std::pair<long, std::vector<AccessiblePtr>>> all() const {
        std::vector<std::pair<long, std::vector<AccessiblePtr>>> out;
        for (auto& [owner, elements] : processes_) out.emplace_back(owner, of(owner));
        return out;
    }

private:
    std::list<std::pair<long, std::deque<AccessiblePtr>>> processes_;
};

}  // namespace

// The one thread that talks to AT-SPI (the client's). libatspi keeps process-wide state and
// is not thread-safe, and its connections (the registry's and one per application) must be
// read by the thread that waits for their replies; so everything runs here, on this
// thread's own main context, which no other thread iterates.
class AccessibilityThread {
public:
    // Setting up may wait for the accessibility bus to start; callers meanwhile get their
    // bounded wait, since their lookups queue behind it.
    AccessibilityThread() : context_(g_main_context_new()) {
        thread_ = OwnedThread("accessibility", [this] {
            currentAccessibilityThread = this;
            g_main_context_push_thread_default(context_);
            // atspi_init() answers 0 on success, 1 when already set up elsewhere in the process.
            // It attaches to the default context; atspi_set_main_context() moves the registry's
            // and the known applications' connections to ours.
            ready_ = atspi_init() <= 1;
            if (ready_) {
                atspi_set_timeout(callTimeoutMs, callTimeoutMs * 4);
                atspi_set_main_context(context_);
                followFocus();
                watchNewApplications();
                watchDepartedApplications();
                wakeNewChromiumApplications();
                watchActiveWindow();
            }
            while (!stopping()) g_main_context_iteration(context_, TRUE);
        });
    }

    // Ends the thread and waits for it (bounded): the process's static objects must not be
    // destroyed under it. Questions answer "not editable" from then on.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        g_main_context_wakeup(context_);
        thread_.join(stopWait);  // a call to an unresponsive bus may keep it: it lingers then
    }

    FocusAnswer ask(bool followFocus) {
        // When the lookup cannot finish in time, an application is not answering (the
        // focused one, or one the lookup asked on its way): not "no editable field".
        FocusAnswer unanswered;
        unanswered.unanswered = unansweredText;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return {};
            // An earlier lookup still stuck on an unresponsive application: don't queue.
            if (busy_) return unanswered;
            busy_ = true;
        }
        auto answer = std::make_shared<FocusAnswer>();
        const bool done = run(
            [this, answer, followFocus] {
                // Taken before the lookup: a move during it makes the answer old at once.
                const std::uint64_t moves = focusMoves_;
                try {
                    if (ready_) *answer = lookup(followFocus, Clock::now() + lookupBudget);
                } catch (...) {
                }
                answer->window = lastFacts_.window;
                if (followFocus && answer->unanswered.empty()) answer->focusMoves = moves;
                std::lock_guard lock(mutex_);
                busy_ = false;
            },
            callerWait);
        if (!done) return unanswered;
        return std::move(*answer);
    }

    // The earlier answer brought up to date, where nothing moved the focus since it was made.
    std::optional<FocusAnswer> stillStanding(const FocusAnswer& earlier) {
        // Only a field found stands: where none was, one may have come since without a
        // focus event (a page or window still building its tree), so that is asked again.
        if (earlier.focusMoves == 0 || !earlier.editable || !earlier.unanswered.empty()) return std::nullopt;
        auto now = std::make_shared<std::optional<FocusAnswer>>();
        const bool done = run(
            [this, now, earlier] {
                try {
                    if (ready_) *now = refreshed(earlier);
                } catch (...) {
                }
            },
            refreshWait);
        if (!done) return std::nullopt;
        return std::move(*now);
    }

    // Runs work on this thread, after whatever runs there now; waits at most `wait` for it.
    // Work that did not start in time still runs later: it must own what it uses.
    bool run(std::function<void()> work, std::chrono::milliseconds wait) {
        auto finished = std::make_shared<std::promise<void>>();
        auto future = finished->get_future();
        schedule(new Job{this, [work = std::move(work), finished] {
                             try {
                                 work();
                             } catch (...) {
                             }
                             finished->set_value();
                         }},
                 0);
        return future.wait_for(wait) == std::future_status::ready;
    }

    bool isReady() const { return ready_; }

    // Lets an element go on this thread (from any thread).
    void release(AtspiAccessible* element) {
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source, [](gpointer data) -> gboolean {
                g_object_unref(data);
                return G_SOURCE_REMOVE;
            },
            element, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
    }

private:
    struct Job {
        AccessibilityThread* self;
        std::function<void()> work;
    };

    // Runs a job on this thread. libatspi lets this context's sources run while it waits
    // for a reply, so a job may come due in the middle of another one: it waits its turn.
    void schedule(Job* job, guint delayMs) {
        GSource* source = delayMs ? g_timeout_source_new(delayMs) : g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* job = static_cast<Job*>(data);
                auto* self = job->self;
                if (self->inLookup_) {
                    self->schedule(job, 5);
                    return G_SOURCE_REMOVE;
                }
                self->inLookup_ = true;
                job->work();
                self->inLookup_ = false;
                delete job;
                return G_SOURCE_REMOVE;
            },
            job, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // ---- following the focus ----

    void followFocus() {
        AtspiEventListener* listener = atspi_event_listener_new(
            [](AtspiEvent* event, void* data) {
                auto* self = static_cast<AccessibilityThread*>(data);
                bool gained = std::strncmp(event->type, "focus:", 6) == 0 || event->detail1 == 1;
                AccessiblePtr source = event->source ? retain(event->source) : nullptr;
                g_boxed_free(ATSPI_TYPE_EVENT, event);
                if (gained && source) self->recordFocus(source.get());
                letGoOf(std::move(source));
            },
            this, nullptr);
        GError* error = nullptr;
        atspi_event_listener_register(listener, "object:state-changed:focused", &error);
        g_clear_error(&error);
        atspi_event_listener_register(listener, "focus:", &error);
        g_clear_error(&error);
        // The registration holds the listener for the life of the process.
    }

    void recordFocus(AtspiAccessible* element) {
        ++focusMoves_;
        long pid = processOf(element);
        if (pid > 0) history_.record(pid, element);
    }

    // An application that left the bus is forgotten (libatspi drops its own table of it
    // then): its process id may come back as another program's.
    void watchDepartedApplications() {
        DBusConnection* bus = atspi_get_a11y_bus();
        if (!bus) return;
        dbus_bus_add_match(bus,
                           "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                           "member='NameOwnerChanged',arg2=''",
                           nullptr);
        dbus_connection_add_filter(
            bus,
            [](DBusConnection*, DBusMessage* message, void* data) -> DBusHandlerResult {
                const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
                if (dbus_message_is_signal(message, "org.freedesktop.DBus", "NameOwnerChanged") &&
                    dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                                          DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
                    name[0] == ':' && !newOwner[0])
                    static_cast<AccessibilityThread*>(data)->forgetApplication(name);
                return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
            },
            this, nullptr);
    }

    void forgetApplication(const std::string& bus) {
        ++focusMoves_;
        checked_.erase(bus);
        auto it = processes_.find(bus);
        if (it == processes_.end()) return;
        history_.forget(it->second);
        processes_.erase(it);
    }

    // The process of an element's application, asked once per application.
    long processOf(AtspiAccessible* element) {
        std::string bus = busNameOf(element);
        if (bus.empty()) return 0;
        if (auto it = processes_.find(bus); it != processes_.end()) return it->second;
        GError* error = nullptr;
        guint pid = atspi_accessible_get_process_id(element, &error);
        if (error) {
            g_error_free(error);
            return 0;
        }
        if (processes_.size() > 512) processes_.clear();
        processes_[bus] = long(pid);
        return long(pid);
    }

    // ---- Chromium: its tree stays empty until someone reads its application object ----

    // The registry announces each application that joins the bus; a new Chromium is woken
    // then, so that it announces its focus from the start.
    void watchNewApplications() {
        DBusConnection* bus = atspi_get_a11y_bus();
        if (!bus) return;
        dbus_bus_add_match(bus,
                           "type='signal',sender='org.a11y.atspi.Registry',interface='org.a11y.atspi.Event.Object',"
                           "member='ChildrenChanged',path='/org/a11y/atspi/accessible/root',arg0='add'",
                           nullptr);
        dbus_connection_add_filter(
            bus,
            [](DBusConnection*, DBusMessage* message, void* data) -> DBusHandlerResult {
                if (dbus_message_is_signal(message, "org.a11y.atspi.Event.Object", "ChildrenChanged") &&
                    dbus_message_has_path(message, "/org/a11y/atspi/accessible/root")) {
                    auto* self = static_cast<AccessibilityThread*>(data);
                    // Not from inside the filter: the wake makes calls of its own.
                    GSource* source = g_idle_source_new();
                    g_source_set_callback(
                        source,
                        [](gpointer data) -> gboolean {
                            static_cast<AccessibilityThread*>(data)->wakeNewChromiumApplications();
                            return G_SOURCE_REMOVE;
                        },
                        self, nullptr);
                    g_source_attach(source, self->context_);
                    g_source_unref(source);
                }
                return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
            },
            this, nullptr);
    }

    void wakeNewChromiumApplications() {
        for (auto& app : applications()) {
            std::string bus = busNameOf(app.get());
            if (!checked_.insert(bus).second) continue;
            if (checked_.size() > 512) checked_ = {bus};
            wakeIfChromium(app.get());
        }
    }

    // Wakes every Chromium on the bus; whether there was one.
    bool wakeChromiumApplications() {
        bool woke = false;
        for (auto& app : applications()) woke = wakeIfChromium(app.get()) || woke;
        return woke;
    }

    static bool wakeIfChromium(AtspiAccessible* app) {
        GError* error = nullptr;
        gchar* toolkit = atspi_accessible_get_toolkit_name(app, &error);
        if (error) g_clear_error(&error);
        bool chromium = toolkit && std::strcmp(toolkit, "Chromium") == 0;
        g_free(toolkit);
        if (!chromium) return false;
        GHashTable* attributes = atspi_accessible_get_attributes(app, &error);
        if (error) g_clear_error(&error);
        if (attributes) g_hash_table_unref(attributes);
        atspi_accessible_clear_cache(app);
        return true;
    }

    // ---- the window in front ----

    // When another window comes to the front whose process has announced no focus yet, its
    // focused element is looked up at once (a GTK 4 window announces nothing until the
    // focus moves inside it, and its tree takes hundreds of milliseconds to walk), so that
    // a dictation into it finds the answer kept. Only a window switch wakes this.
    void watchActiveWindow() {
        watcher_ = x11::openDisplay();
        if (!watcher_) return;
        Display* display = watcher_.get();
        x11::watchActiveWindow(display);
        GSource* source = g_unix_fd_source_new(ConnectionNumber(display), G_IO_IN);
        g_source_set_callback(
            source,
            G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
                auto* self = static_cast<AccessibilityThread*>(data);
                self->activeWindowChanged();
                // A connection the server closed reads as readable for ever.
                return x11::connectionLost(self->watcher_.get()) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
            }),
            this, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
    }

    void activeWindowChanged() {
        const bool changed = x11::activeWindowChanged(watcher_.get());
        if (changed) ++focusMoves_;
        if (!changed || lookAheadPending_) return;
        // After the events of the switch itself (a focus event may be on its way).
        lookAheadPending_ = true;
        GSource* source = g_timeout_source_new(100);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<AccessibilityThread*>(data);
                self->lookAheadPending_ = false;
                self->lookAhead();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
    }

    void lookAhead() {
        auto display = x11::openDisplay();
        if (!display) return;
        x11::WindowFacts facts = x11::describe(display.get(), x11::focusedTopLevel(display.get()));
        if (inLookup_ || facts.pid <= 0 || history_.announced(facts.pid)) return;
        inLookup_ = true;
        try {
            lookup(true, Clock::now() + lookupBudget);
        } catch (...) {
        }
        inLookup_ = false;
    }

    // Lets events through (this thread's context) until `until`, or until done() holds.
    template <class Done>
    void letEventsIn(Clock::time_point until, Done done) {
        while (!done() && Clock::now() < until)
            if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(1ms);
    }

    // ---- an earlier answer brought up to date ----

    std::optional<FocusAnswer> refreshed(const FocusAnswer& earlier) {
        // Events already on their way count: a focus event or window switch sent before now.
        for (int i = 0; i < 64 && g_main_context_iteration(context_, FALSE); ++i) {
        }
        if (focusMoves_ != earlier.focusMoves) return std::nullopt;
        // The window in front, asked of the server (without a window manager nothing
        // announces a switch); a switch seen on the way counts as one.
        if (Display* display = watcher_.get()) {
            const Window window = x11::describe(display, x11::focusedTopLevel(display)).window;
            activeWindowChanged();
            if (window != earlier.window || focusMoves_ != earlier.focusMoves) return std::nullopt;
        } else if (earlier.window != None) {
            return std::nullopt;
        }
        FocusAnswer now = earlier;
        if (!earlier.element) return now;
        AtspiAccessible* element = atspi::accessibleOf(*earlier.element);
        if (!element) return std::nullopt;
        // Still focused, and still what it was judged to be.
        auto set = freshStates(element);
        if (!set || has(set.get(), ATSPI_STATE_DEFUNCT) || !has(set.get(), ATSPI_STATE_FOCUSED)) return std::nullopt;
        if (judgeFollowed(element, set.get()) != Verdict::editable) return std::nullopt;
        // The caret is read again even where the earlier answer found none: that one may
        // have been a passing read of -1 (Chromium). A password field's is never read.
        if (earlier.role != passwordRole) {
            readCaret(element, now);
            if (earlier.offersText && !now.offersText) return std::nullopt;
        }
        return now;
    }

    // ---- the lookup ----

    std::vector<AccessiblePtr> applications() {
        std::vector<AccessiblePtr> apps;
        AccessiblePtr desktop(atspi_get_desktop(0));
        if (!desktop) return apps;
        GError* error = nullptr;
        gint count = atspi_accessible_get_child_count(desktop.get(), &error);
        if (error) {
            g_error_free(error);
            registryAnswered_ = false;
            return apps;
        }
        registryAnswered_ = true;
        for (gint i = 0; i < count; ++i) {
            AccessiblePtr app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
            if (error) {
                g_clear_error(&error);
                continue;
            }
            if (app) apps.push_back(std::move(app));
        }
        return apps;
    }

    // The focused element's answer; where it is not editable in the main window of a known
    // terminal emulator (on the bus without saying it is a terminal, as qterminal), the
    // terminal's.
    FocusAnswer lookup(bool followFocus, Clock::time_point deadline) {
        foundNothing_ = false;
        FocusAnswer answer = lookupElement(followFocus, deadline);
        if (answer.editable || !answer.unanswered.empty() || !lastFacts_.isMainWindow || lastFacts_.window == None)
            return answer;
        if (isKnownTerminal(lastFacts_)) return terminalWindow(true);
        // The main window of an application that keeps its text area off the bus (emacs,
        // AbiWord, Java without its accessibility bridge, GTK 2): the user sees a caret that
        // nothing tells us of. Said as it is, naming the application.
        const std::string name = !lastFacts_.className.empty() ? lastFacts_.className : lastFacts_.instanceName;
        if (foundNothing_ && !name.empty() && g_utf8_validate(name.c_str(), -1, nullptr))
            answer.unseen = name + " does not tell Murmurly where the cursor is.";
        return answer;
    }

    FocusAnswer lookupElement(bool followFocus, Clock::time_point deadline) {
        auto display = x11::openDisplay();
        x11::WindowFacts facts;
        if (display) facts = x11::describe(display.get(), x11::focusedTopLevel(display.get()));
        const bool ownerKnown = facts.pid > 0;
        lastFacts_ = facts;

        if (followFocus) {
            if (ownerKnown) {
                if (!history_.announced(facts.pid)) {
                    // A Chromium that announced nothing may not have been woken yet.
                    bool woke = false;
                    for (auto& app : applications())
                        if (processOf(app.get()) == facts.pid) woke = wakeIfChromium(app.get()) || woke;
                    if (woke)
                        letEventsIn(std::min(deadline, Clock::now() + announceWait),
                                    [&] { return history_.announced(facts.pid); });
                }
                // Without the window manager's list to go by, the window is checked.
                const bool severalWindows = display && x11::clientWindowsOf(display.get(), facts.pid).value_or(2) > 1;
                noReply_ = false;
                Finding found = fromHistory(history_.of(facts.pid), true, severalWindows);
                // The application in front is busy (still digesting a long text): wait for it
                // rather than answer "not editable", and say so when it never answers.
                if (found.verdict == Verdict::nothingFound && noReply_) {
                    const auto busyDeadline = Clock::now() + busyWait;
                    while (found.verdict == Verdict::nothingFound && noReply_ && Clock::now() < busyDeadline) {
                        letEventsIn(Clock::now() + busyPoll, [] { return false; });
                        noReply_ = false;
                        found = fromHistory(history_.of(facts.pid), true, severalWindows);
                    }
                    if (found.verdict == Verdict::nothingFound && noReply_) {
                        FocusAnswer answer;
                        answer.unanswered = unansweredText;
                        return answer;
                    }
                    deadline = std::max(deadline, Clock::now() + lookupBudget);
                }
                // A focused container that manages its descendants (Calc's table) stays focused
                // while one of its cells is edited in a panel beside it: the walk looks for that
                // panel's paragraph, and answers with the container where there is none.
                if (found.verdict == Verdict::editable && !managesDescendants(found.states.get()))
                    return describeField(found.element.get(), found.states.get());
                // A focused element with children may hold the field with the caret below it
                // (Writer's document panel, found before its paragraph took the focus): the
                // walk looks below it.
                // A Qt element that takes no text may be a focus proxy's neighbour of the text
                // area, which may have left the kept history: the walk looks for it.
                if (found.verdict == Verdict::notEditable && !hasChildren(found.element.get()) &&
                    !isQt(found.element.get())) {
                    foundNothing_ = drawsItsOwnContent(found.element.get());
                    return {};
                }
            } else {
                // No process to go by (no X window in front): the newest announced element that
                // still has the focus in an active window. A Chromium woken before its page
                // existed shows the page's fields only once woken again (native Wayland
                // windows): when that gives no field, every Chromium is woken and asked again.
                for (int round = 0; round < 2; ++round) {
                    Verdict verdict = Verdict::nothingFound;
                    for (auto& [pid, elements] : history_.all()) {
                        Finding found = fromHistory(elements, false);
                        if (found.verdict == Verdict::editable)
                            return describeField(found.element.get(), found.states.get());
                        if (found.verdict == Verdict::notEditable) {
                            verdict = found.verdict;
                            break;
                        }
                    }
                    if (round > 0 || !wakeChromiumApplications()) {
                        if (verdict == Verdict::notEditable) return {};
                        break;
                    }
                    letEventsIn(std::min(deadline, Clock::now() + announceWait), [] { return false; });
                }
            }
        }
        FocusAnswer field;
        AccessiblePtr found = walkLookup(facts, deadline, field);
        // What the walk found stands for the process's focus until the process announces
        // another: the next question checks it first instead of walking again.
        if (found && ownerKnown) history_.record(facts.pid, found.get());
        return field;
    }

    // The newest element that still says it has the focus (Writer's root pane gains the
    // focus without saying so; elements of a closed page are defunct). Where the application
    // has several windows, the element's window must be the active one.
    Finding fromHistory(const std::vector<AccessiblePtr>& elements, bool ownerKnown, bool severalWindows = true) {
        std::optional<Finding> container;
        // Qt marks every widget whose focus proxy has the focus as focused too (Kate's tabs,
        // fillers and table cells around its text area): there an older element that still
        // reads focused and takes text is the one with the caret.
        std::optional<Finding> proxy;
        for (const auto& element : elements) {
            const auto asked = Clock::now();
            auto set = freshStates(element.get());
            // libatspi reads an unanswered call as "defunct" and nothing else; an element
            // that is really gone answers at once, a busy application only after the call's
            // time limit.
            if (!set || (has(set.get(), ATSPI_STATE_DEFUNCT) && Clock::now() - asked >= unansweredAfter))
                noReply_ = true;
            if (!set || has(set.get(), ATSPI_STATE_DEFUNCT) || !has(set.get(), ATSPI_STATE_FOCUSED)) continue;
            if (!ownerKnown || severalWindows) {
                // A reply can go missing now and then (seen with a VTE terminal on mutter right
                // after a paste): one more try before the element's window counts as unknown.
                AccessiblePtr window = topLevelOf(element.get());
                if (!window) window = topLevelOf(element.get());
                if (!window || !isActiveWindow(window.get())) continue;
            }
            Verdict verdict = judgeFollowed(element.get(), set.get());
            if (verdict == Verdict::notEditable && !container && isContainer(element.get())) {
                // A document that reads focused around a field that does too (a browser that
                // announces its page after the field): the field holds the caret.
                container = Finding{verdict, retain(element.get()), std::move(set)};
                continue;
            }
            if (verdict == Verdict::notEditable && (proxy || isQt(element.get()))) {
                if (!proxy) proxy = Finding{verdict, retain(element.get()), std::move(set)};
                continue;
            }
            if (verdict == Verdict::editable || verdict == Verdict::notEditable)
                return {verdict, retain(element.get()), std::move(set)};
        }
        if (proxy) return std::move(*proxy);
        return container ? std::move(*container) : Finding{};
    }

    static bool managesDescendants(AtspiStateSet* set) { return set && has(set, ATSPI_STATE_MANAGES_DESCENDANTS); }

    static bool isQt(AtspiAccessible* element) { return asciiLowercase(applicationOf(element).toolkit) == "qt"; }

    // A focused element that is only a surface the application draws on (emacs's panel,
    // AbiWord's drawing area): it offers no text, so whatever caret the user sees there is
    // not shown to the bus.
    static bool drawsItsOwnContent(AtspiAccessible* element) {
        GError* error = nullptr;
        const AtspiRole role = atspi_accessible_get_role(element, &error);
        if (error) {
            g_error_free(error);
            return false;
        }
        if (role != ATSPI_ROLE_PANEL && role != ATSPI_ROLE_DRAWING_AREA && role != ATSPI_ROLE_CANVAS &&
            role != ATSPI_ROLE_FILLER && role != ATSPI_ROLE_UNKNOWN)
            return false;
        AtspiText* text = atspi_accessible_get_text_iface(element);
        if (text) g_object_unref(text);
        return !text;
    }

    static bool hasChildren(AtspiAccessible* element) {
        GError* error = nullptr;
        gint count = atspi_accessible_get_child_count(element, &error);
        g_clear_error(&error);
        return count > 0;
    }

    static bool isContainer(AtspiAccessible* element) {
        GError* error = nullptr;
        AtspiRole role = atspi_accessible_get_role(element, &error);
        g_clear_error(&error);
        return role == ATSPI_ROLE_DOCUMENT_WEB || role == ATSPI_ROLE_DOCUMENT_FRAME || role == ATSPI_ROLE_FRAME ||
               role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_APPLICATION;
    }

    // ---- the walk, for applications that announced nothing ----

    // The answer goes to field; the focused element found on the way is returned.
    AccessiblePtr walkLookup(const x11::WindowFacts& facts, Clock::time_point deadline, FocusAnswer& field) {
        deadline_ = deadline;
        anyActiveWindow_ = false;
        // The applications that can own the focused window: the one with the window's
        // process id when we know it, else every one (and the active window decides).
        std::vector<AccessiblePtr> apps;
        for (auto& app : applications()) {
            if (late()) return nullptr;
            if (facts.pid > 0 && processOf(app.get()) != facts.pid) continue;
            // Fresh states and children, whatever the cache kept from earlier events.
            atspi_accessible_clear_cache(app.get());
            apps.push_back(std::move(app));
        }
        if (!registryAnswered_ || late()) return nullptr;
        if (apps.empty()) {
            // Not on the bus at all: only a known terminal's main window counts.
            field = terminalWindow(facts.window != None && facts.isMainWindow && isKnownTerminal(facts));
            foundNothing_ = facts.pid > 0;
            return nullptr;
        }

        bool askedAgain = false, wokeChromium = false;
        while (!late()) {
            Finding found = findFocused(apps, facts.pid > 0, !isLibreOffice(facts));
            if (found.verdict == Verdict::editable) field = describeField(found.element.get(), found.states.get());
            if (found.verdict == Verdict::notEditable) foundNothing_ = drawsItsOwnContent(found.element.get());
            if (found.verdict == Verdict::editable || found.verdict == Verdict::notEditable) return std::move(found.element);
            if (found.verdict == Verdict::askAgain && !askedAgain) {
                askedAgain = true;
                for (auto& app : apps) atspi_accessible_clear_cache(app.get());
                continue;
            }
            if (found.verdict == Verdict::nothingFound && !wokeChromium && facts.pid > 0) {
                bool woke = false;
                for (auto& app : apps) woke = wakeIfChromium(app.get()) || woke;
                if (woke) {
                    wokeChromium = true;
                    continue;
                }
            }
            if (found.verdict == Verdict::nothingFound && facts.pid <= 0 && facts.window != None)
                field = terminalWindow(facts.isMainWindow && isKnownTerminal(facts) && !anyActiveWindow_);
            foundNothing_ = found.verdict == Verdict::nothingFound && facts.pid > 0;
            return nullptr;
        }
        return nullptr;
    }

    static FocusAnswer terminalWindow(bool isTerminal) {
        FocusAnswer field;
        field.editable = field.terminal = isTerminal;
        return field;
    }

    bool late() const { return Clock::now() >= deadline_; }

    // The focused element in the active window of these applications. With the process id
    // known, an application whose windows none says active is searched whole. Where the
    // windows may not be searched (Collection), they are walked.
    Finding findFocused(const std::vector<AccessiblePtr>& apps, bool ownerKnown, bool searchable) {
        for (const auto& app : apps) {
            GError* error = nullptr;
            gchar* toolkit = atspi_accessible_get_toolkit_name(app.get(), &error);
            g_clear_error(&error);
            walkPastProxies_ = toolkit && asciiLowercase(toolkit) == "qt";
            g_free(toolkit);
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
                auto set = StateSetPtr(atspi_accessible_get_state_set(window.get()));
                bool isActive = set && has(set.get(), ATSPI_STATE_ACTIVE);
                (isActive ? active : others).push_back(std::move(window));
            }
            anyActiveWindow_ = anyActiveWindow_ || !active.empty();
            for (auto& window : active) {
                Finding found = search(window.get(), searchable);
                if (found.verdict != Verdict::nothingFound) return found;
            }
            if (ownerKnown && active.empty())
                for (auto& window : others) {
                    Finding found = search(window.get(), searchable);
                    if (found.verdict != Verdict::nothingFound) return found;
                }
        }
        return {};
    }

    // Asks the window for its focused element where it offers a search (Collection) that
    // may be used, else walks its tree.
    Finding search(AtspiAccessible* window, bool searchable) {
        if (AtspiCollection* collection = searchable ? atspi_accessible_get_collection_iface(window) : nullptr) {
            Finding found = matchFocused(collection);
            g_object_unref(collection);
            if (found.verdict != Verdict::nothingFound) return found;
        }
        return walk(window);
    }

    Finding matchFocused(AtspiCollection* collection) {
        GArray* wanted = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
        AtspiStateType focused = ATSPI_STATE_FOCUSED;
        g_array_append_val(wanted, focused);
        AtspiStateSet* states = atspi_state_set_new(wanted);
        g_array_free(wanted, TRUE);
        AtspiMatchRule* rule =
            atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
                                 ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
        g_object_unref(states);
        GError* error = nullptr;
        // The focused elements come in tree order: one that is not editable may hold the one
        // with the caret (Writer's document panel reads focused around its paragraph), so a
        // later match replaces it. The first editable one stays the answer: with Chromium a
        // later match did not tell the character before the caret.
        GArray* matches = atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                       focusedMatchLimit, TRUE, &error);
        g_object_unref(rule);
        if (error) g_clear_error(&error);
        Finding found;
        if (matches) {
            for (guint i = 0; i < matches->len; ++i) {
                AccessiblePtr element(g_array_index(matches, AtspiAccessible*, i));
                if (!element || found.verdict == Verdict::editable) continue;
                auto set = StateSetPtr(atspi_accessible_get_state_set(element.get()));
                if (!set || has(set.get(), ATSPI_STATE_DEFUNCT)) continue;
                Verdict verdict = judge(element.get(), set.get());
                found = {verdict, std::move(element), std::move(set)};
            }
            g_array_free(matches, TRUE);
        }
        return found;
    }

    // Depth-first for the innermost element that says it is focused. Hidden parts are
    // searched too (GTK 4 marks nothing below the window as showing); a container that
    // manages its descendants is searched through its first children only.
    Finding walk(AtspiAccessible* root) {
        std::vector<AccessiblePtr> stack;
        stack.push_back(retain(root));
        int visited = 0;
        Finding outer, managed;
        while (!stack.empty() && !late() && visited++ < walkLimit) {
            AccessiblePtr element = std::move(stack.back());
            stack.pop_back();
            auto set = StateSetPtr(atspi_accessible_get_state_set(element.get()));
            if (!set) continue;
            if (has(set.get(), ATSPI_STATE_DEFUNCT)) continue;
            GError* error = nullptr;
            gint count = atspi_accessible_get_child_count(element.get(), &error);
            if (error) {
                g_error_free(error);
                count = 0;
            }
            if (has(set.get(), ATSPI_STATE_FOCUSED)) {
                Verdict verdict = judge(element.get(), set.get());
                // In Qt a focused element that takes no text may be a focus proxy's
                // neighbour: the rest of the tree is looked at for the one that does.
                if (verdict == Verdict::notEditable && walkPastProxies_) {
                    if (outer.verdict == Verdict::nothingFound)
                        outer = {verdict, retain(element.get()),
                                 StateSetPtr(static_cast<AtspiStateSet*>(g_object_ref(set.get())))};
                    if (count <= 0) continue;
                } else if (verdict == Verdict::editable && managesDescendants(set.get())) {
                    // A focused table that takes text (Calc's) stands for its cells, and the
                    // cell being edited is a paragraph beside it: the walk goes on past it, and
                    // the table is the answer where nothing else reads focused.
                    if (managed.verdict == Verdict::nothingFound)
                        managed = {verdict, std::move(element), std::move(set)};
                    continue;
                } else {
                    if (verdict != Verdict::notEditable || count <= 0)
                        return {verdict, std::move(element), std::move(set)};
                    // A focused container (Writer's document panel) may hold the focused
                    // field: only its subtree is searched further, and it is the answer if
                    // none is.
                    outer = {verdict, retain(element.get()),
                             StateSetPtr(static_cast<AtspiStateSet*>(g_object_ref(set.get())))};
                    stack.clear();
                }
            }
            // The items of a closed menu are never focused: LibreOffice's menus hold some
            // 1,600 of them, which took the walk past its time on a busy machine.
            if (count > 0 && !has(set.get(), ATSPI_STATE_SHOWING) && isMenu(element.get())) continue;
            if (has(set.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) count = std::min(count, managedChildLimit);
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
        if (managed.verdict != Verdict::nothingFound) return managed;
        return outer;
    }

    static bool isMenu(AtspiAccessible* element) {
        GError* error = nullptr;
        const AtspiRole role = atspi_accessible_get_role(element, &error);
        g_clear_error(&error);
        return role == ATSPI_ROLE_MENU || role == ATSPI_ROLE_MENU_BAR || role == ATSPI_ROLE_POPUP_MENU;
    }

    GMainContext* context_;
    x11::DisplayPtr watcher_;  // root window property changes
    bool lookAheadPending_ = false;
    bool inLookup_ = false;
    // Touched by the thread only.
    bool ready_ = false;
    FocusHistory history_;
    std::map<std::string, long> processes_;  // application bus name -> process id
    std::set<std::string> checked_;          // applications already looked at for a wake
    bool registryAnswered_ = false;
    Clock::time_point deadline_;
    bool anyActiveWindow_ = false;
    bool walkPastProxies_ = false;  // the walk's application is a Qt one
    // The last lookup found no focused element of the window's process, or only a surface
    // it draws on.
    bool foundNothing_ = false;
    bool noReply_ = false;  // an element's application gave no answer in the last history check
    x11::WindowFacts lastFacts_;  // the X window in front at the last lookup
    // Focus events, window switches and departures seen: an answer made under one count
    // stands while the count has not moved. Read by any thread.
    std::atomic<std::uint64_t> focusMoves_{1};
    // Any thread.
    std::mutex mutex_;
    bool busy_ = false;
    bool stopping_ = false;
    // The thread's owner is stop().
    OwnedThread thread_;
};

namespace {

void releaseOnAccessibilityThread(AccessibilityThread* thread, AtspiAccessible* element) {
    // An element made off the thread has nothing to hand back to.
    if (thread) thread->release(element);
}

}  // namespace

void AccessibilityClient::stop() {
    AccessibilityThread* thread = nullptr;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        thread = thread_;
        thread_ = nullptr;
    }
    if (thread) thread->stop();
}

AccessibilityThread* AccessibilityClient::thread() {
    // libatspi is set up for one thread in a process: its listeners and connections are the
    // process's, and they stay with that thread's context.
    static std::atomic<bool> startedInThisProcess{false};
    std::lock_guard lock(mutex_);
    if (stopped_ || thread_) return thread_;
    if (startedInThisProcess.exchange(true))
        throw std::logic_error("libatspi serves one AT-SPI client per process");
    thread_ = new AccessibilityThread;
    return thread_;
}

namespace atspi {

namespace {

// Runs work on thread (as AccessibilityThread::run); false where AT-SPI could not be set up
// there, or the work did not finish in time.
bool runOn(AccessibilityThread& thread, std::function<void()> work, std::chrono::milliseconds wait) {
    // Work given while AT-SPI is being set up runs once it is; where it could not be set
    // up, the work does not run at all.
    auto ran = std::make_shared<bool>(false);
    const bool done = thread.run(
        [&thread, ran, work = std::move(work)] {
            if (!thread.isReady()) return;
            work();
            *ran = true;
        },
        wait);
    return done && *ran;
}

}  // namespace

bool runOnAccessibilityThread(const FocusedElement& element, std::function<void()> work,
                              std::chrono::milliseconds wait) {
    auto* ours = dynamic_cast<const AtspiFocusedElement*>(&element);
    if (!ours || !ours->thread()) return false;
    try {
        return runOn(*ours->thread(), std::move(work), wait);
    } catch (...) {
        return false;
    }
}

AtspiAccessible* accessibleOf(const FocusedElement& element) {
    auto* ours = dynamic_cast<const AtspiFocusedElement*>(&element);
    return ours ? ours->accessible() : nullptr;
}

bool accessibilityBusAnswers(AccessibilityClient& client) {
    auto result = std::make_shared<bool>(false);
    AccessibilityThread* thread = nullptr;
    try {
        thread = client.thread();
    } catch (...) {
    }
    if (!thread || !runOn(*thread,
            [result] {
                AccessiblePtr desktop(atspi_get_desktop(0));
                GError* error = nullptr;
                if (desktop) atspi_accessible_get_child_count(desktop.get(), &error);
                *result = desktop && !error;
                g_clear_error(&error);
            },
            2000ms))
        return false;
    return *result;
}

}  // namespace atspi

FocusResolver::FocusResolver(std::shared_ptr<AccessibilityClient> client) : client_(std::move(client)) {
    // Connects to the accessibility bus now, in the background, rather than on the first
    // dictation's clock, and starts following the focus.
    try {
        client_->start();
    } catch (...) {
    }
}

FocusResolver::~FocusResolver() = default;

FocusAnswer FocusResolver::focusAnswer() { return answer(true); }

std::optional<FocusAnswer> FocusResolver::stillStanding(const FocusAnswer& earlier) {
    try {
        AccessibilityThread* thread = client_->thread();
        return thread ? thread->stillStanding(earlier) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

FocusAnswer FocusResolver::focusAnswerByWalk() { return answer(false); }

FocusAnswer FocusResolver::answer(bool followFocus) {
    FocusAnswer answer;
    const FocusSide side = currentFocusSide();
    try {
        AccessibilityThread* thread = client_->thread();
        if (thread) answer = thread->ask(followFocus);
    } catch (...) {
        answer = {};
    }
    // A native window has no X window class to go by: where the accessibility bus shows no
    // field, the compositor's own name of the window in front tells a terminal emulator
    // (foot and Alacritty never join the bus; qterminal joins it without saying it is one).
    if (side == FocusSide::waylandWindow && !answer.editable && answer.unanswered.empty()) {
        if (auto appId = wayland::activeToplevelAppId(); appId && isKnownTerminalName(*appId)) {
            answer = {};
            answer.editable = answer.terminal = true;
            answer.application = *appId;
        }
    }
    answer.side = side;
    return answer;
}

}  // namespace murmurly
