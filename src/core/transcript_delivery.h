#pragma once
// Delivers a transcript into the focused field: asks once where the focus is, makes the
// text safe for that field, and hands both to the path that reaches it.
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/delivery_router.h"
#include "core/focus_answer.h"
#include "core/focus_resolving.h"
#include "core/text_inserting.h"
#include "core/bounded_worker.h"

namespace murmurly {

// The coordinator asks isEditableElementFocused() and then insert(text). The first asks the
// resolver for the focus answer and the router for a path that reaches it and is ready (a
// path that needs the user's consent asks here); an editable field that no path reaches
// answers false, so its transcript goes to the clipboard instead of being lost. The second
// delivers into that same answer (an insert without an answer before it asks first). The
// text is typed as transcriptForField() makes it: no control characters, line breaks only
// into multi-line fields, a space first where the text before the caret needs one.
class TranscriptDelivery final : public FocusResolving, public TextInserting {
public:
    TranscriptDelivery(std::shared_ptr<FocusAnswering> resolver, std::shared_ptr<DeliveryRouter> router);

    // Works out where the focus is now, on this object's worker thread: an answer anticipated
    // before is brought up to date where the focus has not moved since, else it is asked
    // afresh. The next isEditableElementFocused() takes that answer the same way.
    void anticipate() override;
    bool isEditableElementFocused() override;
    // The application did not answer, or no path reaches the editable field.
    std::string whyNotEditable() override;
    // Where no path delivered anything into the answer's field, asks once more where the
    // focus is and delivers there. Throws Failure<TextInsertionServiceError>:
    // notDelivered when nothing arrived, deliveryNotConfirmed when the text may have
    // arrived in part or could not be confirmed.
    void insert(const std::string& text) override;

private:
    // The anticipated answer still standing, or else a fresh one.
    FocusAnswer currentAnswer();

    std::shared_ptr<FocusAnswering> resolver_;
    std::shared_ptr<DeliveryRouter> router_;
    std::mutex mutex_;
    std::optional<FocusAnswer> answered_;  // the reachable answer behind the last true, used once
    std::string whyNot_;
    // The anticipated question's answer, made on worker_ (the resolver bounds each question).
    std::future<FocusAnswer> anticipated_;
    BoundedWorker worker_;
};

}  // namespace murmurly
