// sync-source: the sending end of a flash-and-beep timing check. A window (or the whole screen of DISPLAY)
// flashes white every period with the flash number drawn in, and a short beep with a sharp onset plays on
// a named sink, placed by the playback stream's own device clock so that it leaves the device when the
// flash is on the screen (or --offset-ms later, to test a meter). A flash is on the screen when the X server
// has answered the drawing. One JSON line per flash gives both times on CLOCK_MONOTONIC and the residual
// of the alignment as the device clock saw it afterwards; a summary line ends the run.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "offset_statistics.h"
#include "platform/clock.h"
#include "platform/linux/x_owners.h"
#include "platform/realtime_priority.h"
#include "platform/sound_server.h"
#include "platform/wake_event.h"
#include "seven_segment.h"
#include "tool_command.h"

namespace vexlor::xs::tool {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kFramesPerSecond = 48'000;
// The first flash comes this long after the audio runs, so that the device clock has settled.
constexpr std::int64_t kFirstFlashDelayNs = 500'000'000;
// A flash is started early by the median of this many recent paint durations, to be on the screen on time.
constexpr std::size_t kPaintHistory = 9;
constexpr int kDarkLevel = 16;
// A playback stream whose device has taken nothing for this long ran dry.
constexpr std::int64_t kStalledClockNs = 100'000'000;
// The device clock of a stream is followed once it has played for this long.
constexpr std::int64_t kSettleNs = 300'000'000;
// The writer normally comes round every 10 ms; after this long the stream's 40 ms are nearly gone.
constexpr std::int64_t kWriterAwayLimitNs = 30'000'000;
// Less than this left to play after such a wait, and the stream has run dry or is about to.
constexpr std::uint32_t kNearlyDryFrames = 240;
// A new stream that has not begun to play within this long is given up.
constexpr std::int64_t kStartLimitNs = 2'000'000'000;
// The last stretch before a flash is waited out awake: a sleeping thread wakes a little late.
constexpr std::int64_t kSpinNs = 1'000'000;

std::atomic<bool> stopRequested{false};
void requestStop(int) { stopRequested = true; }

// An 8-bit level scaled to the channel of `mask`, whatever its depth.
unsigned long channel(int level, unsigned long mask) {
    const int shift = std::countr_zero(mask);
    const unsigned long maximum = mask >> shift;
    return ((static_cast<unsigned long>(level) * maximum + 127) / 255) << shift;
}

XRectangle xRectangle(int left, int top, int width, int height) {
    return {static_cast<short>(left), static_cast<short>(top), static_cast<unsigned short>(std::max(width, 0)),
            static_cast<unsigned short>(std::max(height, 0))};
}

// Where the test picture goes: "screen" (the root window) or a window "WxH" or "WxH+X+Y".
struct PaintArea {
    bool screen = false;
    int width = 640;
    int height = 360;
    int x = 0;
    int y = 0;
};

PaintArea parseArea(const std::string& text) {
    PaintArea area;
    if (text == "screen") {
        area.screen = true;
        return area;
    }
    char extra = 0;
    const int fields = std::sscanf(text.c_str(), "%dx%d+%d+%d%c", &area.width, &area.height, &area.x, &area.y, &extra);
    if ((fields != 2 && fields != 4) || area.width < 64 || area.height < 64 || area.width > 16'384 ||
        area.height > 16'384) {
        throw UsageError("option --area needs screen, WxH or WxH+X+Y (at least 64x64)");
    }
    return area;
}

// The flashing picture: a black box at the top left with the flash number in it, and everything else dark
// grey, or white while a flash is on. The number of the coming flash is drawn with the dark picture, so that
// the flash itself is one request: the least work for the server at the moment that is timed.
class FlashPainter {
public:
    FlashPainter(Display* display, const PaintArea& area, const std::string& title)
        : display_(display), screen_(DefaultScreen(display)) {
        const Window root = RootWindow(display, screen_);
        const Visual* visual = DefaultVisual(display, screen_);
        if (visual->red_mask == 0 || visual->green_mask == 0 || visual->blue_mask == 0) {
            throw std::runtime_error("the screen is not TrueColor");
        }
        const auto pixel = [&](int level) {
            return channel(level, visual->red_mask) | channel(level, visual->green_mask) |
                   channel(level, visual->blue_mask);
        };
        black_ = pixel(0);
        dark_ = pixel(kDarkLevel);
        white_ = pixel(255);
        if (area.screen) {
            drawable_ = root;
            width_ = DisplayWidth(display, screen_);
            height_ = DisplayHeight(display, screen_);
        } else {
            ownWindow_ = true;
            width_ = area.width;
            height_ = area.height;
            drawable_ = XCreateSimpleWindow(display, root, area.x, area.y, static_cast<unsigned>(width_),
                                            static_cast<unsigned>(height_), 0, black_, dark_);
            XStoreName(display, drawable_, title.c_str());
            const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
            const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
            XChangeProperty(display, drawable_, netName, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
            XSelectInput(display, drawable_, ExposureMask | StructureNotifyMask);
            XMapRaised(display, drawable_);
            // Drawing on a window that is not mapped yet is lost.
            XEvent event;
            do {
                XWindowEvent(display, drawable_, StructureNotifyMask, &event);
            } while (event.type != MapNotify);
        }
        gc_ = XCreateGC(display, drawable_, 0, nullptr);
        digitHeight_ = std::clamp(height_ / 8, 20, 120);
        digitWidth_ = digitHeight_ * 6 / 11;
        margin_ = digitHeight_ / 4;
        boxWidth_ = kDigits * (digitWidth_ + margin_) + margin_;
        boxHeight_ = digitHeight_ + 2 * margin_;
    }
    ~FlashPainter() {
        XFreeGC(display_, gc_);
        if (ownWindow_) {
            XDestroyWindow(display_, drawable_);
        }
    }
    FlashPainter(const FlashPainter&) = delete;
    FlashPainter& operator=(const FlashPainter&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // Paints the dark picture with the number of the coming flash and returns once the server has it.
    void paintDark(std::uint64_t number) {
        lit_ = false;
        number_ = number;
        XSetForeground(display_, gc_, black_);
        XFillRectangle(display_, drawable_, gc_, 0, 0, static_cast<unsigned>(boxWidth_),
                       static_cast<unsigned>(boxHeight_));
        std::vector<SegmentBar> bars;
        std::uint64_t rest = number;
        for (int place = kDigits - 1; place >= 0; --place) {
            addDigitBars(bars, static_cast<int>(rest % 10), margin_ + place * (digitWidth_ + margin_), margin_,
                         digitWidth_, digitHeight_, std::max(2, digitHeight_ / 9));
            rest /= 10;
        }
        std::vector<XRectangle> segments;
        for (const SegmentBar& bar : bars) {
            segments.push_back(xRectangle(bar.left, bar.top, bar.width, bar.height));
        }
        XSetForeground(display_, gc_, white_);
        XFillRectangles(display_, drawable_, gc_, segments.data(), static_cast<int>(segments.size()));
        fillMarker(dark_);
    }

    // Lights the flash and returns once the server has it.
    void paintLit() {
        lit_ = true;
        fillMarker(white_);
    }

    // Fills the marker dark again, the number unchanged.
    void paintUnlit() {
        lit_ = false;
        fillMarker(dark_);
    }

    // Repaints what an exposure wiped; other events are dropped.
    void handleEvents() {
        bool exposed = false;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            exposed = exposed || event.type == Expose;
        }
        if (exposed) {
            const bool lit = lit_;
            paintDark(number_);
            if (lit) {
                paintLit();
            }
        }
    }

private:
    void fillMarker(unsigned long pixel) {
        std::array<XRectangle, 2> marker{xRectangle(boxWidth_, 0, width_ - boxWidth_, boxHeight_),
                                         xRectangle(0, boxHeight_, width_, height_ - boxHeight_)};
        XSetForeground(display_, gc_, pixel);
        XFillRectangles(display_, drawable_, gc_, marker.data(), static_cast<int>(marker.size()));
        XSync(display_, False);
    }

    static constexpr int kDigits = 6;

    Display* display_;
    int screen_;
    Drawable drawable_ = 0;
    bool ownWindow_ = false;
    int width_ = 0;
    int height_ = 0;
    GC gc_ = nullptr;
    unsigned long black_ = 0;
    unsigned long dark_ = 0;
    unsigned long white_ = 0;
    int digitHeight_ = 0;
    int digitWidth_ = 0;
    int margin_ = 0;
    int boxWidth_ = 0;
    int boxHeight_ = 0;
    std::uint64_t number_ = 0;
    bool lit_ = false;
};

struct BeepShape {
    std::int64_t frames = 480;
    double frequencyHz = 1000;
    float level = 0.5f;
};

// One flash's beep: where it was written in the stream and, once the device has played it, when it left.
// A beep whose place had already been written when its time came, or that was still waiting in a stream
// that ran dry, is lost: a beep played anywhere but at its time would mislead the meter.
struct ScheduledBeep {
    std::uint64_t flash = 0;
    std::uint64_t firstFrame = 0;
    std::optional<std::int64_t> departureNs;
    bool lost = false;
};

// The beeps: a thread that keeps a playback stream fed with silence and writes each flash's beep at the
// stream position that the device clock says leaves the device at the flash's time plus the offset. A
// stream that runs dry stops its clock for good; it is replaced by a new one.
class BeepWriter {
public:
    BeepWriter(std::string sinkName, const BeepShape& shape, std::int64_t offsetNs)
        : sinkName_(std::move(sinkName)),
          shape_(shape),
          offsetNs_(offsetNs),
          renderEvent_("cannot make an event"),
          stop_("cannot make an event") {
        open();
        thread_ = std::thread([this] { run(); });
    }
    ~BeepWriter() {
        stop_.signal();
        if (thread_.joinable()) {
            thread_.join();
        }
        close();
    }
    BeepWriter(const BeepWriter&) = delete;
    BeepWriter& operator=(const BeepWriter&) = delete;

