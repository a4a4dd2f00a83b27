// The meter's smoothing as the pill shows it: where it rests, how it follows loud and
// quiet readings, and what it makes of readings of the wrong shape.
#include "core/level_smoother.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/recording_hud_model.h"

namespace murmurly {
namespace {

using Bands = std::vector<float>;

TEST(LevelSmoother, bandsRiseTowardsLoudInputAndFallBackWithSilence) {
    LevelSmoother smoother;
    // The first strict comparison is against the resting level, so the very first loud reading
    // must already lift a band above the level the pill shows at rest.
    Bands previous(5, recordingHUDRestingLevel);
    for (int round = 0; round < 30; ++round) {
        const Bands now = smoother.addBands(Bands(5, 1.0f));
        ASSERT_EQ(now.size(), 5u);
        for (size_t i = 0; i < 5; ++i) {
            // The comparison is strict, so a band may approach 1.0 but not arrive before round 30:
            // two equal rounds would fail here.
            EXPECT_GT(now[i], previous[i]) << "round " << round;
            EXPECT_LE(now[i], 1.0f);
        }
        previous = now;
    }
    for (float band : previous) EXPECT_NEAR(band, 1.0f, 0.001f) << "loud for a second: nearly full";

    // Falling from nearly 1.0 to within 0.001 of zero in 30 rounds takes a loss of about 21% a
    // round, if the share is constant. Slower smoothing fails the check after the loop.
    for (int round = 0; round < 30; ++round) {
        const Bands now = smoother.addBands(Bands(5, 0.0f));
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_LT(now[i], previous[i]) << "round " << round;
            EXPECT_GE(now[i], 0.0f);
        }
        previous = now;
    }
    for (float band : previous) EXPECT_NEAR(band, 0.0f, 0.001f) << "silent for a second: nearly empty";

    // After a reset the next reading starts from rest again, whatever came before.
    LevelSmoother fresh;
    // The comparison with this result is exact, not approximate. It holds only if reset() clears
    // what 60 earlier rounds left behind, so that both smoothers do the same arithmetic from the
    // same start.
    const Bands firstFromRest = fresh.addBands({0.5f, 0.5f, 0.5f, 0.5f, 0.5f});
    smoother.reset();
    EXPECT_EQ(smoother.addBands({0.5f, 0.5f, 0.5f, 0.5f, 0.5f}), firstFromRest);
}

TEST(LevelSmoother, eachBandFollowsItsOwnReading) {
    LevelSmoother smoother;
    Bands now;
    // Neighbouring readings lie far apart, so a band blended with the ones beside it would not
    // settle within 0.001 of its own value.
    for (int round = 0; round < 60; ++round) now = smoother.addBands({0.9f, 0.1f, 0.5f, 0.0f, 0.3f});
    const Bands expected = {0.9f, 0.1f, 0.5f, 0.0f, 0.3f};
    for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(now[i], expected[i], 0.001f) << "band " << i;
}

TEST(LevelSmoother, readingsOfAnyShapeGiveFiveBandsWithinRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float missing = recordingHUDMissingBand;
    struct Case {
        const char* name;
        Bands reading;
        Bands settlesAt;  // where the five bands end up after the same reading for a while
    };
    // In the third row -1 settles at 0 and 2 at 1. The NaN has to be replaced before it is
    // smoothed, because arithmetic with NaN gives NaN and the band would not recover.
    const std::vector<Case> cases = {
        {"a short list is filled up with the missing band", {0.5f, 0.25f, 1.0f}, {0.5f, 0.25f, 1.0f, missing, missing}},
        {"a long list is cut to its first five", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.9f, 0.9f},
         {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}},
        {"out of range is clamped, NaN is silence", {-1.0f, 2.0f, nan, 0.0f, 0.9f}, {0.0f, 1.0f, 0.0f, 0.0f, 0.9f}},
        {"an empty list is five missing bands", {}, Bands(5, missing)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LevelSmoother smoother;
        Bands now;
        for (int round = 0; round < 60; ++round) {
            now = smoother.addBands(c.reading);
            ASSERT_EQ(now.size(), 5u) << "round " << round;
            for (float band : now) {
                ASSERT_GE(band, 0.0f) << "round " << round;
                ASSERT_LE(band, 1.0f) << "round " << round;
            }
        }
        for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(now[i], c.settlesAt[i], 0.001f) << "band " << i;
    }
}

TEST(LevelSmoother, levelRisesTowardsLoudInputAndFallsBackWithSilence) {
    LevelSmoother smoother;
    float previous = recordingHUDRestingLevel;
    for (int round = 0; round < 12; ++round) {
        const float now = smoother.addLevel(1.0f);
        EXPECT_GT(now, previous) << "round " << round;
        EXPECT_LE(now, 1.0f);
        previous = now;
    }
    EXPECT_NEAR(previous, 1.0f, 0.001f);
    // Twelve rounds must do for the single level what the bands get 30 for: with a constant share
    // that is a loss of about 44% a round.
    for (int round = 0; round < 12; ++round) {
        const float now = smoother.addLevel(0.0f);
        EXPECT_LT(now, previous) << "round " << round;
        previous = now;
    }
    EXPECT_NEAR(previous, 0.0f, 0.001f);

    // After a reset the first reading starts from rest again, whatever came before.
    LevelSmoother fresh;
    const float firstFromRest = fresh.addLevel(0.5f);
    smoother.reset();
    EXPECT_EQ(smoother.addLevel(0.5f), firstFromRest);
}

}  // namespace
}  // namespace murmurly
