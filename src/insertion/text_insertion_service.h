#pragma once
// Typing text into the focused application.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/failure.h"

namespace murmurly {

struct TextInsertionServiceError {
    enum class Kind {
        accessibilityPermissionMissing,
        eventSourceUnavailable,
        eventCreationFailed,
        // Some of the text may have reached the field, or the field did not show it after
        // it was sent.
        deliveryNotConfirmed,
        // No way of delivering put the text in the field, and none can have put part of it.
        notDelivered,
        // Ctrl, Alt or Super stayed held past the typist's patience: before the first key,
        // or part-way through the text.
        shortcutKeyHeld,
        shortcutKeyHeldPartway,
    };
    Kind kind;

    std::string description() const;
    bool operator==(const TextInsertionServiceError&) const = default;
};

class TextInserting {
public:
    virtual ~TextInserting() = default;
    // Posts every code point of text as keyboard input; an empty text returns at once.
    // Any thread. Throws Failure<TextInsertionServiceError>.
    virtual void insert(const std::string& text) = 0;
};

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
