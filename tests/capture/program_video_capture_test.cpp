#include "capture/program_video_capture.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "support/failure.h"
#include "xvfb_server.h"

namespace vexlor::xs {
namespace {

using test::failureOf;
using namespace std::chrono_literals;

constexpr const char* clockMessage = "Cannot observe WGC source-clock age.";

// Frames as the consumer saw them, for the test thread to wait on.
class FrameLog {
public:
    void add(CapturedProgramVideo frame) {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
        changed_.notify_all();
    }
    // Waits for a frame whose every luma sample is `luma` and every chroma sample 512.
    bool waitForUniform(std::uint32_t luma, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const CapturedProgramVideo& frame : frames_) {
                if (isUniform(frame, luma)) {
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
        return !frame.planes.empty();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CapturedProgramVideo> frames_;
};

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
    void paintRoot(bool white) const {
        Display* display = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(display, nullptr);
        const int screen = DefaultScreen(display);
        GC gc = XCreateGC(display, RootWindow(display, screen), 0, nullptr);
        XSetForeground(display, gc, white ? WhitePixel(display, screen) : BlackPixel(display, screen));
        XFillRectangle(display, RootWindow(display, screen), gc, 0, 0, 320, 180);
        XFreeGC(display, gc);
        XSync(display, False);
        XCloseDisplay(display);
    }
    static bool waitUntilRunning(const ProgramVideoCapture& capture) {
        for (int attempt = 0; attempt < 200 && !capture.isRunning(); ++attempt) {
            std::this_thread::sleep_for(10ms);
        }
        return capture.isRunning();
    }
    static ProgramDisplaySelection wholeScreen() { return {"screen", "output:screen", 0, 0, 320, 180}; }

    std::unique_ptr<test::XvfbServer> server_;
};

TEST_P(ScreenCapture, DeliversWhatIsDrawnConvertedAndInTimeOrder) {
    if (!server_) return;
    FrameLog log;
    const std::uint64_t epoch = sourceClock100ns(clockMessage, clockMessage);
    ProgramVideoCapture capture(wholeScreen(), 160, 90, epoch,
                                [&](CapturedProgramVideo frame) { log.add(std::move(frame)); });
    ASSERT_TRUE(waitUntilRunning(capture));
    paintRoot(true);
    EXPECT_TRUE(log.waitForUniform(940, 3s));
    paintRoot(false);
    EXPECT_TRUE(log.waitForUniform(64, 3s));
    // Health is observed every 50 ms, so a check after several intervals still passes.
    std::this_thread::sleep_for(200ms);
    EXPECT_NO_THROW(capture.checkHealth());
    EXPECT_NO_THROW(capture.stop());
    const std::vector<std::uint64_t> times = log.times();
    ASSERT_GE(times.size(), 3u);  // the screen at the start, then the two paintings
    for (std::size_t index = 1; index < times.size(); ++index) {
        EXPECT_GT(times[index], times[index - 1]);
    }
}

TEST_P(ScreenCapture, AConsumerFailureEndsTheCaptureAndStopReportsIt) {
    if (!server_) return;
    ProgramVideoCapture capture(wholeScreen(), 320, 180, sourceClock100ns(clockMessage, clockMessage),
                                [](CapturedProgramVideo) { throw std::runtime_error("consumer refused"); });
    for (int attempt = 0; attempt < 300 && failureOf([&] { capture.checkHealth(); }) == "no failure"; ++attempt) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(capture.isRunning());
    EXPECT_EQ(failureOf([&] { capture.checkHealth(); }), "consumer refused");
    EXPECT_EQ(failureOf([&] { capture.stop(); }), "consumer refused");
}

TEST_P(ScreenCapture, AMonitorElsewhereThanSelectedFailsTheCapture) {
    if (!server_) return;
    ProgramDisplaySelection moved = wholeScreen();
    moved.displayLeft = 2;
    ProgramVideoCapture capture(moved, 320, 180, 0, [](CapturedProgramVideo) {});
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(capture.isRunning());
    EXPECT_EQ(failureOf([&] { capture.stop(); }), "Selected monitor geometry changed before capture.");
}

TEST_P(ScreenCapture, AStopRequestEndsTheCaptureWithoutAFailure) {
    if (!server_) return;
    ProgramVideoCapture capture(wholeScreen(), 320, 180, 0, [](CapturedProgramVideo) {});
    ASSERT_TRUE(waitUntilRunning(capture));
    capture.requestStop();
    EXPECT_FALSE(capture.isRunning());
    EXPECT_EQ(failureOf([&] { capture.stop(); }), "no failure");
}

INSTANTIATE_TEST_SUITE_P(Depth, ScreenCapture, ::testing::Values(24, 30),
                         [](const auto& info) { return "Depth" + std::to_string(info.param); });

TEST(ProgramVideoCapture, RefusesAMissingConsumerOrAnInexactShapeBeforeStarting) {
    const ProgramDisplaySelection selection{"screen", "output:screen", 0, 0, 1920, 1080};
    EXPECT_EQ(failureOf([&] { ProgramVideoCapture capture(selection, 1920, 1080, 0, {}); }),
              "WGC capture requires a bounded frame consumer.");
    EXPECT_EQ(failureOf([&] { ProgramVideoCapture capture(selection, 1280, 800, 0, [](CapturedProgramVideo) {}); }),
              "WGC capture requires exact source and full-frame output geometry.");
}

}  // namespace
}  // namespace vexlor::xs
