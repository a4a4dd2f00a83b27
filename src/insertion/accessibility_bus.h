#pragma once
// A private connection of our own to the accessibility (AT-SPI) bus over libdbus, usable
// from any one thread at a time, every call bounded. It does not touch libatspi, whose
// process-wide connection belongs to the focus resolver's thread. Internal to src/insertion.
#include <atspi/atspi-constants.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murmurly::a11y {

// An accessible object: the application's bus name and the object's path.
struct Ref {
    std::string bus;
    std::string path;
    bool operator==(const Ref&) const = default;
};

// AT-SPI state numbers (bit positions in the 64-bit state set).
enum State : int {
    active = ATSPI_STATE_ACTIVE,
    defunct = ATSPI_STATE_DEFUNCT,
    editable = ATSPI_STATE_EDITABLE,
    focused = ATSPI_STATE_FOCUSED,
    multiLine = ATSPI_STATE_MULTI_LINE,
    managesDescendants = ATSPI_STATE_MANAGES_DESCENDANTS,
    readOnly = ATSPI_STATE_READ_ONLY,
};

class Bus {
public:
    // Asks the session bus for the accessibility bus and connects to it; null when either
    // does not answer within timeoutMs.
    static std::unique_ptr<Bus> connect(int timeoutMs);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Every call below gives up after this long (per call).
    void setCallTimeout(int ms) { timeoutMs_ = ms; }

    // The registry's applications.
    std::vector<Ref> applications();
    std::optional<std::vector<Ref>> children(const Ref& element);
    std::optional<uint64_t> states(const Ref& element);
    // The element's role (ATSPI_ROLE_*).
    std::optional<int> role(const Ref& element);
    std::optional<std::vector<std::string>> interfaces(const Ref& element);
    // Collection.GetMatches under root for the first element whose states include all of
    // `states` (traversing the whole subtree); nothing when root offers no Collection.
    std::optional<std::vector<Ref>> matchStates(const Ref& root, uint64_t states, int count);
    // Application.ToolkitName of the application that owns element ("GTK", "Qt", ...).
    std::optional<std::string> toolkitName(const Ref& element);

    // Text and EditableText, offsets in the toolkit's own units.
    std::optional<int> caretOffset(const Ref& element);
    std::optional<int> characterCount(const Ref& element);
    std::optional<std::string> text(const Ref& element, int start, int end);
    std::optional<int> selectionCount(const Ref& element);
    std::optional<std::pair<int, int>> selection(const Ref& element, int index);
    bool setCaretOffset(const Ref& element, int offset);
    bool insertText(const Ref& element, int position, const std::string& text, int length);
    bool deleteText(const Ref& element, int start, int end);

private:
    struct Impl;
    explicit Bus(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    int timeoutMs_ = 500;
};

// The element that has the focus in the active window of any application, and its states;
// nothing when none is found within `budget`. On Wayland no window system tells which
// application is in front; the ACTIVE frame does.
std::optional<Ref> focusedInActiveWindow(Bus& bus, uint64_t& states, std::chrono::milliseconds budget);

}  // namespace murmurly::a11y
