#pragma once
// Typing text into the focused application.
#include <functional>
#include <memory>
#include <string>

#include "core/failure.h"

namespace murmurly {

struct TextInsertionServiceError {
    enum class Kind { accessibilityPermissionMissing, eventSourceUnavailable, eventCreationFailed };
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

// Types over the X11 XTEST extension on its own X connection, one key press and release
// per code point. Characters of the current keymap use their own key; the others are bound
// for the moment to spare keycodes, which go back to empty before insert() returns.
class TextInsertionService final : public TextInserting {
public:
    // accessibilityGranted is asked before anything is typed; an empty function counts
    // as granted.
    explicit TextInsertionService(std::function<bool()> accessibilityGranted = {});
    ~TextInsertionService() override;
    TextInsertionService(const TextInsertionService&) = delete;
    TextInsertionService& operator=(const TextInsertionService&) = delete;

    void insert(const std::string& text) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
