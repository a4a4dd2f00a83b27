#pragma once
// Whether the focused element of the frontmost application takes typed text.
namespace murmurly {

class FocusResolving {
public:
    virtual ~FocusResolving() = default;
    // Any thread; every failure to inspect the focus answers false.
    virtual bool isEditableElementFocused() = 0;
};

}  // namespace murmurly
