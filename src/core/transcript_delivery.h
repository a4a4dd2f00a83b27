#pragma once
// Delivers a transcript into the focused field: asks once where the focus is, chooses the
// path that reaches it, and sends the text, made safe for that field, along that choice.
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "core/bounded_worker.h"
#include "core/delivery_router.h"
#include "core/diagnostic_sink.h"
#include "core/focus_answer.h"
#include "core/transcript_delivering.h"

namespace murmurly {

// prepare() asks the resolver for the focus answer and the router for a plan; an editable
// field that no path reaches gets a plan without a path, so its transcript goes to the
// clipboard instead of being lost. deliver() types the text as transcriptForField() makes it
// for the plan's field: no control characters, line breaks only into multi-line fields, a
// space first where the text before the caret needs one.
class TranscriptDelivery final : public TranscriptDelivering {
public:
    // Where no path reaches an editable field, says so to diagnostics.
    TranscriptDelivery(std::shared_ptr<FocusAnswering> resolver, std::shared_ptr<DeliveryRouter> router,
                       DiagnosticSink diagnostics = {});

    // Works out where the focus is now, on this object's worker thread: an answer anticipated
    // before is brought up to date where the focus has not moved since, else it is asked
    // afresh. The next prepare() takes that answer the same way.
    void anticipate() override;
    DeliveryPlan prepare() override;
    // Where nothing at all arrived in the plan's field (it went away since the question),
    // asks once more where the focus is and delivers along a plan for there.
    DeliveryOutcome deliver(const DeliveryPlan& plan, const std::string& text) override;

private:
    // The anticipated answer still standing, or else a fresh one.
    FocusAnswer currentAnswer();
    DeliveryPlan planFor(FocusAnswer answer);

    std::shared_ptr<FocusAnswering> resolver_;
    std::shared_ptr<DeliveryRouter> router_;
    DiagnosticSink diagnostics_;
    std::mutex mutex_;
    // The anticipated question's answer, made on worker_ (the resolver bounds each question).
    std::future<FocusAnswer> anticipated_;
    BoundedWorker worker_{std::chrono::seconds(2), "focus ahead"};
};

}  // namespace murmurly
