/*
 * Types its one argument, or standard input for "-", through a DeliveryRouter. Exit status is 2
 * for wrong usage, 1 for a failed read, an unreachable window or a failed insertion, otherwise 0.
 */
#include "insertion/type_command.h"

#include <istream>
#include <iterator>
#include <ostream>

#include "insertion/delivery_router.h"
#include "insertion/text_insertion_service.h"

namespace murmurly {

int runTypeCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& err) {
    if (args.size() != 1) {
        err << "usage: murmurly type TEXT\n       murmurly type -   (types standard input)\n";
        return 2;
    }
    std::string text = args[0];
    if (text == "-") {
        // Taken byte for byte: whitespace and a final newline stay part of the text.
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            err << "murmurly type: cannot read standard input\n";
            return 1;
        }
    }
    try {
        DeliveryRouter router(std::make_shared<TextInsertionService>(), DeliveryRouter::waylandPaths());
        // Empty text skips the question, so it is not refused merely because no window can be
        // reached.
        if (!text.empty()) {
            const DeliveryRouter::Choice choice = router.choose();
            if (!choice.reachable) {
                err << "murmurly type: nothing can type into the focused window: " << choice.why << "\n";
                return 1;
            }
        }
        router.insert(text);
    } catch (const Failure<TextInsertionServiceError>& failure) {
        err << "murmurly type: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace murmurly
