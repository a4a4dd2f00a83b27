/*
 * Pins the numbers behind the recording pill: bar height from level, clean-up of band values,
 * panel width and where the panel sits. The helpers are plain functions, called with literal
 * inputs and compared with literal results. The model is the one object with state: it holds bands
 * and a mode and calls its observers on assignment, so those tests count calls. Levels run from 0
 * to 1, and rectangles are x, y, width, height with y growing downwards.
 */
#include "core/recording_hud_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace murmurly {
namespace {

TEST(RecordingHUDBarHeight, followsThePowerRuleWithItsFloorAndCeiling) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The height is level^1.1 * 17 + 3: 0.5^1.1 is about 0.4665, which gives 10.93. Levels of 0.01
    // and below, and NaN, share the floor of about 3.106; levels above 1 stop at 20.
    const std::vector<std::pair<float, double>> cases = {
        {0.04f, 3.49},  {0.08f, 4.06},  {0.25f, 6.70}, {0.5f, 10.93}, {0.75f, 15.39}, {1.0f, 20.0},
        {0.0f, 3.106},  {-0.3f, 3.106}, {0.01f, 3.106}, {0.005f, 3.106}, {1.5f, 20.0}, {nan, 3.106},
    };
    for (auto [value, expected] : cases) EXPECT_NEAR(recordingHUDBarHeight(value), expected, 0.01) << value;
    // Computed in double from the float value as it is.
    EXPECT_DOUBLE_EQ(recordingHUDBarHeight(0.3f), std::pow(static_cast<double>(0.3f), 1.1) * 17.0 + 3.0);
}

TEST(RecordingHUDModel, startsRecordingWithFiveQuietBandsAndNotifiesEveryAssignment) {
    RecordingHUDModel model;
    EXPECT_EQ(model.bands(), std::vector<float>(5, 0.08f));
    EXPECT_EQ(model.mode(), RecordingHUDMode::recording());

    int calls = 0;
    auto token = model.addObserver([&] { ++calls; });
    model.setBands({0.1f, 0.2f});  // held as given
    EXPECT_EQ(model.bands(), (std::vector<float>{0.1f, 0.2f}));
    model.setMode(RecordingHUDMode::message("x"));
    // The same message again still counts, as the model does not compare old and new: one call for
    // the bands and two for the modes make 3.
    model.setMode(RecordingHUDMode::message("x"));
    EXPECT_EQ(calls, 3);
    model.removeObserver(token);
    model.setBands({});
    EXPECT_EQ(calls, 3);
}

TEST(RecordingHUDModel, anObserverMayRemoveAnotherWhileBeingCalled) {
    RecordingHUDModel model;
    int second = 0;
    RecordingHUDModel::ObserverToken secondToken = 0;
    // Captured by reference, because the second token exists only after this observer is
    // registered. The removed observer must not run even in the round already under way.
    model.addObserver([&] { model.removeObserver(secondToken); });
    secondToken = model.addObserver([&] { ++second; });
    model.setMode(RecordingHUDMode::transcribing());
    EXPECT_EQ(second, 0);
}

TEST(RecordingHUDBands, areNormalisedToFiveClampedValues) {
    // An empty list stays empty, a short one is filled up with 0.04, and values past the fifth are
    // dropped. Given values are clamped to 0 through 1, so -1 becomes 0, not 0.04.
    const std::vector<std::pair<std::vector<float>, std::vector<float>>> cases = {
        {{}, {}},
        {{0.3f}, {0.3f, 0.04f, 0.04f, 0.04f, 0.04f}},
        {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}},
        {{0.1f, -1.0f, 0.3f, 2.0f, 0.5f, 0.6f, 0.7f}, {0.1f, 0.0f, 0.3f, 1.0f, 0.5f}},
        {{1.0f, 0.0f}, {1.0f, 0.0f, 0.04f, 0.04f, 0.04f}},
    };
    for (auto& [input, expected] : cases) EXPECT_EQ(normalizedHUDBands(input), expected) << input.size();
    EXPECT_EQ(clampedHUDLevel(1.7f), 1.0f);
    EXPECT_EQ(clampedHUDLevel(-0.2f), 0.0f);
    EXPECT_EQ(clampedHUDLevel(0.42f), 0.42f);
    EXPECT_EQ(clampedHUDLevel(std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

TEST(RecordingHUDPanel, hasOneWidthPerModeWhateverTheMessage) {
    EXPECT_EQ(recordingHUDPanelWidth(RecordingHUDMode::recording()), 150);
    EXPECT_EQ(recordingHUDPanelWidth(RecordingHUDMode::transcribing()), 210);
    EXPECT_EQ(recordingHUDPanelWidth(RecordingHUDMode::message("")), 290);
    EXPECT_EQ(recordingHUDPanelWidth(RecordingHUDMode::message(std::string(500, 'x'))), 290);
    EXPECT_EQ(recordingHUDPanelHeight, 36);
    // Room for a line of words beside the meter, whatever their length; a message has none.
    EXPECT_EQ(recordingHUDPanelWidth(RecordingHUDMode::recording().withWords("a")), 380);
    EXPECT_EQ(recordingHUDPanelWidth(RecordingHUDMode::transcribing().withWords(std::string(500, 'x'))), 380);
    EXPECT_EQ(RecordingHUDMode::message("m").withWords("a"), RecordingHUDMode::message("m"));
}

TEST(RecordingHUDPanel, goesToTheScreenUnderThePointerElseThePrimaryElseTheFirst) {
    const std::vector<HUDRect> screens = {{0, 0, 1280, 800}, {1280, 0, 1920, 1080}};
    struct Case {
        int x, y;
        std::optional<size_t> primary;
        std::optional<size_t> expected;
    };
    // Right and bottom edges are exclusive: x 1279 is on the first screen, 1280 on the second. The
    // point 1279,900 lies below the first screen's 800 rows, so the primary decides.
    const std::vector<Case> cases = {
        {10, 10, 0, 0},          {1279, 799, 1, 0},     {1280, 0, 0, 1},    {3199, 1079, 0, 1},
        {1279, 900, 1, 1},       {3200, 10, 0, 0},      {-1, 0, std::nullopt, 0},
        {5000, 5000, 7, 0},  // a primary index that names no screen falls back to the first
    };
    for (auto& c : cases) EXPECT_EQ(recordingHUDScreenIndex(screens, c.x, c.y, c.primary), c.expected) << c.x << "," << c.y;
    EXPECT_EQ(recordingHUDScreenIndex({}, 0, 0, std::nullopt), std::nullopt);
    EXPECT_EQ(recordingHUDScreenIndex({}, 0, 0, 0), std::nullopt);
}

TEST(RecordingHUDPanel, sitsCentred74AboveTheScreensBottomEdge) {
    // x is 0 + (1280 - 150) / 2 = 565 and y is 800 - 74 - 36 = 690; the screen's own origin is
    // added to both.
    EXPECT_EQ(recordingHUDPanelFrame({0, 0, 1280, 800}, 150, 36), (HUDRect{565, 690, 150, 36}));
    EXPECT_EQ(recordingHUDPanelFrame({1280, 0, 1920, 1080}, 290, 36), (HUDRect{2095, 970, 290, 36}));
    EXPECT_EQ(recordingHUDPanelFrame({-1024, 200, 1024, 768}, 210, 36), (HUDRect{-617, 858, 210, 36}));
}

}  // namespace
}  // namespace murmurly
