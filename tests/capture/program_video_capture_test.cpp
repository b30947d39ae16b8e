/*
 * Checks ProgramVideoCapture, which opens a selected monitor, reads its content when it changes,
 * converts each read and hands it to a consumer callback on the capture's own thread. Each frame
 * must carry a source-clock stamp that is newer than the last one and inside a 100 ms window of
 * the read. A pending frame may not be held longer than 100 ms. The monitor's binding is observed
 * every 50 ms. Most tests script a simulated display server on a manual clock, so every 100 ns
 * edge is exact. The last suite drives a real Xvfb. A failure ends the capture and comes back from
 * stop(), while checkHealth() lets the owner test age and binding at any moment.
 */
#include "capture/program_video_capture.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/sim/manual_clock.h"
#include "platform/sim/sim_display_server.h"
#include "support/failure.h"
#include "xvfb_server.h"

namespace vexlor::xs {
namespace {

using test::failureOf;
using namespace std::chrono_literals;

// One millisecond in nanoseconds, which is the clock's unit.
constexpr std::int64_t ms = 1'000'000;
constexpr const char* clockMessage = "Cannot observe WGC source-clock age.";
constexpr const char* sourceChangedMessage = "WGC selected source size or source clock changed.";
constexpr const char* windowMessage = "WGC captured frame exceeded its 100 ms source-clock window.";
constexpr const char* pendingMessage = "WGC pending frame exceeded its 100 ms residence bound.";
constexpr const char* healthMessage = "WGC selected source health observation exceeded 100 ms.";
constexpr const char* bindingMessage = "Selected WGC monitor binding changed during capture.";
// Pixels are 24-bit RGB, so white is all ones in each byte.
constexpr std::uint32_t black = 0x000000;
constexpr std::uint32_t white = 0xFFFFFF;

// One 64x36 output, "screen", with its monitor.
Desktop oneScreen() {
    Desktop desktop;
    // One output with output id 1 and CRTC 2 at the origin, sized 64 x 36, backed by a single
    // matching monitor.
    desktop.outputs = {{"screen", "output:screen", 1, 2, 0, 0, 64, 36}};
    desktop.monitors = {{"screen", 0, 0, 64, 36}};
    desktop.standardDynamicRange = true;
    return desktop;
}

std::uint32_t firstLuma(const CapturedProgramVideo& frame) {
    // Reads the first luma sample, low byte first, and returns 0 when the frame has too few bytes
    // to hold one.
    return frame.planes.size() < 2 ? 0 : frame.planes[0] | static_cast<std::uint32_t>(frame.planes[1]) << 8;
}

// A capture of the simulated screen on a manual clock. The source epoch is a second before the start,
// so frames stamped a little early are still after it.
struct SimRun {
    // Members initialise in declaration order, so the clock exists before the server and startNs
    // read from it.
    ManualClock clock;
    SimDisplayServer displays{clock, oneScreen()};
    ProgramDisplaySelection selection{"screen", "output:screen", 0, 0, 64, 36};
    std::int64_t startNs = clock.steadyNs();
    // The epoch is counted in 100 ns units: startNs/100 - 10,000,000 is exactly one second before
    // the start.
    std::uint64_t epoch100ns = static_cast<std::uint64_t>(startNs / 100) - 10'000'000;
    std::function<void(SimRun&)> onFrame;  // runs in the consumer, before the frame is kept
    std::vector<CapturedProgramVideo> frames;
    std::unique_ptr<ProgramVideoCapture> capture;

