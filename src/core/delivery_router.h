#pragma once
// Chooses the delivery path for a focus answer, and sends a text along that choice.
#include <memory>
#include <string>
#include <vector>

#include "core/delivery_outcome.h"
#include "core/delivery_path.h"
#include "core/delivery_plan.h"
#include "core/diagnostic_sink.h"

namespace murmurly {

class DeliveryRouter {
public:
    // The paths in the order of preference; why a path did not deliver goes to diagnostics.
    explicit DeliveryRouter(std::vector<std::shared_ptr<DeliveryPath>> paths, DiagnosticSink diagnostics = {});

    // The plan for the answer: the first path that reaches it and is ready (a path that needs
    // the user's consent asks for it here; one that is not ready hands over to the next),
    // and the later paths that reach it as fallbacks.
    DeliveryPlan prepare(FocusAnswer answer);

    // Sends the text through the plan's path; where that fails before anything arrived, the
    // plan's fallbacks take over in turn, each made ready first (a fallback that is not ready
    // is passed over, never sent to). Paths before the chosen one are never touched. The
    // reasons go to the diagnostics (never the text). Never throws.
    DeliveryOutcome deliver(const DeliveryPlan& plan, const std::string& text);

    std::vector<std::string> pathNames() const;

private:
    void report(const DeliveryPath& path, const std::string& why) const;

    std::vector<std::shared_ptr<DeliveryPath>> paths_;
    DiagnosticSink diagnostics_;
};

}  // namespace murmurly
