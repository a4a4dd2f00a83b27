#pragma once
// What the recording pill shows (five band levels and a mode), and the pill's rules that
// need no toolkit: bar heights, band normalisation, panel widths and placement.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/service_values.h"

namespace murmurly {

// The band meter: how many bands, their level at rest (before the first reading), and
// what stands in for a band a short reading leaves out.
inline constexpr size_t recordingHUDBandCount = 5;
inline constexpr float recordingHUDRestingLevel = 0.08f;
inline constexpr float recordingHUDMissingBand = 0.04f;

// The pill's observable state. Every assignment notifies the observers (main thread).
class RecordingHUDModel {
public:
    RecordingHUDModel();

    const std::vector<float>& bands() const { return bands_; }
    void setBands(std::vector<float> bands);

    const RecordingHUDMode& mode() const { return mode_; }
    void setMode(RecordingHUDMode mode);

    using ObserverToken = uint64_t;
    ObserverToken addObserver(std::function<void()> observer);
    void removeObserver(ObserverToken token);

private:
    void notify();

    std::vector<float> bands_;
    RecordingHUDMode mode_ = RecordingHUDMode::recording();
    std::map<ObserverToken, std::function<void()>> observers_;
    ObserverToken nextToken_ = 1;
};

// The drawn height of one bar for a band value: about 3.1 when silent, 20 when full.
double recordingHUDBarHeight(float value);

// Clamps to 0...1 (NaN counts as silence).
float clampedHUDLevel(float level);

// Exactly five values, each within 0...1: short lists are filled on the right with the
// missing band, long ones cut to their first five. An empty list gives an empty result (nothing to show).
std::vector<float> normalizedHUDBands(const std::vector<float>& bands);

// The panel's size per mode (wider with words).
inline constexpr int recordingHUDPanelHeight = 36;
int recordingHUDPanelWidth(const RecordingHUDMode& mode);

// A screen or panel rectangle in the desktop's coordinates (y grows downwards).
struct HUDRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    // Minimum edges inclusive, maximum edges exclusive.
    bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    bool operator==(const HUDRect&) const = default;
};

// Which screen shows the pill: the first containing the pointer, else the primary one,
// else the first; none when there is no screen at all.
std::optional<size_t> recordingHUDScreenIndex(const std::vector<HUDRect>& screens, int pointerX, int pointerY,
                                              std::optional<size_t> primary);

// The panel's frame on a screen: centred horizontally, bottom edge 74 above the screen's
// bottom edge (the full screen, whatever panels and docks cover).
HUDRect recordingHUDPanelFrame(const HUDRect& screen, int panelWidth, int panelHeight);

}  // namespace murmurly
