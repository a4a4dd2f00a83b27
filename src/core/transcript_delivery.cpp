#include "core/transcript_delivery.h"

#include <iostream>

#include "core/failure.h"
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
                                       std::shared_ptr<DeliveryRouter> router)
    : resolver_(std::move(resolver)), router_(std::move(router)) {}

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

bool TranscriptDelivery::isEditableElementFocused() {
    FocusAnswer answer;
    std::string whyNot;
    bool reachable = false;
    try {
        answer = currentAnswer();
        if (!answer.editable) {
            whyNot = !answer.unanswered.empty() ? answer.unanswered : answer.unseen;
        } else {
            const DeliveryRouter::Choice choice = router_->prepare(answer);
            reachable = choice.reachable();
            if (!reachable) whyNot = choice.notice.empty() ? unreachableText : choice.notice;
            if (!reachable)
                std::cerr << "murmurly: nothing reaches the focused field, the text goes to the clipboard: "
                          << choice.why << std::endl;
        }
    } catch (...) {
        reachable = false;
        // Not "no editable field" when the failure came after the field was found.
        if (answer.editable) whyNot = unreachableText;
    }
    std::lock_guard lock(mutex_);
    whyNot_ = whyNot;
    if (reachable)
        answered_ = std::move(answer);
    else
        answered_.reset();
    return reachable;
}

std::string TranscriptDelivery::whyNotEditable() {
    std::lock_guard lock(mutex_);
    return whyNot_;
}

void TranscriptDelivery::insert(const std::string& text) {
    std::optional<FocusAnswer> answer;
    {
        std::lock_guard lock(mutex_);
        answer.swap(answered_);
    }
    if (text.empty()) return;
    if (!answer) {
        answer = resolver_->focusAnswer();
        if (!answer->editable) fail(TextInsertionServiceError{TextInsertionServiceError::Kind::notDelivered});
    }
    try {
        router_->deliver(*answer, transcriptForField(text, answer->facts()));
    } catch (const Failure<TextInsertionServiceError>& failure) {
        if (failure.error().kind != TextInsertionServiceError::Kind::notDelivered) throw;
        // Nothing arrived. The field may have gone since the question (an editor that
        // replaced its view while starting): once more, into where the focus is now.
        const FocusAnswer now = resolver_->focusAnswer();
        if (!now.editable) throw;
        router_->deliver(now, transcriptForField(text, now.facts()));
    }
}

}  // namespace murmurly
