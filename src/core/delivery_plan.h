#pragma once
// Where a transcript will go: the focus answer and the delivery path chosen for it, made
// once before the text is sent and followed as it stands.
#include <memory>
#include <string>
#include <vector>

#include "core/delivery_path.h"
#include "core/focus_answer.h"

namespace murmurly {

struct DeliveryPlan {
    FocusAnswer answer;
    // The first path that reaches the answer and is ready (any consent it needs was given);
    // null when none takes the text here.
    std::shared_ptr<DeliveryPath> path;
    // The later paths that reach the answer too, in order: where the chosen path fails
    // before anything arrived, the next of these that is ready takes over.
    std::vector<std::shared_ptr<DeliveryPath>> fallbacks;
    // No path: each path's reason, for standard error.
    std::string why;
    // No path: the sentence the user is told instead of "No editable field focused." (the
    // application did not answer, the user refused the keyboard, no path reaches the
    // field); empty where that one is right.
    std::string notice;

    bool reachable() const { return path != nullptr; }
};

}  // namespace murmurly
