// Delivers standard input into the focused native Wayland window through one delivery
// path ("keyboard" or "atspi") and prints the seconds deliver() took. Driven by
// bench_wayland.py inside scripts/wayland-session.
#include <chrono>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "insertion/atspi_text_path.h"
#include "insertion/virtual_keyboard_path.h"

int main(int argc, char** argv) {
    using namespace murmurly;
    const std::string which = argc > 1 ? argv[1] : "";
    std::unique_ptr<DeliveryPath> path;
    if (which == "keyboard") path = std::make_unique<VirtualKeyboardPath>();
    if (which == "atspi") path = std::make_unique<AtspiTextPath>();
    if (!path) {
        std::cerr << "usage: wayland_deliver keyboard|atspi < TEXT\n";
        return 2;
    }
    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::string why;
    if (!path->reachesFocus(why)) {
        std::cerr << "wayland_deliver: " << why << "\n";
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    try {
        path->deliver(text);
    } catch (const DeliveryFailure& failure) {
        std::cerr << "wayland_deliver: " << failure.what() << "\n";
        return 1;
    }
    std::cout << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << "\n";
    return 0;
}
