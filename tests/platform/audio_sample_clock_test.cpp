#include "platform/audio_sample_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace vexlor::xs {
namespace {

constexpr std::int64_t kMs = 10'000;          // in 100-ns units
constexpr std::int64_t kSecond = 10'000'000;  // in 100-ns units
constexpr std::uint64_t kFramesPerSecond = 48'000;
constexpr std::int64_t kStart = 5'000 * kSecond;

// A device whose frame `position` is at kStart + position / 48 kHz, as a reading `error` (100 ns) wrong says it.
AudioSampleClock::Reading deviceReading(std::uint64_t position, std::int64_t error = 0) {
    return {position, kStart + static_cast<std::int64_t>(position) * kSecond / 48'000 + error};
}

TEST(AudioSampleClock, AnchorsOnlyOnceConsecutiveReadingsAgreeOnTheClock) {
    const struct {
        const char* label;
        std::vector<std::int64_t> errorsMs;  // how far each reading misplaces the device clock
        int anchoredAfter;                   // readings needed; 0 = never
    } cases[] = {
        {"latency falling from 540 ms, then steady", {-540, -400, -230, 0, 0, 0}, 6},
        {"steady within 1 ms", {0, 1, 0}, 3},
        {"just over 1 ms apart does not", {0, 2, 0, 2}, 0},
        {"fewer readings than the window", {0, 0}, 0},
    };
    for (const auto& c : cases) {
        AudioSampleClock clock;
        int anchoredAt = 0;
        for (std::size_t i = 0; i < c.errorsMs.size(); ++i) {
            clock.observe(deviceReading(960 * (i + 1), c.errorsMs[i] * kMs));
            if (clock.anchored() && anchoredAt == 0) anchoredAt = static_cast<int>(i + 1);
        }
        EXPECT_EQ(anchoredAt, c.anchoredAfter) << c.label;
    }
}

TEST(AudioSampleClock, TimesFollowTheSampleClockExactly) {
    AudioSampleClock clock;
    EXPECT_FALSE(clock.timeOf(0));
    for (int i = 1; i <= 3; ++i) clock.observe(deviceReading(960 * i));
    ASSERT_TRUE(clock.anchored());
    const struct {
        std::uint64_t position;
        std::int64_t time;
    } cases[] = {
        {480, kStart + 100'000},  // audio just before the readings is timed on the same clock
        {2'880, kStart + 600'000},
        {2'881, kStart + 600'208},  // 208.33 units a frame, floored
        {2'880 + kFramesPerSecond, kStart + 600'000 + kSecond},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clock.peekTimeOf(c.position), c.time) << c.position;
        EXPECT_EQ(clock.timeOf(c.position), c.time) << c.position;
    }
    EXPECT_FALSE(clock.timeOf(2'880)) << "positions never go backwards";
}

TEST(AudioSampleClock, FollowsFreshReadingsOnlyByTheBoundedSlew) {
    for (const std::int64_t skew : {5 * kMs, -5 * kMs}) {
        AudioSampleClock clock;
        for (int i = 1; i <= 3; ++i) clock.observe(deviceReading(480 * i));
        ASSERT_TRUE(clock.timeOf(1'440));
        // The device turns out to run 5 ms later (or earlier) than the anchor said: once most recent
        // readings say so, the clock moves toward it by 1 ms per second of audio.
        for (int i = 0; i < 15; ++i) clock.observe(deviceReading(1'920 + 480 * i, skew));
        const std::int64_t direction = skew > 0 ? 1 : -1;
        const struct {
            std::uint64_t seconds;
            std::int64_t correction;
        } cases[] = {{1, 1 * kMs}, {2, 2 * kMs}, {5, 5 * kMs}, {8, 5 * kMs}};
        for (const auto& c : cases) {
            const std::uint64_t position = 1'440 + c.seconds * kFramesPerSecond;
            const std::int64_t base = kStart + static_cast<std::int64_t>(position) * kSecond / 48'000;
            EXPECT_EQ(*clock.timeOf(position), base + direction * c.correction) << skew << " at " << c.seconds << " s";
        }
        EXPECT_EQ(clock.errorOf(deviceReading(10 * kFramesPerSecond, skew)), 0);
    }
}

TEST(AudioSampleClock, JitteryReadingsNeverMakeTimesStepOrRunBackwards) {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int64_t> jitter(-3 * kMs, 3 * kMs);
    AudioSampleClock clock;
    std::int64_t previous = 0;
    int timed = 0;
    for (std::uint64_t position = 480; position <= 20 * kFramesPerSecond; position += 480) {
        // The readings settle from 540 ms off as a loopback stream's do, then jitter by up to 3 ms
        // around the truth, which an outlier of 30 ms does not move.
        const std::int64_t settling = position < kFramesPerSecond
                                          ? -540 * kMs + static_cast<std::int64_t>(position) * 540 * kMs /
                                                             static_cast<std::int64_t>(kFramesPerSecond)
                                          : 0;
        const std::int64_t outlier = position % (100 * 480) == 0 ? 30 * kMs : 0;
        if (position % 960 == 0) clock.observe(deviceReading(position, settling + jitter(random) + outlier));
        const std::optional<std::int64_t> time = clock.timeOf(position);
        if (!time) continue;
        if (timed++ > 0) {
            EXPECT_GT(*time, previous);
            EXPECT_NEAR(static_cast<double>(*time - previous), 100'000.0, 100.0)
                << "10 ms apart, slewed by at most 10 us";
        }
        previous = *time;
    }
    EXPECT_GT(timed, 1'800);
    EXPECT_LE(std::abs(*clock.errorOf(deviceReading(20 * kFramesPerSecond))), 2 * kMs);
}

}  // namespace
}  // namespace vexlor::xs
