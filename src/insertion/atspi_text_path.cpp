#include "insertion/atspi_text_path.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "insertion/accessibility_bus.h"
#include "insertion/code_points.h"

namespace murmurly {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int connectMs = 1000;
constexpr int callMs = 300;
// Finding the focused element where Collection is missing (GTK 4: about 100 elements
// below its window) or gives nothing.
constexpr auto findBudget = 2500ms;
constexpr auto reuseWindow = 3s;

bool has(uint64_t states, a11y::State state) { return (states >> state) & 1; }

bool offers(const std::vector<std::string>& interfaces, const char* name) {
    return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
}

// The units a toolkit counts text in: GTK offsets in characters and the inserted length
// in UTF-8 bytes; Qt both in UTF-16 units; the rest in characters.
struct Units {
    size_t offset;  // how far the caret moves over the text
    size_t length;  // the length InsertText takes
};

Units unitsFor(std::string toolkit, std::u32string_view codePoints, const std::string& utf8) {
    for (char& c : toolkit) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (toolkit == "gtk") return {codePoints.size(), utf8.size()};
    if (toolkit == "qt") return {utf16Length(codePoints), utf16Length(codePoints)};
    return {codePoints.size(), codePoints.size()};
}

// One insertion at a time in the whole process.
std::mutex inserting;

}  // namespace

struct AtspiTextPath::Impl {
    std::unique_ptr<a11y::Bus> bus;
    // The field found by the last lookup: the delivery that follows the path's choice
    // reuses it while it still reads focused (a lookup can take a second in GTK 4).
    std::optional<a11y::Ref> lastField;
    Clock::time_point lastFound;

    a11y::Bus* connected() {
        if (!bus) bus = a11y::Bus::connect(connectMs);
        if (bus) bus->setCallTimeout(callMs);
        return bus.get();
    }

    // The focused field when it takes text through EditableText; why not on `why`.
    std::optional<a11y::Ref> editableField(std::string& why) {
        a11y::Bus* b = connected();
        if (!b) {
            why = "the accessibility bus does not answer";
            return std::nullopt;
        }
        uint64_t states = 0;
        std::optional<a11y::Ref> element;
        if (lastField && Clock::now() - lastFound < reuseWindow) {
            if (auto set = b->states(*lastField); set && has(*set, a11y::focused) && !has(*set, a11y::defunct)) {
                element = lastField;
                states = *set;
            }
        }
        lastField.reset();
        if (!element) element = a11y::focusedInActiveWindow(*b, states, findBudget);
        if (!element) {
            // A connection that broke (the bus restarted) is made again next time.
            bus.reset();
            why = "no focused element found over AT-SPI";
            return std::nullopt;
        }
        if (has(states, a11y::readOnly) || !has(states, a11y::editable)) {
            why = "the focused element is not editable";
            return std::nullopt;
        }
        const auto interfaces = b->interfaces(*element);
        if (!interfaces || !offers(*interfaces, "org.a11y.atspi.EditableText") ||
            !offers(*interfaces, "org.a11y.atspi.Text")) {
            why = "the focused field offers no EditableText";
            return std::nullopt;
        }
        lastField = element;
        lastFound = Clock::now();
        return element;
    }
};

AtspiTextPath::AtspiTextPath() : impl_(std::make_unique<Impl>()) {}
AtspiTextPath::~AtspiTextPath() = default;

std::string AtspiTextPath::name() const { return "AT-SPI text insertion"; }

bool AtspiTextPath::reachesFocus(std::string& why) {
    std::lock_guard lock(inserting);
    return impl_->editableField(why).has_value();
}

void AtspiTextPath::deliver(const std::string& text) {
    const std::u32string codePoints = decodeUTF8(text);
    if (codePoints.empty()) return;
    const std::string utf8 = encodeUTF8(codePoints);  // well-formed, as D-Bus requires

    std::lock_guard lock(inserting);
    std::string why;
    const auto field = impl_->editableField(why);
    if (!field) throw DeliveryFailure(why, false);
    a11y::Bus& bus = *impl_->bus;

    const Units units = unitsFor(bus.toolkitName(*field).value_or(""), codePoints, utf8);
    const auto countBefore = bus.characterCount(*field);

    // A selection is replaced, as typing would replace it.
    std::optional<int> position;
    bool deleted = false;
    if (bus.selectionCount(*field).value_or(0) > 0) {
        if (auto range = bus.selection(*field, 0); range && range->first != range->second) {
            const int start = std::min(range->first, range->second);
            const int end = std::max(range->first, range->second);
            if (!bus.deleteText(*field, start, end)) throw DeliveryFailure("the selection could not be replaced", false);
            position = start;
            deleted = true;
        }
    }
    if (!position) position = bus.caretOffset(*field);
    if (!position || *position < 0) throw DeliveryFailure("the field does not tell where its caret is", false);

    const bool accepted = bus.insertText(*field, *position, utf8, int(units.length));
    const int after = *position + int(units.offset);
    const auto landed = bus.text(*field, *position, after);
    if (!landed || *landed != utf8) {
        const bool changed = deleted || accepted || bus.characterCount(*field) != countBefore;
        throw DeliveryFailure("the field did not take the text", changed);
    }
    // Some fields leave the caret before the inserted text (GTK 4 entries).
    bus.setCaretOffset(*field, after);
}

}  // namespace murmurly
