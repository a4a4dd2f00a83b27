#include "core/transcript_delivery.h"


#include "core/transcript_text.h"

namespace murmurly {
namespace {

// A field that takes text but that no way of delivering reaches is still a focused field.
constexpr char unreachableText[] = "Murmurly cannot type into the focused field.";

// An earlier answer, when there is one, brought up to date; a fresh answer where there is
// none or the focus has moved since.
FocusAnswer standingOrFresh(FocusAnswering& resolver, std::future<FocusAnswer> earlier) {
    if (earlier.valid()) {
        try {
            if (std::optional<FocusAnswer> still = resolver.stillStanding(earlier.get())) return std::move(*still);
        } catch (...) {
        }
    }
    return resolver.focusAnswer();
}

}  // namespace

TranscriptDelivery::TranscriptDelivery(std::shared_ptr<FocusAnswering> resolver,
                                       std::shared_ptr<DeliveryRouter> router, DiagnosticSink diagnostics)
    : resolver_(std::move(resolver)), router_(std::move(router)), diagnostics_(std::move(diagnostics)) {}

void TranscriptDelivery::anticipate() {
    std::lock_guard lock(mutex_);
    // An answer asked before (at the key's press) is brought up to date rather than asked
    // again; a full question only where the focus moved since. The worker takes the
    // questions in turn, so the earlier one is answered before this one starts.
    auto answer = std::make_shared<std::promise<FocusAnswer>>();
    auto earlier = std::make_shared<std::future<FocusAnswer>>(std::move(anticipated_));
    anticipated_ = answer->get_future();
    worker_.post([resolver = resolver_, earlier, answer] {
        try {
            answer->set_value(standingOrFresh(*resolver, std::move(*earlier)));
        } catch (...) {
            answer->set_exception(std::current_exception());
        }
    });
}

FocusAnswer TranscriptDelivery::currentAnswer() {
    std::future<FocusAnswer> anticipated;
    {
        std::lock_guard lock(mutex_);
        anticipated = std::move(anticipated_);
    }
    // Waiting for the anticipated question rather than asking beside it: the resolver
    // answers one question at a time, and this one is already under way.
    return standingOrFresh(*resolver_, std::move(anticipated));
}

DeliveryPlan TranscriptDelivery::planFor(FocusAnswer answer) {
    if (!answer.editable) {
        DeliveryPlan plan;
        // The application did not answer, or shows no field one could see; else nothing to say.
        plan.notice = !answer.unanswered.empty() ? answer.unanswered : answer.unseen;
        plan.why = "no editable field";
        plan.answer = std::move(answer);
        return plan;
    }
    DeliveryPlan plan = router_->prepare(std::move(answer));
    if (!plan.reachable()) {
        if (plan.notice.empty()) plan.notice = unreachableText;
        if (diagnostics_) diagnostics_("nothing reaches the focused field, the text goes to the clipboard: " + plan.why);
    }
    return plan;
}

DeliveryPlan TranscriptDelivery::prepare() {
    FocusAnswer answer;
    try {
        answer = currentAnswer();
        return planFor(answer);
    } catch (...) {
        // Not "no editable field" when the failure came after the field was found.
        DeliveryPlan plan;
        if (answer.editable) plan.notice = unreachableText;
        plan.why = "the focus could not be inspected";
        return plan;
    }
}

DeliveryOutcome TranscriptDelivery::deliver(const DeliveryPlan& plan, const std::string& text) {
    const DeliveryOutcome outcome = router_->deliver(plan, transcriptForField(text, plan.answer.facts()));
    if (!plan.reachable() || outcome.kind != DeliveryOutcome::Kind::failed ||
        outcome.error.kind != TextInsertionServiceError::Kind::notDelivered)
        return outcome;
    // Nothing arrived. The field may have gone since the question (an editor that replaced
    // its view while starting): once more, into where the focus is now.
    try {
        const DeliveryPlan now = planFor(resolver_->focusAnswer());
        if (!now.reachable()) return outcome;
        return router_->deliver(now, transcriptForField(text, now.answer.facts()));
    } catch (...) {
        return outcome;
    }
}

}  // namespace murmurly
