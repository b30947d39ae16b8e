/*
 * Checks AudioSampleClock, which turns device frame positions into times in 100-ns units. It
 * anchors once the reported latency has settled, then times later positions from the anchor at the
 * 48 kHz sample rate. Later readings can move those times only by a bounded slew. deviceReading
 * synthesizes a device that runs exactly at 48 kHz from kStart, optionally offset by a skew.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "audio/audio_sample_clock.h"

namespace vexlor::xs {
namespace {

constexpr std::int64_t kMs = 10'000;          // in 100-ns units
constexpr std::int64_t kSecond = 10'000'000;  // in 100-ns units
constexpr std::uint64_t kFramesPerSecond = 48'000;
constexpr std::int64_t kStart = 5'000 * kSecond;

// A device whose frame `position` is at kStart + position / 48 kHz + skew, read with the given latency.
AudioSampleClock::Reading deviceReading(std::uint64_t position, std::int64_t latency, std::int64_t skew = 0) {
    // Integer division floors the time; for example, position 480 gives kStart + 480·10^7/48000 =
    // kStart + 100000, which is 10 ms.
    return {position, kStart + static_cast<std::int64_t>(position) * kSecond / 48'000 + skew, latency};
}

TEST(AudioSampleClock, AnchorsOnlyOnceTheReportedLatencyHasSettled) {
    const struct {
        const char* label;
        std::vector<std::int64_t> latenciesMs;
        int anchoredAfter;  // readings needed; 0 = never
    } cases[] = {
        {"falling from 540 ms, then steady", {540, 400, 230, 230, 230}, 5},
        {"steady within 1 ms", {230, 231, 230}, 3},
        {"exactly 1 ms apart settles", {100, 101, 100}, 3},
        {"just over 1 ms apart does not", {100, 102, 100, 102}, 0},
        {"fewer readings than the window", {230, 230}, 0},
    };
    // Readings come 10 ms apart, and the test records the 1-based index of the first one after
    // which the clock is anchored. The cases need three consecutive readings whose latencies span
    // at most 1 ms.
    for (const auto& c : cases) {
        AudioSampleClock clock;
        int anchoredAt = 0;
        for (std::size_t i = 0; i < c.latenciesMs.size(); ++i) {
            clock.observe(deviceReading(480 * (i + 1), c.latenciesMs[i] * kMs));
            if (clock.anchored() && anchoredAt == 0) anchoredAt = static_cast<int>(i + 1);
        }
        EXPECT_EQ(anchoredAt, c.anchoredAfter) << c.label;
    }
}

TEST(AudioSampleClock, TimesFollowTheSampleClockFromTheAnchorExactly) {
    AudioSampleClock clock;
    EXPECT_FALSE(clock.timeOf(0));
    // Three readings with a steady 20 ms latency anchor at the third, position 2880, whose reading
    // time is kStart + 600000 (60 ms).
    for (int i = 1; i <= 3; ++i) clock.observe(deviceReading(960 * i, 20 * kMs));
    ASSERT_TRUE(clock.anchored());
    EXPECT_EQ(clock.anchorPosition(), 2'880u);
    EXPECT_FALSE(clock.timeOf(2'879)) << "audio before the anchor cannot be timed";
    const struct {
        std::uint64_t position;
        std::int64_t time;
    } cases[] = {
        {2'880, kStart + 600'000},
        {2'880 + 480, kStart + 700'000},
        {2'880 + 481, kStart + 700'208},  // 208.33 units a frame, floored
        {2'880 + kFramesPerSecond, kStart + 600'000 + kSecond},
    };
    for (const auto& c : cases) EXPECT_EQ(clock.timeOf(c.position), c.time) << c.position;
    EXPECT_FALSE(clock.timeOf(2'880)) << "positions never go backwards";
}

TEST(AudioSampleClock, FollowsFreshReadingsOnlyByTheBoundedSlew) {
    for (const std::int64_t skew : {5 * kMs, -5 * kMs}) {
        AudioSampleClock clock;
        for (int i = 1; i <= 3; ++i) clock.observe(deviceReading(480 * i, 20 * kMs));
        const std::uint64_t anchor = clock.anchorPosition();
        // The device turns out to run 5 ms later (or earlier) than the anchor said.
        clock.observe(deviceReading(anchor + 480, 20 * kMs, skew));
        const std::int64_t direction = skew > 0 ? 1 : -1;
        // After a single reading 5 ms off, the correction grows 1 ms per second of audio and stops
        // at the full 5 ms, so at 8 s it is still 5 ms.
        const struct {
            std::uint64_t seconds;
            std::int64_t correction;
        } cases[] = {{1, 1 * kMs}, {2, 2 * kMs}, {5, 5 * kMs}, {8, 5 * kMs}};
        for (const auto& c : cases) {
            const std::uint64_t position = anchor + c.seconds * kFramesPerSecond;
            const std::int64_t base = kStart + static_cast<std::int64_t>(position) * kSecond / 48'000;
            EXPECT_EQ(*clock.timeOf(position), base + direction * c.correction) << skew << " at " << c.seconds << " s";
        }
        // By 10 s the slew has absorbed the whole skew, so a reading with the same skew shows zero
        // error.
        EXPECT_EQ(clock.errorOf(deviceReading(anchor + 10 * kFramesPerSecond, 20 * kMs, skew)), 0);
    }
}

TEST(AudioSampleClock, JitteryReadingsNeverMakeTimesStepOrRunBackwards) {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int64_t> jitter(-2 * kMs, 2 * kMs);
    AudioSampleClock clock;
    std::int64_t previous = 0;
    int timed = 0;
    for (std::uint64_t position = 480; position <= 20 * kFramesPerSecond; position += 480) {
        // Latency settles from 540 ms as a loopback stream's does; readings every 20 ms with jitter.
        const std::int64_t latency =
            position < kFramesPerSecond ? 540 * kMs - static_cast<std::int64_t>(position) * 6 : 230 * kMs;
        // Readings come every 960 frames (20 ms), while positions are queried every 480 frames (10
        // ms).
        if (position % 960 == 0) clock.observe(deviceReading(position, latency, jitter(random)));
        const std::optional<std::int64_t> time = clock.timeOf(position);
        if (!time) continue;
        if (timed++ > 0) {
            EXPECT_GT(*time, previous);
            // Consecutive queries are 10 ms apart, 100000 units, and slewing may change the gap by
            // at most 100 units.
            EXPECT_NEAR(static_cast<double>(*time - previous), 100'000.0, 100.0)
                << "10 ms apart, slewed by at most 10 us";
        }
        previous = *time;
    }
    // 2000 positions are queried, so more than 1800 timed means the clock anchored early in the
    // run.
    EXPECT_GT(timed, 1'800);
    // After 20 s, the remaining error against a reading without jitter stays within the ±2 ms
    // jitter range.
    EXPECT_LE(std::abs(*clock.errorOf(deviceReading(20 * kFramesPerSecond, 230 * kMs))), 2 * kMs);
}

}  // namespace
}  // namespace vexlor::xs
