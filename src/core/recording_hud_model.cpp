/*
 * Holds the pill's bands and mode and tells the observers after each assignment, while the free
 * functions work out drawing and placement from their arguments alone. The model stores bands as
 * given; limiting them to five values within 0...1 is left to normalizedHUDBands.
 */
#include "core/recording_hud_model.h"

#include <algorithm>
#include <cmath>

namespace murmurly {

namespace {
constexpr int bottomOffset = 74;
}  // namespace

RecordingHUDModel::RecordingHUDModel() : bands_(recordingHUDBandCount, recordingHUDRestingLevel) {}

void RecordingHUDModel::setBands(std::vector<float> bands) {
    bands_ = std::move(bands);
    notify();
}

void RecordingHUDModel::setMode(RecordingHUDMode mode) {
    mode_ = std::move(mode);
    notify();
}

RecordingHUDModel::ObserverToken RecordingHUDModel::addObserver(std::function<void()> observer) {
    // Tokens count up from 1 and are not reused, so a stale one cannot remove a later observer.
    const ObserverToken token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void RecordingHUDModel::removeObserver(ObserverToken token) { observers_.erase(token); }

void RecordingHUDModel::notify() {
    // A copy, so an observer may add or remove observers while being called.
    const auto observers = observers_;
    for (const auto& [token, observer] : observers) {
        // An observer removed by an earlier one in this round is skipped; one added during it
        // waits for the next notify.
        if (observers_.count(token)) observer();
    }
}

double recordingHUDBarHeight(float value) {
    double b;
    // NaN fails every ordered comparison, so without its own test it would reach pow and come out
    // as the height.
    if (std::isnan(value) || value <= 0.0f) {
        b = 0.01;
    } else if (value > 1.0f) {
        b = 1.0;
    } else {
        b = value <= 0.01f ? 0.01 : static_cast<double>(value);
    }
    return std::pow(b, 1.1) * 17.0 + 3.0;
}

float clampedHUDLevel(float level) {
    if (std::isnan(level) || level <= 0.0f) return 0.0f;
    if (level > 1.0f) return 1.0f;
    return level;
}

std::vector<float> normalizedHUDBands(const std::vector<float>& bands) {
    if (bands.empty()) return {};
    // The min keeps the end iterator inside a short list: {2, -1} becomes {1, 0, 0.04, 0.04,
    // 0.04}.
    std::vector<float> result(bands.begin(), bands.begin() + std::min(bands.size(), recordingHUDBandCount));
    result.resize(recordingHUDBandCount, recordingHUDMissingBand);
    for (float& value : result) value = clampedHUDLevel(value);
    return result;
}

int recordingHUDPanelWidth(const RecordingHUDMode& mode) {
    switch (mode.kind) {
        // Room for a line of the words received, when there are any.
        case RecordingHUDMode::Kind::recording: return mode.words.empty() ? 150 : 380;
        case RecordingHUDMode::Kind::transcribing: return mode.words.empty() ? 210 : 380;
        case RecordingHUDMode::Kind::message: return 290;
    }
    return 150;
}

std::optional<size_t> recordingHUDScreenIndex(const std::vector<HUDRect>& screens, int pointerX, int pointerY,
                                              std::optional<size_t> primary) {
    for (size_t i = 0; i < screens.size(); ++i) {
        if (screens[i].contains(pointerX, pointerY)) return i;
    }
    // An index past the list, say 2 with two screens, falls through to the first screen.
    if (primary && *primary < screens.size()) return primary;
    if (!screens.empty()) return size_t{0};
    return std::nullopt;
}

HUDRect recordingHUDPanelFrame(const HUDRect& screen, int panelWidth, int panelHeight) {
    const double midX = screen.x + screen.width / 2.0;
    // On a 1920x1080 screen at 0,0 a 150x36 panel gets x = 960 - 75 = 885 and y = 1080 - 74 - 36 =
    // 970.
    return HUDRect{static_cast<int>(std::lround(midX - panelWidth / 2.0)),
                   screen.y + screen.height - bottomOffset - panelHeight, panelWidth, panelHeight};
}

}  // namespace murmurly
