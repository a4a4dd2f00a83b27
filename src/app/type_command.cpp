/*
 * Resolves the focus, has the router choose a delivery path for it, and sends the text down that
 * path. The plan comes first so that an unreachable window is reported before anything is typed.
 * Standard exceptions thrown along the way become a message and status 1.
 */
#include "app/type_command.h"

#include <istream>
#include <iterator>
#include <ostream>

#include "core/delivery_router.h"
#include "app/delivery_paths.h"
#include "app/standard_error_sink.h"
#include "app/desktop_services.h"
#include "linux/atspi/focus_resolver.h"
#include "linux/x11/text_insertion_service.h"

namespace murmurly {

int runTypeCommand(const std::vector<std::string>& args, DesktopServices& desktop, std::istream& in,
                   std::ostream& err) {
    if (args.size() != 1) {
        err << "usage: murmurly type TEXT\n       murmurly type -   (types standard input)\n";
        return 2;
    }
    std::string text = args[0];
    if (text == "-") {
        // Reads to the end of input byte for byte, so a trailing newline is part of the text.
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            err << "murmurly type: cannot read standard input\n";
            return 1;
        }
    }
    try {
        // Nothing to type counts as success, before the focus is even asked for.
        if (text.empty()) return 0;
        // Shared, so the delivery paths and the focus question below use one resolver.
        auto resolver = std::make_shared<FocusResolver>(desktop.accessibility());
        DeliveryRouter router(desktopDeliveryPaths(resolver, std::make_shared<TextInsertionService>(), desktop),
                              standardErrorSink());
        // The text is the user's own: it goes to whatever has the focus, as given, whether or
        // not that says it takes text.
        FocusAnswer answer = resolver->focusAnswer();
        answer.editable = true;
        const DeliveryPlan plan = router.prepare(std::move(answer));
        if (!plan.reachable()) {
            err << "murmurly type: nothing can type into the focused window: " << plan.why << "\n";
            return 1;
        }
        const DeliveryOutcome outcome = router.deliver(plan, text);
        if (!outcome.delivered()) {
            err << "murmurly type: " << outcome.error.description() << "\n";
            return 1;
        }
    } catch (const std::exception& failure) {
        err << "murmurly type: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace murmurly
