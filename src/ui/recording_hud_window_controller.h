#pragma once
// The floating recording pill.
#include <memory>
#include <vector>

#include "core/service_values.h"
#include "core/recording_hud_controlling.h"

namespace murmurly {

class RecordingHUDModel;

// The pill as a frameless, always-on-top tool window that never takes focus and lets
// every click through, placed near the bottom of the screen under the mouse pointer.
// The window is built on the first show(), hide() or setMode(). Needs a QApplication.
class RecordingHUDWindowController : public RecordingHUDControlling {
public:
    RecordingHUDWindowController();
    ~RecordingHUDWindowController() override;

    void show() override;
    void hide() override;
    void setMode(const RecordingHUDMode& mode) override;
    void update(float level) override;
    void update(const std::vector<float>& bands) override;

    const RecordingHUDModel& model() const;
    bool isVisible() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