    // Waits until the device clock gives exact readings; false when it does not within the timeout.
    bool waitUntilClocked(std::int64_t timeoutNs) {
        const std::int64_t deadlineNs = steadyNowNs() + timeoutNs;
        while (steadyNowNs() < deadlineNs) {
            {
                std::lock_guard guard(mutex_);
                if (failure_ || clock_) {
                    return clock_.has_value();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // From now on flash k is due at firstFlashNs + k x periodNs.
    void plan(std::int64_t firstFlashNs, std::int64_t periodNs) {
        std::lock_guard guard(mutex_);
        firstFlashNs_ = firstFlashNs;
        periodNs_ = periodNs;
    }

    // The beep of flash k once it has played or was lost; empty until then.
    std::optional<ScheduledBeep> outcome(std::uint64_t flash) const {
        std::lock_guard guard(mutex_);
        for (const ScheduledBeep& beep : beeps_) {
            if (beep.flash == flash && (beep.departureNs || beep.lost)) {
                return beep;
            }
        }
        return std::nullopt;
    }

    std::uint64_t streamsReplaced() const {
        std::lock_guard guard(mutex_);
        return streamsReplaced_;
    }

    // The writer's failure, if it stopped.
    std::optional<std::string> failure() const {
        std::lock_guard guard(mutex_);
        return failure_;
    }

private:
    void open() {
        try {
            stream_ = sessionSoundServer().openPlaybackStream(sinkName_, systemClock());
            stream_->bindRenderEvent(renderEvent_);
            writtenFrames_ = 0;
            write(stream_->bufferFrames());
            stream_->start();
        } catch (const SoundCallError& error) {
            throw std::runtime_error("cannot play on sink " + sinkName_ + " (sound server error " +
                                     std::to_string(error.code()) + ")");
        }
        lastPositionFrames_ = 0;
        lastAdvanceNs_ = steadyNowNs();
        lastServiceNs_ = lastAdvanceNs_;
        firstMoveNs_.reset();
    }

    void close() {
        if (!stream_) {
            return;
        }
        try {
            stream_->stop();
        } catch (const std::exception&) {
            // The stream goes with its connection either way.
        }
        stream_.reset();
    }

    void run() {
        raiseCurrentThreadToAudioPriority();
        try {
            while (!stop_.isSignalled()) {
                renderEvent_.waitNs(10'000'000);
                renderEvent_.consume();
                const std::uint32_t padding = stream_->paddingFrames();
                const SoundPlaybackClock clock = stream_->clockPosition();
                const std::int64_t nowNs = steadyNowNs();
                // Only a clock seen moving, and moving for a while, is followed: a stream that has not begun
                // to play says where it stands, not when it will move on, and its first readings still
                // carry the latency the sink settles from. A reading dated late by a slow answer may stand
                // still while the device plays on, which the room it frees up shows.
                const bool moving = clock.exact && clock.positionFrames > lastPositionFrames_;
                const std::int64_t awayNs = nowNs - lastServiceNs_;
                lastServiceNs_ = nowNs;
                if (moving || padding < stream_->bufferFrames()) {
                    lastAdvanceNs_ = nowNs;
                }
                // A writer kept away for most of the buffer (a stalled machine) finds the stream run dry or
                // about to: what it wrote next would play late, so the stream is given up at once.
                if ((firstMoveNs_ && awayNs > kWriterAwayLimitNs && padding < kNearlyDryFrames) ||
                    nowNs - lastAdvanceNs_ > (firstMoveNs_ ? kStalledClockNs : kStartLimitNs)) {
                    replaceStream();
                    continue;
                }
                if (moving) {
                    lastPositionFrames_ = clock.positionFrames;
                    firstMoveNs_ = firstMoveNs_.value_or(nowNs);
                }
                {
                    std::lock_guard guard(mutex_);
                    if (moving && nowNs - *firstMoveNs_ >= kSettleNs) {
                        clock_ = clock;
                    }
                    dateDepartures();
                }
                write(stream_->bufferFrames() - std::min(padding, stream_->bufferFrames()));
            }
        } catch (const std::exception& error) {
            std::lock_guard guard(mutex_);
            failure_ = error.what();
        }
    }

    void replaceStream() {
        {
            std::lock_guard guard(mutex_);
            for (ScheduledBeep& beep : beeps_) {
                beep.lost = beep.lost || !beep.departureNs;
            }
            clock_.reset();
            ++streamsReplaced_;
        }
        std::fprintf(stderr,
                     "sync-source: the stream on %s ran dry or nearly (the writer was held up); starting a "
                     "new one\n",
                     sinkName_.c_str());
        close();
        open();
    }

    // Called with the lock held: a beep's departure is dated by the first exact reading past it.
    void dateDepartures() {
        if (!clock_) {
            return;
        }
        for (ScheduledBeep& beep : beeps_) {
            if (!beep.departureNs && !beep.lost && clock_->positionFrames > beep.firstFrame) {
                const auto framesBack = static_cast<std::int64_t>(clock_->positionFrames - beep.firstFrame);
                beep.departureNs = static_cast<std::int64_t>(clock_->observedSourceCount) -
                                   framesBack * kNsPerSecond / kFramesPerSecond;
            }
        }
        while (beeps_.size() > 64) {
            beeps_.pop_front();
        }
    }

    // The stream position that leaves the device at timeNs, by the latest exact reading.
    std::int64_t frameAt(std::int64_t timeNs) const {
        const auto sinceNs = static_cast<double>(timeNs - static_cast<std::int64_t>(clock_->observedSourceCount));
        return static_cast<std::int64_t>(clock_->positionFrames) +
               std::llround(sinceNs * static_cast<double>(kFramesPerSecond) / kNsPerSecond);
    }

    void write(std::uint32_t frameCount) {
        if (frameCount == 0) {
            return;
        }
        const std::uint64_t endFrame = writtenFrames_ + frameCount;
        {
            std::lock_guard guard(mutex_);
            while (clock_ && firstFlashNs_) {
                const std::int64_t frame =
                    frameAt(*firstFlashNs_ + static_cast<std::int64_t>(nextFlash_) * periodNs_ + offsetNs_);
                if (frame >= static_cast<std::int64_t>(endFrame)) {
                    break;
                }
                const bool lost = frame < static_cast<std::int64_t>(writtenFrames_);
                beeps_.push_back({nextFlash_, lost ? 0 : static_cast<std::uint64_t>(frame), std::nullopt, lost});
                ++nextFlash_;
            }
            sounding_.clear();
            for (const ScheduledBeep& beep : beeps_) {
                if (!beep.lost && !beep.departureNs) sounding_.push_back(beep);
            }
        }
        float* samples = stream_->getBuffer(frameCount);
        if (samples == nullptr) {
            return;
        }
        std::fill(samples, samples + std::size_t{frameCount} * 2, 0.0f);
        // A cosine starts at its full level: the onset is one sample sharp.
        const double radiansPerFrame = 2 * M_PI * shape_.frequencyHz / kFramesPerSecond;
        for (const ScheduledBeep& beep : sounding_) {
            const std::uint64_t from = std::max(beep.firstFrame, writtenFrames_);
            const std::uint64_t to = std::min(beep.firstFrame + static_cast<std::uint64_t>(shape_.frames), endFrame);
            for (std::uint64_t frame = from; frame < to; ++frame) {
                const auto value = static_cast<float>(
                    shape_.level * std::cos(radiansPerFrame * static_cast<double>(frame - beep.firstFrame)));
                samples[2 * (frame - writtenFrames_)] = value;
                samples[2 * (frame - writtenFrames_) + 1] = value;
            }
        }
        stream_->releaseBuffer(frameCount);
        writtenFrames_ = endFrame;
    }

    std::string sinkName_;
    BeepShape shape_;
    std::int64_t offsetNs_;
    WakeEvent renderEvent_;
    WakeEvent stop_;
    std::unique_ptr<SoundPlaybackStream> stream_;
    std::thread thread_;
    // The writer thread's own.
    std::uint64_t writtenFrames_ = 0;
    std::uint64_t lastPositionFrames_ = 0;
    std::int64_t lastAdvanceNs_ = 0;
    std::int64_t lastServiceNs_ = 0;
    std::optional<std::int64_t> firstMoveNs_;
    std::vector<ScheduledBeep> sounding_;

    mutable std::mutex mutex_;
    std::optional<SoundPlaybackClock> clock_;
    std::optional<std::int64_t> firstFlashNs_;
    std::int64_t periodNs_ = 0;
    std::uint64_t nextFlash_ = 0;
    std::deque<ScheduledBeep> beeps_;
    std::uint64_t streamsReplaced_ = 0;
    std::optional<std::string> failure_;
};

void sleepUntilOrStop(std::int64_t deadlineNs) {
    while (!stopRequested && steadyNowNs() < deadlineNs) {
        sleepUntilSteadyNs(std::min(deadlineNs, steadyNowNs() + 50'000'000));
    }
}

double msOf(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

int runSyncSource(const std::vector<std::string>& arguments) {
    const ToolOptions options(arguments, {"--sink", "--area", "--title", "--period-ms", "--flash-ms", "--offset-ms",
                                          "--beep-ms", "--frequency", "--level", "--flashes", "--seconds"});
    const std::string sinkName = options.required("--sink");
    const PaintArea area = parseArea(options.optional("--area").value_or("640x360"));
    const std::string title = options.optional("--title").value_or("orvane-xs sync-source");
    const std::int64_t periodMs = options.integer("--period-ms", 1000, 200, 10'000);
    const std::int64_t flashMs = options.integer("--flash-ms", 100, 20, periodMs / 2);
    const double offsetMs =
        options.number("--offset-ms", 0, -static_cast<double>(periodMs) / 4, static_cast<double>(periodMs) / 4);
    BeepShape shape;
    shape.frames = options.integer("--beep-ms", 10, 1, flashMs) * kFramesPerSecond / 1000;
    shape.frequencyHz = options.number("--frequency", 1000, 50, 10'000);
    shape.level = static_cast<float>(options.number("--level", 0.5, 0.01, 1));
    const std::int64_t seconds = options.integer("--seconds", 0, 0, 30 * 86'400);
    const auto flashLimit =
        static_cast<std::uint64_t>(options.integer("--flashes", seconds * 1000 / periodMs, 0, 1'000'000'000));

    const XDisplayPtr display(XOpenDisplay(nullptr));
    if (!display) {
        throw std::runtime_error("cannot open the X display named by DISPLAY");
    }
    FlashPainter painter(display.get(), area, title);
    painter.paintDark(0);

    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    const auto offsetNs = static_cast<std::int64_t>(std::llround(offsetMs * 1e6));
    const std::int64_t periodNs = periodMs * 1'000'000;
    BeepWriter beeps(sinkName, shape, offsetNs);
    if (!beeps.waitUntilClocked(5 * kNsPerSecond)) {
        throw std::runtime_error("sink " + sinkName + " gives no device clock" +
                                 (beeps.failure() ? ": " + *beeps.failure() : std::string()));
    }
    const std::string where = area.screen ? "the screen" : "window \"" + title + "\"";
    std::fprintf(stderr,
                 "sync-source: flashing %s (%dx%d) every %lld ms for %lld ms; %.1f ms of %.0f Hz on %s, %.3f ms after "
                 "each flash\n",
                 where.c_str(), painter.width(), painter.height(), static_cast<long long>(periodMs),
                 static_cast<long long>(flashMs), static_cast<double>(shape.frames) * 1000.0 / kFramesPerSecond,
                 shape.frequencyHz, sinkName.c_str(), offsetMs);

    // Filling the marker dark a few times gives the first estimate of how long lighting it takes: the same
    // request in another colour, which no meter takes for a flash.
    std::deque<std::int64_t> paintNs;
    for (int warmup = 0; warmup < 3; ++warmup) {
        const std::int64_t beforeNs = steadyNowNs();
        painter.paintUnlit();
        paintNs.push_back(steadyNowNs() - beforeNs);
    }
    const std::int64_t firstFlashNs = steadyNowNs() + kFirstFlashDelayNs + std::max<std::int64_t>(0, -offsetNs);
    beeps.plan(firstFlashNs, periodNs);

    struct Flash {
        std::uint64_t number = 0;
        std::int64_t flashNs = 0;
        std::int64_t paintNs = 0;
    };
    std::deque<Flash> unreported;
    std::vector<double> residualsMs;
    std::vector<double> paintsMs;
    std::uint64_t lostBeeps = 0;
    const auto report = [&](bool waitForBeeps) {
        while (!unreported.empty()) {
            const Flash& flash = unreported.front();
            std::optional<ScheduledBeep> beep = beeps.outcome(flash.number);
            const std::int64_t giveUpNs = steadyNowNs() + periodNs / 2 + 500'000'000;
            while (!beep && waitForBeeps && !beeps.failure() && steadyNowNs() < giveUpNs) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                beep = beeps.outcome(flash.number);
            }
            if (!beep && !waitForBeeps) {
                return;
            }
            paintsMs.push_back(msOf(flash.paintNs));
            if (!beep || beep->lost) {
                ++lostBeeps;
                std::printf("{\"flash\":%llu,\"flashNs\":%lld,\"beepLost\":true,\"paintMs\":%.3f}\n",
                            static_cast<unsigned long long>(flash.number), static_cast<long long>(flash.flashNs),
                            msOf(flash.paintNs));
            } else {
                const double measuredMs = msOf(*beep->departureNs - flash.flashNs);
                residualsMs.push_back(measuredMs - offsetMs);
                std::printf(
                    "{\"flash\":%llu,\"flashNs\":%lld,\"beepNs\":%lld,\"offsetMs\":%.3f,\"residualMs\":%.3f,"
                    "\"paintMs\":%.3f}\n",
                    static_cast<unsigned long long>(flash.number), static_cast<long long>(flash.flashNs),
                    static_cast<long long>(*beep->departureNs), measuredMs, measuredMs - offsetMs, msOf(flash.paintNs));
            }
            std::fflush(stdout);
            unreported.pop_front();
        }
    };

    raiseCurrentThreadToAudioPriority();
    std::uint64_t flashes = 0;
    std::uint64_t skippedFlashes = 0;
    while (!stopRequested && (flashLimit == 0 || flashes < flashLimit) && !beeps.failure()) {
        const std::int64_t dueNs = firstFlashNs + static_cast<std::int64_t>(flashes) * periodNs;
        if (steadyNowNs() > dueNs + flashMs * 1'000'000) {
            // The machine stalled past this flash's time: it is not shown at all rather than late. Its
            // beep, if it plays, is one without a flash.
            std::printf("{\"flash\":%llu,\"skipped\":true}\n", static_cast<unsigned long long>(flashes));
            std::fflush(stdout);
            ++flashes;
            ++skippedFlashes;
            continue;
        }
        std::vector<std::int64_t> recent(paintNs.begin(), paintNs.end());
        std::nth_element(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(recent.size() / 2), recent.end());
        const std::int64_t startNs = dueNs - recent[recent.size() / 2];
        sleepUntilOrStop(startNs - kSpinNs);
        painter.handleEvents();
        while (!stopRequested && steadyNowNs() < startNs) {
        }
        if (stopRequested) {
            break;
        }
        const std::int64_t beforeNs = steadyNowNs();
        painter.paintLit();
        const std::int64_t flashNs = steadyNowNs();
        paintNs.push_back(flashNs - beforeNs);
        if (paintNs.size() > kPaintHistory) {
            paintNs.pop_front();
        }
        unreported.push_back({flashes, flashNs, flashNs - beforeNs});
        ++flashes;
        sleepUntilOrStop(dueNs + flashMs * 1'000'000);
        painter.paintDark(flashes);
        report(false);
    }
    report(true);
    if (const std::optional<std::string> failure = beeps.failure()) {
        throw std::runtime_error("the beeps stopped: " + *failure);
    }
    const OffsetStatistics residual = summarizeOffsets(residualsMs);
    const OffsetStatistics paint = summarizeOffsets(paintsMs);
    std::printf(
        "{\"flashes\":%llu,\"skippedFlashes\":%llu,\"beeps\":%zu,\"lostBeeps\":%llu,\"streamsReplaced\":%llu,"
        "\"intendedOffsetMs\":%.3f,"
        "\"residualMedianMs\":%.3f,\"residualP1Ms\":%.3f,\"residualP99Ms\":%.3f,\"residualMaxAbsMs\":%.3f,"
        "\"paintMedianMs\":%.3f}\n",
        static_cast<unsigned long long>(flashes), static_cast<unsigned long long>(skippedFlashes), residual.count,
        static_cast<unsigned long long>(lostBeeps), static_cast<unsigned long long>(beeps.streamsReplaced()), offsetMs,
        residual.median, residual.p1, residual.p99, residual.maxAbs, paint.median);
    std::fflush(stdout);
    return 0;
}

const ToolCommandRegistration registration(
    {"sync-source",
     "--sink NAME [--area screen|WxH[+X+Y]] [--title T] [--period-ms 1000] [--flash-ms 100] [--offset-ms 0] "
     "[--beep-ms 10] [--frequency 1000] [--level 0.5] [--flashes N | --seconds S]   (flashes on DISPLAY, beeps on "
     "the sink)",
     runSyncSource});

}  // namespace
}  // namespace vexlor::xs::tool
