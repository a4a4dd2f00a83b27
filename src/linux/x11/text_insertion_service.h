#pragma once
// Typing text into the focused application.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/failure.h"
#include "core/text_inserting.h"

namespace murmurly {

class SharedTriggerKey;

// Types over the X11 XTEST extension on its own X connection, one key press and release
// per code point. Characters of the current keymap use their own key; the others are bound
// a batch at a time to spare keycodes, which go back to empty before insert() returns.
// Typing pauses while Ctrl, Alt or Super is held and goes on once they are let go; the
// trigger key is never pressed or released.
class TextInsertionService final : public TextInserting {
public:
    // accessibilityGranted is asked before anything is typed; an empty function counts
    // as granted. triggerKey names the key never to touch (none when null). A shortcut
    // modifier held longer than heldModifierLimit ends the typing with eventCreationFailed.
    explicit TextInsertionService(std::function<bool()> accessibilityGranted = {},
                                  std::shared_ptr<const SharedTriggerKey> triggerKey = nullptr,
                                  std::chrono::milliseconds heldModifierLimit = std::chrono::minutes(1));
    ~TextInsertionService() override;
    TextInsertionService(const TextInsertionService&) = delete;
    TextInsertionService& operator=(const TextInsertionService&) = delete;

    void insert(const std::string& text) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
