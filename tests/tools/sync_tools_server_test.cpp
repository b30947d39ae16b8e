// sync-source and sync-meter, the real binaries, on a private Xvfb and the suite's PulseAudio: the meter
// watches the source's window and the monitor of the sink it beeps on.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/process.h"
#include "support/summary_field.h"
#include "support/temp_dir.h"
#include "xvfb_server.h"

namespace vexlor::xs {
namespace {

constexpr const char* kSink = "xs_sink_a";
constexpr int kPeriodMs = 300;
constexpr int kFlashes = 24;

bool haveServer() { return std::getenv("PULSE_SERVER") != nullptr; }

std::string lastLine(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::string last;
    while (std::getline(lines, line)) {
        if (!line.empty()) last = line;
    }
    return last;
}

double numberField(const std::string& summary, const std::string& key) {
    const std::string text = test::summaryField(summary, key);
    return text == "(absent)" ? 1e9 : std::stod(text);
}

// The values of an integer and a number field in each JSON line of `lines` that has both.
std::vector<std::pair<long long, double>> fieldPairs(const std::string& lines, const std::string& timeKey,
                                                     const std::string& valueKey) {
    std::vector<std::pair<long long, double>> pairs;
    std::istringstream stream(lines);
    std::string line;
    while (std::getline(stream, line)) {
        const std::string time = test::summaryField(line, timeKey);
        const std::string value = test::summaryField(line, valueKey);
        if (time != "(absent)" && value != "(absent)") {
            pairs.emplace_back(std::stoll(time), std::stod(value));
        }
    }
    return pairs;
}

// For each pair the meter found, its offset less the offset the source produced for the same flash.
std::vector<double> meterErrorsMs(const std::string& sourceLines, const std::string& meterLines) {
    const auto produced = fieldPairs(sourceLines, "flashNs", "offsetMs");
    std::vector<double> errors;
    for (const auto& [flashNs, offsetMs] : fieldPairs(meterLines, "flashNs", "offsetMs")) {
        for (const auto& [sourceFlashNs, sourceOffsetMs] : produced) {
            if (std::llabs(sourceFlashNs - flashNs) < kPeriodMs * 1'000'000LL / 2) {
                errors.push_back(offsetMs - sourceOffsetMs);
            }
        }
    }
    return errors;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 1e9 : values[values.size() / 2];
}

struct Measurement {
    test::ProcessResult source;
    test::ProcessResult meter;
    std::string sourceSummary;
    std::string meterSummary;
};

// Runs the meter on a window titled `title` (or `meterArea` when given), and the source in that window
// with its beep `offsetMs` after each flash; the meter stops once the source has ended.
Measurement measure(const test::XvfbServer& server, const std::string& title, double offsetMs,
                    const std::vector<std::string>& meterWatch, const std::string& sourceLog) {
    const std::vector<std::string> environment{"DISPLAY=" + server.display()};
    std::vector<std::string> meterCommand{XS_TOOL_BINARY, "sync-meter",  "--sink",
                                          kSink,          "--period-ms", std::to_string(kPeriodMs),
                                          "--source-log", sourceLog};
    meterCommand.insert(meterCommand.end(), meterWatch.begin(), meterWatch.end());
    test::ChildProcess meter(meterCommand, environment);

    test::ProcessOptions options;
    options.extraEnvironment = environment;
    options.timeout = std::chrono::seconds(60);
    Measurement result;
    // The window appears as the source starts; the meter finds it and reports that it is watching well
    // before the first flash, which waits for the audio to run.
    result.source = test::runProcess(
        {XS_TOOL_BINARY, "sync-source", "--sink", kSink, "--area", "320x240+200+100", "--title", title, "--period-ms",
         std::to_string(kPeriodMs), "--offset-ms", std::to_string(offsetMs), "--flashes", std::to_string(kFlashes)},
        options);
    test::writeFileBytes(sourceLog, result.source.out);
    meter.sendSignal(SIGINT);
    result.meter = meter.wait(std::chrono::seconds(20));
    result.sourceSummary = lastLine(result.source.out);
    result.meterSummary = lastLine(result.meter.out);
    return result;
}

TEST(SyncTools, TheMeterMeasuresTheOffsetTheSourceProducedWithinAMillisecond) {
    if (!haveServer()) GTEST_SKIP() << "PULSE_SERVER is not set";
    const auto server = test::XvfbServer::start(30, 640, 480);
    ASSERT_NE(server, nullptr);
    const test::TempDir directory;
    int run = 0;
    for (const double offsetMs : {20.0, -20.0, 0.0}) {
        SCOPED_TRACE("beep " + std::to_string(offsetMs) + " ms after the flash");
        const std::string title = "sync check " + std::to_string(run++);
        const Measurement m = measure(*server, title, offsetMs, {"--window", title},
                                      (directory / ("source-" + std::to_string(run) + ".jsonl")).string());
        ASSERT_EQ(m.source.exitCode, 0) << m.source.err;
        ASSERT_EQ(m.meter.exitCode, 0) << m.meter.err << m.meter.out;
        std::cout << "[ measured ] beep " << offsetMs << " ms after the flash: meter offset median "
                  << test::summaryField(m.meterSummary, "offsetMedianMs") << " ms (p1 "
                  << test::summaryField(m.meterSummary, "offsetP1Ms") << ", p99 "
                  << test::summaryField(m.meterSummary, "offsetP99Ms") << ", "
                  << test::summaryField(m.meterSummary, "pairs") << " pairs); source residual median "
                  << test::summaryField(m.sourceSummary, "residualMedianMs") << " ms; meter less source median "
                  << median(meterErrorsMs(m.source.out, m.meter.out)) << " ms; latency video "
                  << test::summaryField(m.meterSummary, "videoLatencyMedianMs") << " ms, audio "
                  << test::summaryField(m.meterSummary, "audioLatencyMedianMs") << " ms\n";
        EXPECT_EQ(numberField(m.sourceSummary, "flashes"), kFlashes) << m.sourceSummary;
        // A shared machine that stalls now and then costs flashes and beeps (the source gives up a stream
        // its writer could not keep fed rather than play a beep late); the median of the rest holds.
        EXPECT_GE(numberField(m.meterSummary, "pairs"), kFlashes / 4) << m.meterSummary;
        // What the source produced is known flash by flash: its offset by its own paint and device clock.
        // The meter measures it within a millisecond. The source itself aims within a few: with busy work
        // beside it, the X server is late to put a flash up (5 ms at worst seen with two CPU hogs).
        const std::vector<double> errorsMs = meterErrorsMs(m.source.out, m.meter.out);
        ASSERT_GE(errorsMs.size(), static_cast<std::size_t>(kFlashes / 4));
        EXPECT_NEAR(median(errorsMs), 0, 1.0) << m.meterSummary << "\nsource: " << m.sourceSummary;
        EXPECT_NEAR(numberField(m.meterSummary, "offsetMedianMs"), offsetMs, 5.0) << m.meterSummary;
        // Watching the source itself, the glass-to-glass latency is only the meter's own.
        EXPECT_NEAR(numberField(m.meterSummary, "videoLatencyMedianMs"), 0, 1.0) << m.meterSummary;
        EXPECT_NEAR(numberField(m.meterSummary, "audioLatencyMedianMs"), 0, 1.0) << m.meterSummary;
        EXPECT_NE(m.meter.err.find("sync-meter: "), std::string::npos) << "no progress line";
    }
}

TEST(SyncTools, BeepsWithoutVisibleFlashesAreReportedMissingNeverPaired) {
    if (!haveServer()) GTEST_SKIP() << "PULSE_SERVER is not set";
    const auto server = test::XvfbServer::start(24, 640, 480);
    ASSERT_NE(server, nullptr);
    const test::TempDir directory;
    // The meter watches a corner of the screen the source's window does not cover.
    const Measurement m =
        measure(*server, "sync check unseen", 0, {"--rect", "100x100+0+380"}, (directory / "source.jsonl").string());
    ASSERT_EQ(m.source.exitCode, 0) << m.source.err;
    EXPECT_EQ(m.meter.exitCode, 1) << m.meter.out;
    EXPECT_EQ(numberField(m.meterSummary, "pairs"), 0) << m.meterSummary;
    EXPECT_EQ(numberField(m.meterSummary, "flashes"), 0) << m.meterSummary;
    EXPECT_GE(numberField(m.meterSummary, "missingFlashes"), kFlashes / 4) << m.meterSummary;
    EXPECT_EQ(numberField(m.meterSummary, "missingFlashes"), numberField(m.meterSummary, "beeps"));
}

}  // namespace
}  // namespace vexlor::xs