    void start() {
        // The capture starts as soon as it is constructed, so every setUp change to selection,
        // epoch, displays or minFrameIntervalNs must come before start().
        capture = std::make_unique<ProgramVideoCapture>(
            selection, 64, 36, epoch100ns,
            [this](CapturedProgramVideo frame) {
                if (onFrame) {
                    onFrame(*this);
                }
                // Because onFrame runs first, a consumer that throws leaves the frame unrecorded,
                // which is why that case expects 0 frames.
                frames.push_back(std::move(frame));
            },
            displays, clock, minFrameIntervalNs);
    }
    // Lets the script play out, then stops: the failure the capture ended with, or "no failure".
    std::string playThenStop() {
        // If the script never settles, the test reports that instead of calling stop(), which
        // could wait forever.
        if (!displays.waitUntilSettled()) {
            return "the capture neither parked nor ended";
        }
        return failureOf([&] { capture->stop(); });
    }
    std::int64_t nowNs() const { return clock.steadyNs() - startNs; }
    // At 0 the owner adds no spacing beyond the screen's refresh.
    std::int64_t minFrameIntervalNs = 0;
};

TEST(ProgramVideoCaptureFrames, EachFrameRuleAtItsEdge) {
    const struct {
        const char* label;
        std::function<void(SimRun&)> setUp;
        const char* message;
        std::size_t frames;
    } cases[] = {
        {"the screen at the start", [](SimRun&) {}, "no failure", 1},
        {"stamped 99.9999 ms before its read", [](SimRun& r) { r.displays.stampOffsetNs = -99'999'900; }, "no failure",
         1},
        {"stamped 100 ms before its read", [](SimRun& r) { r.displays.stampOffsetNs = -100 * ms; }, windowMessage, 0},
        {"stamped 100 ms ahead", [](SimRun& r) { r.displays.stampOffsetNs = 100 * ms; }, "no failure", 1},
        {"stamped 100.0001 ms ahead", [](SimRun& r) { r.displays.stampOffsetNs = 100 * ms + 100; }, windowMessage, 0},
        {"stamped before the source epoch",
         [](SimRun& r) { r.epoch100ns = static_cast<std::uint64_t>(r.startNs / 100) + 1; }, sourceChangedMessage, 0},
        {"stamped at the source epoch", [](SimRun& r) { r.epoch100ns = static_cast<std::uint64_t>(r.startNs / 100); },
         "no failure", 1},
        {"a refused read", [](SimRun& r) { r.displays.refuseGrabsFrom(0); }, sourceChangedMessage, 0},
        {"a read of 99.9999 ms", [](SimRun& r) { r.displays.grabDurationNs = 99'999'900; }, "no failure", 1},
        {"a read of 100 ms", [](SimRun& r) { r.displays.grabDurationNs = 100 * ms; }, pendingMessage, 0},
        {"a consumer holding the frame 99.9999 ms",
         [](SimRun& r) { r.onFrame = [](SimRun& run) { run.clock.advanceNs(99'999'900); }; }, "no failure", 1},
        {"a consumer holding the frame 100 ms",
         [](SimRun& r) { r.onFrame = [](SimRun& run) { run.clock.advanceNs(100 * ms); }; }, pendingMessage, 1},
        {"a consumer that throws",
         [](SimRun& r) { r.onFrame = [](SimRun&) { throw std::runtime_error("consumer refused"); }; },
         "consumer refused", 0},
        {"a failing wait", [](SimRun& r) { r.displays.failWaitsFrom(0); }, "Owned WGC shutdown wait failed.", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SimRun run;
        c.setUp(run);
        run.start();
        EXPECT_EQ(run.playThenStop(), c.message);
        EXPECT_EQ(run.frames.size(), c.frames);
    }
}

TEST(ProgramVideoCaptureFrames, ReadsTheLatestContentAtMostOncePerRefresh) {
    SimRun run;
    // Paints at 1 and 2 ms both fall before the next refresh at 16 ms, so the grey painted first
    // is never read and the 16 ms read sees white.
    run.displays.refreshIntervalNs = 16 * ms;
    run.displays.initialPixel = black;
    run.displays.paintAt(1 * ms, 0x808080);
    run.displays.paintAt(2 * ms, white);
    run.displays.paintAt(40 * ms, black);
    run.start();
    EXPECT_EQ(run.playThenStop(), "no failure");
    EXPECT_EQ(run.displays.readsNs(), (std::vector<std::int64_t>{0, 16 * ms, 40 * ms}));
    ASSERT_EQ(run.frames.size(), 3u);
    // sourceTimeNs is time since the epoch in nanoseconds: 10,000,000 ticks x 100 = 1 s, then 1 s
    // + 16 ms and 1 s + 40 ms.
    const std::uint64_t startSinceEpochNs = (static_cast<std::uint64_t>(run.startNs / 100) - run.epoch100ns) * 100;
    const std::uint64_t expectedTimes[] = {startSinceEpochNs, startSinceEpochNs + 16 * ms, startSinceEpochNs + 40 * ms};
    // The frames read black, then white, then black again.
    const std::uint32_t expectedLuma[] = {64, 940, 64};
    for (std::size_t index = 0; index < 3; ++index) {
        EXPECT_EQ(run.frames[index].sourceTimeNs, expectedTimes[index]);
        EXPECT_EQ(firstLuma(run.frames[index]), expectedLuma[index]);
        EXPECT_EQ(run.frames[index].width, 64u);
        EXPECT_EQ(run.frames[index].height, 36u);
    }
}

// An owner with a slower cadence than the screen's refresh is never handed frames faster than it takes them.
TEST(ProgramVideoCaptureFrames, ReadsNoCloserThanTheOwnersFrameInterval) {
    SimRun run;
    run.displays.refreshIntervalNs = 16 * ms;
    run.minFrameIntervalNs = 40 * ms;
    for (int paint = 1; paint <= 6; ++paint) {
        // Paints land every 16 ms from 16 to 96 ms and alternate between white and black.
        run.displays.paintAt(paint * 16 * ms, paint % 2 == 0 ? black : white);
    }
    run.start();
    EXPECT_EQ(run.playThenStop(), "no failure");
    // Reads are spaced by the 40 ms owner interval, even though content changes every refresh.
    EXPECT_EQ(run.displays.readsNs(), (std::vector<std::int64_t>{0, 40 * ms, 80 * ms}));
}

TEST(ProgramVideoCaptureFrames, AFrameStampedAsThePreviousOneIsRefused) {
    SimRun run;
    run.displays.paintAt(20 * ms, white);
    // The second read is stamped exactly as the first.
    run.displays.stampOffsetNs = 0;
    // The first read at 0 ms carries stamp 0. The consumer then sets -20 ms, so the read at 20 ms
    // also carries stamp 0, which is not newer and is refused.
    run.onFrame = [](SimRun& r) { r.displays.stampOffsetNs = -20 * ms; };
    run.start();
    EXPECT_EQ(run.playThenStop(), sourceChangedMessage);
    EXPECT_EQ(run.frames.size(), 1u);
}

// The desktop changes 30 ms in; the health observation at 50 ms sees it.
TEST(ProgramVideoCaptureHealth, AChangedMonitorEndsTheCaptureAtTheNextObservation) {
    const struct {
        const char* label;
        std::function<void(SimRun&)> change;
        const char* message;
    } cases[] = {
        {"the same monitor again", [](SimRun& r) { r.displays.changeDesktopAt(30 * ms, oneScreen()); }, "no failure"},
        {"another CRTC",
         [](SimRun& r) {
             Desktop desktop = oneScreen();
             desktop.outputs[0].crtcId = 3;
             r.displays.changeDesktopAt(30 * ms, desktop);
         },
         bindingMessage},
        {"another output of the same name",
         [](SimRun& r) {
             Desktop desktop = oneScreen();
             desktop.outputs[0].outputId = 9;
             r.displays.changeDesktopAt(30 * ms, desktop);
         },
         bindingMessage},
        {"another place in the monitor list",
         [](SimRun& r) {
             Desktop desktop = oneScreen();
             // An unnamed monitor ahead of the screen moves the screen's position in the list and
             // so its handle, even though nothing else about it changes.
             desktop.monitors.insert(desktop.monitors.begin(), {"", 64, 0, 64, 36});
             r.displays.changeDesktopAt(30 * ms, desktop);
         },
         bindingMessage},
        {"moved",
         [](SimRun& r) {
             Desktop desktop = oneScreen();
             desktop.outputs[0].x = 2;
             desktop.monitors[0].x = 2;
             r.displays.changeDesktopAt(30 * ms, desktop);
         },
         "Selected monitor geometry changed before capture."},
        {"replaced by another monitor",
         [](SimRun& r) {
             Desktop desktop = oneScreen();
             desktop.outputs[0].identity = "edid:ZZZ-0001-00000001";
             r.displays.changeDesktopAt(30 * ms, desktop);
         },
         "Selected monitor identity is absent or ambiguous."},
        {"unplugged, the last one", [](SimRun& r) { r.displays.changeDesktopAt(30 * ms, Desktop{}); },
         "Active monitor inventory exceeds its bound."},
        {"switched to a composition the conversion does not expect",
         [](SimRun& r) {
             Desktop desktop = oneScreen();
             desktop.standardDynamicRange = false;
             r.displays.changeDesktopAt(30 * ms, desktop);
         },
         "Native SDR capture requires active FP16 Advanced Color WCG composition."},
        {"the connection lost", [](SimRun& r) { r.displays.loseConnectionAt(30 * ms); },
         "Cannot bound selected monitor inventory (Win32 -1)."},
        {"the connection lost, then a change drawn before the observation",
         [](SimRun& r) {
             r.displays.loseConnectionAt(30 * ms);
             r.displays.paintAt(40 * ms, white);
         },
         sourceChangedMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SimRun run;
        c.change(run);
        run.start();
        EXPECT_EQ(run.playThenStop(), c.message);
        // The failure must arrive no later than the 50 ms observation.
        EXPECT_LE(run.nowNs(), 50 * ms);
    }
}

// The capture runs 200 ms with nothing drawn, observing health every 50 ms, then time stands still
// while the owner checks: the last observation was at 200 ms.
TEST(ProgramVideoCaptureHealth, TheOwnersCheckFailsOnceTheLastObservationIs100msOld) {
    const struct {
        const char* label;
        std::function<void(SimRun&)> then;
        const char* message;
    } cases[] = {
        {"at once", [](SimRun&) {}, "no failure"},
        {"99.9999 ms later", [](SimRun& r) { r.clock.advanceNs(99'999'900); }, "no failure"},
        {"100 ms later", [](SimRun& r) { r.clock.advanceNs(100 * ms); }, healthMessage},
        {"the clock before the observation", [](SimRun& r) { r.clock.advanceNs(-100); }, healthMessage},
        {"a stop requested, then a second later",
         [](SimRun& r) {
             // Once a stop has been requested, checkHealth no longer judges age, however old the
             // last observation is.
             r.capture->requestStop();
             r.clock.advanceNs(1000 * ms);
         },
         "no failure"},
        {"the source clock unreadable", [](SimRun& r) { r.clock.setSourceReadable(false); }, clockMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SimRun run;
        // The script plays 200 ms before the capture is built. The observation at 200 ms is then
        // the last one, and the clock stays at 200 ms until each case moves it.
        run.displays.runUntil(200 * ms);
        run.start();
        ASSERT_TRUE(run.displays.waitUntilSettled());
        ASSERT_EQ(run.nowNs(), 200 * ms);
        c.then(run);
        EXPECT_EQ(failureOf([&] { run.capture->checkHealth(); }), c.message);
        // Every case's stop() succeeds, so a failing checkHealth reports to the owner without
        // becoming the capture's own failure.
        EXPECT_EQ(failureOf([&] { run.capture->stop(); }), "no failure");
    }
}

TEST(ProgramVideoCaptureHealth, AFrameTheConsumerHoldsIsOverdueForTheOwnerAfter100ms) {
    SimRun run;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    // The consumer signals that it has entered, then blocks until the test releases it, so the
    // frame stays pending while the clock moves.
    run.onFrame = [&](SimRun&) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    run.start();
    {
        std::unique_lock lock(mutex);
        // The one-minute limit only guards against a hang; normally the first frame arrives at
        // once.
        ASSERT_TRUE(changed.wait_for(lock, 1min, [&] { return entered; }));
    }
    run.clock.advanceNs(99'999'900);
    EXPECT_EQ(failureOf([&] { run.capture->checkHealth(); }), "no failure");
    run.clock.advanceNs(100);
    // Exactly 100 ms of holding makes the pending frame overdue when the owner checks.
    EXPECT_EQ(failureOf([&] { run.capture->checkHealth(); }), pendingMessage);
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // The capture also ends with the pending failure once the consumer returns.
    EXPECT_EQ(run.playThenStop(), pendingMessage);
}

TEST(ProgramVideoCaptureLifetime, FailuresBeforeTheFirstFrameSurfaceThroughStop) {
    const struct {
        const char* label;
        std::function<void(SimRun&)> setUp;
        const char* message;
    } cases[] = {
        {"a monitor elsewhere than selected", [](SimRun& r) { r.selection.displayLeft = 2; },
         "Selected monitor geometry changed before capture."},
        {"a screen that cannot be captured", [](SimRun& r) { r.displays.refuseOpen = true; },
         "WGC capture is unavailable on this host."},
        {"a source clock that cannot be read", [](SimRun& r) { r.clock.setSourceReadable(false); }, clockMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SimRun run;
        c.setUp(run);
        run.start();
        // Setup failures come back from stop(), after which the capture is not running and no
        // frame has been delivered.
        EXPECT_EQ(failureOf([&] { run.capture->stop(); }), c.message);
        EXPECT_FALSE(run.capture->isRunning());
        EXPECT_TRUE(run.frames.empty());
    }
}

TEST(ProgramVideoCaptureLifetime, AStopRequestEndsTheCaptureWithoutAFailure) {
    SimRun run;
    run.start();
    ASSERT_TRUE(run.displays.waitUntilSettled());
    EXPECT_TRUE(run.capture->isRunning());
    run.capture->requestStop();
    // isRunning turns false as soon as requestStop returns, before stop() is called.
    EXPECT_FALSE(run.capture->isRunning());
    EXPECT_EQ(failureOf([&] { run.capture->stop(); }), "no failure");
    EXPECT_EQ(run.frames.size(), 1u);
}

TEST(ProgramVideoCaptureLifetime, RefusesAMissingConsumerOrAnInexactShapeBeforeStarting) {
    const ProgramDisplaySelection selection{"screen", "output:screen", 0, 0, 1920, 1080};
    // These constructors take no display server or clock, and they refuse before starting: first
    // for an empty consumer, then for a 1920 x 1080 source paired with a 1280 x 800 output.
    EXPECT_EQ(failureOf([&] { ProgramVideoCapture capture(selection, 1920, 1080, 0, {}); }),
              "WGC capture requires a bounded frame consumer.");
    EXPECT_EQ(failureOf([&] { ProgramVideoCapture capture(selection, 1280, 800, 0, [](CapturedProgramVideo) {}); }),
              "WGC capture requires exact source and full-frame output geometry.");
}

// Frames as the consumer saw them, for the test thread to wait on.
class FrameLog {
public:
    // Called on the capture's thread. The notification wakes any waiting test thread, which then
    // rechecks the log.
    void add(CapturedProgramVideo frame) {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
        changed_.notify_all();
    }
    // Waits for a frame, later than the one the previous wait found, whose every luma sample is `luma`
    // and every chroma sample 512.
    bool waitForUniform(std::uint32_t luma, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            // searchFrom_ survives between waits. Frames already passed over, matching or not, are
            // never checked again, so each wait finds a frame later than the previous match.
            for (; searchFrom_ < frames_.size(); ++searchFrom_) {
                if (isUniform(frames_[searchFrom_], luma)) {
                    ++searchFrom_;
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<std::uint64_t> times() {
        std::lock_guard lock(mutex_);
        std::vector<std::uint64_t> result;
        for (const CapturedProgramVideo& frame : frames_) {
            result.push_back(frame.sourceTimeNs);
        }
        return result;
    }

private:
    static bool isUniform(const CapturedProgramVideo& frame, std::uint32_t luma) {
        const std::size_t lumaSamples = std::size_t{frame.width} * frame.height;
        for (std::size_t index = 0; index < frame.planes.size() / 2; ++index) {
            const std::uint32_t sample =
                frame.planes[index * 2] | static_cast<std::uint32_t>(frame.planes[index * 2 + 1]) << 8;
            if (sample != (index < lumaSamples ? luma : 512u)) {
                return false;
            }
        }
        // An empty frame would pass the loop above, so it is explicitly counted as not uniform.
        return !frame.planes.empty();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CapturedProgramVideo> frames_;
    std::size_t searchFrom_ = 0;
};

// The real X11 path on a private Xvfb, at both desktop depths: damage, the shared-memory read and the
// conversion of what is drawn.
class ScreenCapture : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        server_ = test::XvfbServer::start(GetParam(), 320, 180);
        if (!server_) {
            GTEST_SKIP() << "Xvfb could not be started";
        }
        setenv("DISPLAY", server_->display().c_str(), 1);
    }
    // Paints the whole root window, as any drawing on the desktop would change it.
    void paintRoot(bool paintWhite) const {
        Display* display = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(display, nullptr);
        const int screen = DefaultScreen(display);
        GC gc = XCreateGC(display, RootWindow(display, screen), 0, nullptr);
        XSetForeground(display, gc, paintWhite ? WhitePixel(display, screen) : BlackPixel(display, screen));
        // Filling the whole 320 x 180 root changes every pixel the capture reads.
        XFillRectangle(display, RootWindow(display, screen), gc, 0, 0, 320, 180);
        XFreeGC(display, gc);
        XSync(display, False);
        XCloseDisplay(display);
    }
    static bool waitUntilRunning(const ProgramVideoCapture& capture) {
        // Polls for up to 200 x 10 ms = 2 s before giving up.
        for (int attempt = 0; attempt < 200 && !capture.isRunning(); ++attempt) {
            std::this_thread::sleep_for(10ms);
        }
        return capture.isRunning();
    }

    std::unique_ptr<test::XvfbServer> server_;
};

TEST_P(ScreenCapture, DeliversWhatIsDrawnConvertedAndInTimeOrder) {
    if (!server_) return;
    FrameLog log;
    // The epoch is the source clock at this moment, so every later stamp comes after it.
    const std::uint64_t epoch = sourceClock100ns(clockMessage, clockMessage);
    // The 320 x 180 screen is captured at 160 x 90, a 2:1 reduction. Uniform colour keeps every
    // averaged sample exact.
    ProgramVideoCapture capture({"screen", "output:screen", 0, 0, 320, 180}, 160, 90, epoch,
                                [&](CapturedProgramVideo frame) { log.add(std::move(frame)); });
    ASSERT_TRUE(waitUntilRunning(capture));
    paintRoot(true);
    // White must reach every luma sample as 940, with every chroma sample at 512.
    EXPECT_TRUE(log.waitForUniform(940, 3s));
    paintRoot(false);
    EXPECT_TRUE(log.waitForUniform(64, 3s));
    EXPECT_NO_THROW(capture.checkHealth());
    EXPECT_NO_THROW(capture.stop());
    const std::vector<std::uint64_t> times = log.times();
    ASSERT_GE(times.size(), 3u);  // the screen at the start, then the two paintings
    for (std::size_t index = 1; index < times.size(); ++index) {
        // Source times must strictly increase across every delivered frame, including any extra
        // reads between the paints.
        EXPECT_GT(times[index], times[index - 1]);
    }
}

// The depths run as Depth24 and Depth30, the two desktop depths whose packed pixels the capture
// converts.
INSTANTIATE_TEST_SUITE_P(Depth, ScreenCapture, ::testing::Values(24, 30),
                         [](const auto& info) { return "Depth" + std::to_string(info.param); });

}  // namespace
}  // namespace vexlor::xs
