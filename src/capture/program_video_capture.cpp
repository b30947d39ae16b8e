/*
 * Runs the capture of one selected monitor on a dedicated thread that shares an Impl with the
 * ProgramVideoCapture object. The thread selects and opens the monitor, warms up the colour
 * converter, then loops on the screen's damage wait. Every 50 ms it proves the monitor binding
 * again and stamps the health time. When damage is pending and the read interval has passed, it
 * grabs, converts and hands one frame to the consumer. The owner's checkHealth and isRunning read
 * the fields under the state mutex, and stop joins the thread and rethrows any failure it
 * recorded.
 */
#include "capture/program_video_capture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "capture/capture_color_conversion.h"
#include "platform/failure.h"
#include "platform/screen_source.h"
#include "platform/thread_name.h"
#include "platform/wake_event.h"

namespace vexlor::xs {
namespace {

// The unit is the source clock's 100 ns tick: 1,000,000 ticks make the 100 ms that every window
// and deadline here uses.
constexpr std::uint64_t window100ns = 1'000'000;  // 100 ms
// Health is observed every 50 ms of steady-clock time, half of checkHealth's 100 ms bound, so one
// observation can slip by up to a full period before the owner's check fails.
constexpr std::int64_t healthIntervalNs = 50'000'000;
constexpr const char* clockMessage = "Cannot observe WGC source-clock age.";

}  // namespace

// The owner and the capture thread's lambda each hold a shared_ptr to this. The constructor sets
// the fields above `state` before the thread starts, and after that the thread only reads them,
// apart from lastDelivered100ns and the atomic stop flag.
struct ProgramVideoCapture::Impl {
    Impl(const DisplayServer& displayServer, const Clock& readClock) : displays(displayServer), clock(readClock) {}

    const DisplayServer& displays;
    const Clock& clock;
    ProgramDisplaySelection selection;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t sourceEpoch100ns = 0;
    std::int64_t minFrameIntervalNs = 0;
    std::uint64_t lastDelivered100ns = 0;  // capture thread only
    Consumer consumer;
    std::unique_ptr<WakeEvent> stopEvent;
    std::atomic<bool> stopRequested{false};
    std::thread thread;

    // Guards started, framePending, lastHealth100ns and pendingDeadline100ns, which the capture
    // thread writes while the owner's checkHealth and isRunning read them.
    mutable std::mutex state;
    bool started = false;
    bool framePending = false;
    std::uint64_t lastHealth100ns = 0;
    std::uint64_t pendingDeadline100ns = 0;
    FirstFailure failure;

    std::uint64_t sourceNow() const { return sourceClock100ns(clock, clockMessage, clockMessage); }

    void signalStop() const {
        if (!stopEvent->signal()) {
            fail("Cannot request owned WGC stop.");
        }
    }

    // Keeps the failure for checkHealth and stop to rethrow, then raises the flag and wakes any
    // pending damage wait so the loop exits promptly.
    void recordFailure(std::exception_ptr error) {
        failure.record(std::move(error));
        stopRequested = true;
        try {
            signalStop();
        } catch (...) {
            // The flag alone still ends the capture loop at its next turn.
        }
    }

    // A recorded failure is rethrown before any timing rule. Example: with lastHealth100ns at
    // 5,000,000 and now at 6,000,000, exactly 100 ms has passed and the check fails, and a reading
    // below lastHealth100ns fails too. The staleness rule applies only after started is set and
    // before stopping, so the time before the first observation and after the loop ends never
    // counts.
    void checkHealth() const {
        failure.rethrowIfAny();
        std::lock_guard lock(state);
        const std::uint64_t now = sourceNow();
        if (framePending && now >= pendingDeadline100ns) {
            fail("WGC pending frame exceeded its 100 ms residence bound.");
        }
        if (started && !stopRequested && (now < lastHealth100ns || now - lastHealth100ns >= window100ns)) {
            fail("WGC selected source health observation exceeded 100 ms.");
        }
    }

    // Runs the full monitor selection again and compares the result with the binding made at start
    // by monitor handle, output id and CRTC id. The health time is stamped only after that
    // comparison passes, so a failed proof leaves it to go stale.
    void observeHealth(const SelectedProgramMonitor& bound) {
        const SelectedProgramMonitor again = selectProgramMonitor(selection, displays);
        if (again.monitor.handle != bound.monitor.handle || again.path.outputId != bound.path.outputId ||
            again.path.crtcId != bound.path.crtcId) {
            fail("Selected WGC monitor binding changed during capture.");
        }
        const std::uint64_t now = sourceNow();
        std::lock_guard lock(state);
        lastHealth100ns = now;
    }

