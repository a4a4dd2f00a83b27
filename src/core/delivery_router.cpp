/*
 * Turns a focus answer into a plan, then sends text by that plan without looking at the focus
 * again. The order of paths_ decides who is asked first, both for the chosen path and for the
 * fallbacks. A failure hands over to the next path only while none of the text can have arrived.
 */
#include "core/delivery_router.h"

#include "core/failure.h"
#include "core/text_inserting.h"

namespace murmurly {
namespace {

using ErrorKind = TextInsertionServiceError::Kind;

}  // namespace

DeliveryRouter::DeliveryRouter(std::vector<std::shared_ptr<DeliveryPath>> paths, DiagnosticSink diagnostics)
    : paths_(std::move(paths)), diagnostics_(std::move(diagnostics)) {}

void DeliveryRouter::report(const DeliveryPath& path, const std::string& why) const {
    // What went wrong, for whoever reads the program's output (never the text).
    if (diagnostics_) diagnostics_(path.name() + " did not deliver: " + why);
}

DeliveryPlan DeliveryRouter::prepare(FocusAnswer answer) {
    DeliveryPlan plan;
    plan.answer = std::move(answer);
    for (const auto& path : paths_) {
        std::string why;
        // With a path chosen, later ones are only asked whether they reach the answer. Their
        // ready() may put a question to the user, so it waits until deliver() needs them.
        if (plan.path) {
            try {
                if (path->reaches(plan.answer, why)) plan.fallbacks.push_back(path);
            } catch (const std::exception&) {
                // Not a fallback then; the chosen path stands.
            }
            continue;
        }
        try {
            if (path->reaches(plan.answer, why)) {
                // ready() comes before the assignment: when it throws, plan.path stays null and
                // the next path gets its chance.
                path->ready(plan.answer);
                plan.path = path;
                continue;
            }
        } catch (const Failure<DeliveryPathError>& failure) {
            why = failure.error().reason;
            // The first notice stays, so the user hears from the most preferred path that had one.
            if (plan.notice.empty()) plan.notice = failure.error().notice;
        }
        if (!plan.why.empty()) plan.why += "; ";
        plan.why += path->name() + ": " + why;
    }
    // Each path passed over adds at least its name to why, so without a path an empty why means
    // paths_ is empty.
    if (plan.path) {
        plan.why.clear();
        plan.notice.clear();
    } else if (plan.why.empty()) {
        plan.why = "no delivery path";
    }
    return plan;
}

DeliveryOutcome DeliveryRouter::deliver(const DeliveryPlan& plan, const std::string& text) {
    if (!plan.path) return DeliveryOutcome::failed(ErrorKind::notDelivered, false);
    if (text.empty()) return DeliveryOutcome::confirmed();
    // What the user is told where no path delivers: the newest failure that said more than
    // the general sentence.
    DeliveryPathError told{"", false};
    // Turn 0 is the chosen path, turn n is fallbacks[n - 1]: two fallbacks give turns 0, 1 and 2.
    for (size_t turn = 0; turn <= plan.fallbacks.size(); ++turn) {
        DeliveryPath& path = turn == 0 ? *plan.path : *plan.fallbacks[turn - 1];
        try {
            // prepare() already made the chosen path ready. A fallback's refusal here lands in the
            // same handler as a failed delivery.
            if (turn > 0) path.ready(plan.answer);
            switch (path.deliver(plan.answer, text)) {
                case Arrival::confirmed: return DeliveryOutcome::confirmed();
                case Arrival::unconfirmable: return DeliveryOutcome::sentUnconfirmed();
            }
        } catch (const Failure<DeliveryPathError>& failure) {
            const DeliveryPathError& error = failure.error();
            report(path, error.reason);
            // Notice and kind are kept apart: a later failure without a notice leaves the earlier
            // one standing.
            if (!error.notice.empty()) told.notice = error.notice;
            if (error.kind != ErrorKind::notDelivered) told.kind = error.kind;
            // Part of the text may be in the field already: another path would repeat it.
            if (error.partial) return DeliveryOutcome::failed(error.kind, true, told.notice);
        } catch (const std::exception& failure) {
            // Nobody knows how far it got.
            report(path, failure.what());
            return DeliveryOutcome::failed(ErrorKind::deliveryNotConfirmed, true);
        }
    }
    return DeliveryOutcome::failed(told.kind, false, told.notice);
}

std::vector<std::string> DeliveryRouter::pathNames() const {
    std::vector<std::string> names;
    for (const auto& path : paths_) names.push_back(path->name());
    return names;
}

}  // namespace murmurly
