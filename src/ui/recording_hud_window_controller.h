#pragma once
// The floating recording pill.
#include <functional>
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
    // desktopComposites tells, at every show(), whether translucent pixels show the desktop
    // behind them; where it says no, the window is cut to the capsule (no black corners).
    // Without it the desktop is taken to composite.
    explicit RecordingHUDWindowController(std::function<bool()> desktopComposites = nullptr);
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