    // Accepts a frame stamp up to 1,000,000 ticks ahead of now and up to 999,999 behind. With now
    // at 10,000,000, stamps from 9,000,001 through 11,000,000 pass.
    void checkWindow(std::uint64_t frame100ns) const {
        const std::uint64_t now = sourceNow();
        if ((frame100ns > now && frame100ns - now > window100ns) || (frame100ns < now && now - frame100ns > 999'999)) {
            fail("WGC captured frame exceeded its 100 ms source-clock window.");
        }
    }

    // The first conversion sets up its threads and memory; done now, it is not charged to a frame's 100 ms.
    void warmUp(CaptureGpuColor& color, const std::vector<float>& decode, const ScreenPixelLayout& layout) const {
        // Four bytes per pixel at the capture size. The converted black image is thrown away; only
        // the converter's setup cost is paid here.
        const std::size_t strideBytes = std::size_t{selection.captureWidth} * 4;
        const std::vector<std::uint8_t> black(strideBytes * selection.captureHeight);
        static_cast<void>(color.convertFrame(CaptureGpuColor::PackedImage{
            black.data(), strideBytes, layout.redShift, layout.greenShift, layout.blueShift, layout.bits, decode}));
    }

    void processFrame(ScreenSource& screen, CaptureGpuColor& color, const std::vector<float>& decode) {
        const std::uint64_t arrival = sourceNow();
        // Guards arrival + window100ns, computed just below, against wrapping.
        if (arrival > std::numeric_limits<std::uint64_t>::max() - window100ns) {
            fail("WGC frame deadline exceeds its integer bound.");
        }
        {
            // The deadline is armed before the grab, so a grab or conversion that stalls is caught
            // by the owner's checkHealth while this thread is still busy.
            std::lock_guard lock(state);
            framePending = true;
            pendingDeadline100ns = arrival + window100ns;
        }
        if (!screen.grab()) {
            fail("WGC selected source size or source clock changed.");
        }
        const std::optional<std::uint64_t> frameCount = screen.frameSourceCount();
        if (!frameCount) {
            fail(clockMessage);
        }
        const std::uint64_t frame100ns =
            sourceClockFromCount100ns(*frameCount, kSourceClockFrequency, clockMessage, clockMessage);
        // A frame must not predate the owner's epoch and must be strictly newer than the last one
        // delivered. A lastDelivered100ns of zero means nothing has been delivered yet.
        if (frame100ns < sourceEpoch100ns || (lastDelivered100ns != 0 && frame100ns <= lastDelivered100ns)) {
            fail("WGC selected source size or source clock changed.");
        }
        // The bound is UINT64_MAX / 100 rounded down, so the multiplication by 100 into
        // nanoseconds below cannot wrap.
        if (frame100ns - sourceEpoch100ns > 184'467'440'737'095'516ULL) {
            fail("WGC source timestamp exceeds its integer bound.");
        }
        {
            std::lock_guard lock(state);
            // The deadline becomes the earlier of 100 ms after arrival and 100 ms after the
            // frame's own stamp, so an already old frame has less time left.
            pendingDeadline100ns = std::min(frame100ns + window100ns, pendingDeadline100ns);
        }
        // The window and health checks run both before and after conversion, because conversion
        // time counts against both bounds.
        checkWindow(frame100ns);
        checkHealth();

        const ScreenPixelLayout& layout = screen.layout();
        const CaptureGpuColor::PackedImage image{
            screen.pixels(),  screen.strideBytes(), layout.redShift, layout.greenShift,
            layout.blueShift, layout.bits,          decode};
        // Example: a stamp 5,000,000 ticks after the epoch gives a sourceTimeNs of 500,000,000.
        CapturedProgramVideo record{(frame100ns - sourceEpoch100ns) * 100, width, height, color.convertFrame(image)};
        checkWindow(frame100ns);
        checkHealth();
        if (stopRequested) {
            return;  // not delivered: the capture is ending
        }
        // This is recorded before the consumer runs, so the next frame must be strictly newer even
        // if the consumer throws.
        lastDelivered100ns = frame100ns;
        consumer(std::move(record));
        // framePending stays set while the consumer runs, so a consumer that runs past the
        // deadline fails this check. Any throw leaves it set until stop() clears it.
        checkHealth();
        std::lock_guard lock(state);
        framePending = false;
    }

    void capture() {
        try {
            // This binding is the reference that every later observeHealth compares against.
            const SelectedProgramMonitor bound = selectProgramMonitor(selection, displays);
            const std::unique_ptr<ScreenSource> screen = displays.openScreen(
                {selection.displayLeft, selection.displayTop, selection.captureWidth, selection.captureHeight},
                "WGC capture is unavailable on this host.", clock);
            CaptureGpuColor color(selection.captureWidth, selection.captureHeight, width, height);
            const std::vector<float> decode = srgbDecodeTable(screen->layout().bits);
            warmUp(color, decode, screen->layout());
            // Observing health before setting started gives the staleness rule a fresh stamp
            // rather than zero the moment it starts to apply.
            observeHealth(bound);
            {
                std::lock_guard lock(state);
                started = true;
            }
            // The screen as it is at the start is the first frame; after it, only changes are read.
            bool damaged = true;
            std::int64_t nextReadNs = clock.steadyNs();
            std::int64_t nextHealthNs = clock.steadyNs() + healthIntervalNs;
            while (!stopRequested) {
                std::int64_t now = clock.steadyNs();
                // With damage pending, the thread wakes at the earlier of the next read and the
                // next health check; otherwise it wakes only for health, unless damage or the stop
                // event comes first. Clamping the timeout to 0..50 ms makes an overdue deadline
                // poll without blocking.
                const std::int64_t wakeNs = damaged ? std::min(nextReadNs, nextHealthNs) : nextHealthNs;
                const ScreenWake wake =
                    screen->waitForDamage(*stopEvent, std::clamp<std::int64_t>(wakeNs - now, 0, healthIntervalNs));
                if (wake == ScreenWake::Failed) {
                    fail("Owned WGC shutdown wait failed.");
                }
                if (wake == ScreenWake::Stop || stopRequested) {
                    break;
                }
                // Damage that arrives while the read interval is still running is kept until that
                // frame is read.
                damaged = damaged || wake == ScreenWake::Damage;
                now = clock.steadyNs();
                if (now >= nextHealthNs) {
                    observeHealth(bound);
                    nextHealthNs = now + healthIntervalNs;
                }
                if (damaged && now >= nextReadNs) {
                    damaged = false;
                    // Example: with a 16,666,667 ns refresh and a minFrameIntervalNs of
                    // 33,333,333, the next read is scheduled 33,333,333 ns later.
                    nextReadNs = now + std::max(screen->refreshIntervalNs(), minFrameIntervalNs);
                    processFrame(*screen, color, decode);
                }
            }
        } catch (...) {
            recordFailure(std::current_exception());
        }
        // This is set on every exit path, so isRunning turns false and checkHealth's staleness
        // rule stops applying.
        stopRequested = true;
    }
};

ProgramVideoCapture::ProgramVideoCapture(ProgramDisplaySelection selection, std::uint32_t width, std::uint32_t height,
                                         std::uint64_t sourceEpoch100ns, Consumer consumer,
                                         const DisplayServer& displays, const Clock& clock,
                                         std::int64_t minFrameIntervalNs)
    : impl_(std::make_shared<Impl>(displays, clock)) {
    if (!consumer) {
        fail("WGC capture requires a bounded frame consumer.");
    }
    if (!isExactCaptureShape(selection.captureWidth, selection.captureHeight, width, height)) {
        fail("WGC capture requires exact source and full-frame output geometry.");
    }
    impl_->stopEvent = std::make_unique<WakeEvent>("Cannot allocate owned WGC stop event.");
    impl_->selection = std::move(selection);
    impl_->width = width;
    impl_->height = height;
    impl_->sourceEpoch100ns = sourceEpoch100ns;
    impl_->minFrameIntervalNs = minFrameIntervalNs;
    impl_->consumer = std::move(consumer);
    // Validation and every field assignment come before the thread is created because the thread
    // reads those fields. The lambda holds its own shared_ptr to Impl.
    impl_->thread = std::thread([impl = impl_] {
        nameCurrentThread("xs-video");
        impl->capture();
    });
}

// Unlike stop, this never rethrows a recorded failure; the failure goes away with the object.
ProgramVideoCapture::~ProgramVideoCapture() {
    impl_->stopRequested = true;
    try {
        impl_->signalStop();
    } catch (...) {
        // The flag ends the loop within one wait.
    }
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

bool ProgramVideoCapture::isRunning() const {
    std::lock_guard lock(impl_->state);
    return impl_->started && !impl_->stopRequested && !impl_->failure.has();
}

void ProgramVideoCapture::checkHealth() const { impl_->checkHealth(); }

// This does not join; the owner calls stop later to collect the thread and its failure. signalStop
// can throw here.
void ProgramVideoCapture::requestStop() {
    impl_->stopRequested = true;
    impl_->signalStop();
}

// framePending is cleared after the join, so a checkHealth called after stop does not fail on a
// frame that a throw left unfinished.
void ProgramVideoCapture::stop() {
    impl_->stopRequested = true;
    impl_->signalStop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    {
        std::lock_guard lock(impl_->state);
        impl_->framePending = false;
    }
    impl_->failure.rethrowIfAny();
}

}  // namespace vexlor::xs
