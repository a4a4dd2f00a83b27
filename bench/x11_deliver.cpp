// Delivers standard input into the focused field of an X window through one delivery path:
// "atspi" (insertion into a GTK or Qt text field) or "keys" (XTEST typing). Prints "ready"
// once it knows the focused field, then delivers. Driven by bench_x11_insertion.py inside
// scripts/test-session.
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "core/failure.h"
#include "linux/atspi/atspi_text_path.h"
#include "linux/atspi/focus_resolver.h"
#include "linux/x11/text_insertion_service.h"
#include "linux/x11/xtest_typing_path.h"

int main(int argc, char** argv) {
    using namespace murmurly;
    const std::string which = argc > 1 ? argv[1] : "";
    if (which != "atspi" && which != "keys") {
        std::cerr << "usage: x11_deliver atspi|keys < TEXT\n";
        return 2;
    }
    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    FocusResolver resolver(std::make_shared<AccessibilityClient>());
    std::unique_ptr<DeliveryPath> path;
    if (which == "atspi") path = std::make_unique<AtspiTextPath>(AtspiTextPath::Fields::x11ToolkitTextFields);
    else path = std::make_unique<XTestTypingPath>(std::make_shared<TextInsertionService>());
    const FocusAnswer answer = resolver.focusAnswer();
    std::string why;
    if (!answer.editable || !path->reaches(answer, why)) {
        std::cerr << "x11_deliver: " << (answer.editable ? why : "no editable field has the focus") << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;
    try {
        path->deliver(answer, text);
    } catch (const Failure<DeliveryPathError>& failure) {
        std::cerr << "x11_deliver: " << failure.error().reason << "\n";
        return 1;
    }
    return 0;
}
