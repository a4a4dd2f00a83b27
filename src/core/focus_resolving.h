#pragma once
// The coordinator's question before it delivers a transcript: does the focused element of
// the frontmost application take typed text?
#include <string>

namespace murmurly {

class FocusResolving {
public:
    virtual ~FocusResolving() = default;
    // Any thread; every failure to inspect the focus answers false.
    virtual bool isEditableElementFocused() = 0;
    // After a false answer: what to tell the user when "no editable field" would mislead
    // them (the application in front did not answer); empty when it would not.
    virtual std::string whyNotEditable() { return {}; }
    // The question will probably come soon (a transcript is on its way): the answer may be
    // worked out now, so that the question finds it ready. Returns at once.
    virtual void anticipate() {}
};

}  // namespace murmurly
