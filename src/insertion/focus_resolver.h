#pragma once
// Whether the focused element of the frontmost application takes typed text.
#include <memory>

namespace murmurly {

class FocusResolving {
public:
    virtual ~FocusResolving() = default;
    // Any thread; every failure to inspect the focus answers false.
    virtual bool isEditableElementFocused() = 0;
};

// Reads the focused accessible of the active window over AT-SPI (with the X window
// properties for applications that are not on the accessibility bus). All instances share
// one worker thread that owns the AT-SPI connection, so calls from any thread are
// serialised; a call answers false after a bounded wait whatever the target does.
class FocusResolver final : public FocusResolving {
public:
    FocusResolver();
    ~FocusResolver() override;
    FocusResolver(const FocusResolver&) = delete;
    FocusResolver& operator=(const FocusResolver&) = delete;

    bool isEditableElementFocused() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
