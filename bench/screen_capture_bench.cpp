// One desktop change to one delivered frame, on a private 1080p Xvfb: damage, the shared-memory read,
// sRGB decoding and the colour conversion. Reads are spaced one refresh apart, so 16.7 ms per frame
// is the ceiling of a 60 Hz output; the CPU column counts every thread of the process.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "capture/program_video_capture.h"
#include "platform/clock.h"
#include "xvfb_server.h"

namespace vexlor::xs {
namespace {

void captureChangedScreen(benchmark::State& state) {
    const auto outputWidth = static_cast<std::uint32_t>(state.range(0));
    auto server = test::XvfbServer::start(24, 1920, 1080);
    if (!server) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    setenv("DISPLAY", server->display().c_str(), 1);
    std::mutex mutex;
    std::condition_variable delivered;
    std::uint64_t frames = 0;
    const char* message = "Cannot observe WGC source-clock age.";
    ProgramVideoCapture capture({"screen", "output:screen", 0, 0, 1920, 1080}, outputWidth, outputWidth * 9 / 16,
                                sourceClock100ns(message, message), [&](CapturedProgramVideo) {
                                    std::lock_guard lock(mutex);
                                    ++frames;
                                    delivered.notify_all();
                                });
    Display* display = XOpenDisplay(server->display().c_str());
    const int screen = DefaultScreen(display);
    GC gc = XCreateGC(display, RootWindow(display, screen), 0, nullptr);
    bool white = false;
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        const std::uint64_t before = frames;
        lock.unlock();
        white = !white;
        XSetForeground(display, gc, white ? WhitePixel(display, screen) : BlackPixel(display, screen));
        XFillRectangle(display, RootWindow(display, screen), gc, 0, 0, 1920, 1080);
        XSync(display, False);
        lock.lock();
        if (!delivered.wait_for(lock, std::chrono::seconds(2), [&] { return frames > before; })) {
            state.SkipWithError("no frame was delivered");
            break;
        }
    }
    XFreeGC(display, gc);
    XCloseDisplay(display);
    capture.stop();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(captureChangedScreen)
    ->Arg(1920)
    ->Arg(1280)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace
}  // namespace vexlor::xs

BENCHMARK_MAIN();
