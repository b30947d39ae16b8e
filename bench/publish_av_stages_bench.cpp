// Where the CPU of publish-av goes per 1920x1080 frame: each stage of the publisher's path timed on its own,
// in the order a frame meets them. The screen is a private 10-bit Xvfb whose picture changes before every
// read; the frames read feed the conversion, whose planes feed the encoder, whose access units are
// packetised and written to an orvane-xs-tool av-listen that drains (and checks) them in its own process.
// CPU is the process's clock (the stages with worker threads: conversion, encoder, SRT's sender) and the
// calling thread's; the X server's share of a screen read is its own process clock. Painting the screen,
// preparing inputs and receiving are never counted.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_color_conversion.h"
#include "jpegxs/jpegxs_encoder.h"
#include "platform/clock.h"
#include "platform/display_server.h"
#include "platform/thread_budget.h"
#include "platform/wake_event.h"
#include "support/loopback_port.h"
#include "transport/avio_stream.h"
#include "wire/av_packet.h"
#include "xvfb_server.h"

extern char** environ;

namespace vexlor::xs {
namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kFrames = 90;       // measured frames of each stage
constexpr int kWarmupFrames = 3;  // run first, not measured: page faults, caches
constexpr int kPictures = 4;      // distinct pictures in turn
constexpr std::uint64_t kBitsPerPixel = 3;
constexpr std::uint64_t kFrameNs30 = 1'000'000'000 / 30;
// Live SRT drops what is late unless told otherwise, and drops what is unsent at close unless it lingers.
constexpr const char* kSrtOptions = "tlpktdrop=0&latency=500000&rcvbuf=100000000&sndbuf=100000000";

// Where measured results go, so that the work is not optimised away.
volatile std::size_t keptBytes = 0;

std::int64_t clockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// One reading of every clock a stage is measured on; the difference of two is the stage's cost.
struct Readings {
    std::int64_t wallNs = 0;
    std::int64_t threadNs = 0;
    std::int64_t processNs = 0;
    std::int64_t serverNs = 0;
    // Minor page faults of the process: first touches of fresh memory, each of which costs this virtual
    // machine about 15 us.
    std::int64_t pageFaults = 0;

    Readings operator-(const Readings& earlier) const {
        return {wallNs - earlier.wallNs, threadNs - earlier.threadNs, processNs - earlier.processNs,
                serverNs - earlier.serverNs, pageFaults - earlier.pageFaults};
    }
};

class StageClocks {
public:
    explicit StageClocks(std::optional<clockid_t> serverClock) : serverClock_(serverClock) {}

    Readings read() const {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return {clockNs(CLOCK_MONOTONIC), clockNs(CLOCK_THREAD_CPUTIME_ID), clockNs(CLOCK_PROCESS_CPUTIME_ID),
                serverClock_ ? clockNs(*serverClock_) : 0, usage.ru_minflt};
    }

private:
    std::optional<clockid_t> serverClock_;
};

// The figures of one stage, one entry per measured frame.
struct Stage {
    std::string name;
    unsigned threads = 1;
    std::vector<Readings> frames;
    // Set for stages whose threads go on working after the call returns (SRT's sender): the process CPU of
    // the whole paced run, shared out over its frames.
    std::optional<std::int64_t> runProcessNs;

    double mean(std::int64_t Readings::*member) const {
        double sum = 0.0;
        for (const Readings& frame : frames) sum += static_cast<double>(frame.*member);
        return frames.empty() ? 0.0 : sum / static_cast<double>(frames.size());
    }
    double meanMs(std::int64_t Readings::*clock) const { return mean(clock) / 1e6; }
    double cpuMs() const {
        return runProcessNs ? static_cast<double>(*runProcessNs) / static_cast<double>(frames.size()) / 1e6
                            : meanMs(&Readings::processNs);
    }
    double wallP95Ms() const {
        std::vector<std::int64_t> walls;
        for (const Readings& frame : frames) walls.push_back(frame.wallNs);
        std::sort(walls.begin(), walls.end());
        return walls.empty() ? 0.0 : static_cast<double>(walls[(walls.size() * 95 + 99) / 100 - 1]) / 1e6;
    }
};

template <typename Work>
void timeFrame(Stage& stage, const StageClocks& clocks, bool measured, Work&& work) {
    const Readings before = clocks.read();
    work();
    if (measured) stage.frames.push_back(clocks.read() - before);
}

// Takes every worker the process's thread budget has left, so that a component created meanwhile runs on
// its caller alone.
class BudgetHold {
public:
    BudgetHold() : workers_(processThreadBudget().acquireWorkers(processThreadBudget().availableWorkers() + 1)) {}
    ~BudgetHold() { processThreadBudget().releaseWorkers(workers_); }
    BudgetHold(const BudgetHold&) = delete;
    BudgetHold& operator=(const BudgetHold&) = delete;

private:
    unsigned workers_;
};

// The threads a colour conversion created now gets (it asks for one per hardware thread, up to 8).
unsigned conversionThreads() {
    const unsigned wanted = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    return 1 + std::min(wanted - 1, processThreadBudget().availableWorkers());
}

// An 8-bit sRGB desktop: a gradient, a window of text-like detail that scrolls, and a bar that sweeps
// across; `picture` moves both.
struct Rgb8 {
    int red, green, blue;
};
Rgb8 desktopTexel(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height, int picture) {
    const auto shift = static_cast<std::uint32_t>(picture) * 5;
    if (x >= (static_cast<std::uint32_t>(picture) * width / 5) % width &&
        x < (static_cast<std::uint32_t>(picture) * width / 5) % width + width / 24) {
        return {230, 140, 20};
    }
    const bool window = x > width / 8 && x < width * 5 / 8 && y > height / 6 && y < height * 4 / 6;
    if (window) {
        const bool glyph = ((x / 3 + (y + shift) / 5) % 7 == 0) || ((x + y + shift) % 23 < 2);
        return glyph ? Rgb8{20, 20, 30} : Rgb8{245, 245, 240};
    }
    return {static_cast<int>(40 + 150 * x / width), static_cast<int>(60 + 120 * y / height), 140};
}

// Pictures put on the X screen in turn, in the screen's own pixel format.
class ScreenPictures {
public:
    explicit ScreenPictures(const std::string& displayName) : display_(XOpenDisplay(displayName.c_str())) {
        if (display_ == nullptr) throw std::runtime_error("cannot open " + displayName);
        const int screen = DefaultScreen(display_);
        root_ = RootWindow(display_, screen);
        gc_ = XCreateGC(display_, root_, 0, nullptr);
        Visual* visual = DefaultVisual(display_, screen);
        for (int picture = 0; picture < kPictures; ++picture) {
            auto* data = static_cast<char*>(std::malloc(std::size_t{kWidth} * kHeight * 4));
            XImage* image = XCreateImage(display_, visual, static_cast<unsigned>(DefaultDepth(display_, screen)),
                                         ZPixmap, 0, data, kWidth, kHeight, 32, 0);
            if (image == nullptr || image->bits_per_pixel != 32) {
                throw std::runtime_error("the screen does not hold 32-bit pixels");
            }
            for (std::uint32_t y = 0; y < kHeight; ++y) {
                auto* row = reinterpret_cast<std::uint32_t*>(data + std::size_t{y} * image->bytes_per_line);
                for (std::uint32_t x = 0; x < kWidth; ++x) {
                    const Rgb8 texel = desktopTexel(x, y, kWidth, kHeight, picture);
                    row[x] = static_cast<std::uint32_t>(channel(texel.red, visual->red_mask) |
                                                        channel(texel.green, visual->green_mask) |
                                                        channel(texel.blue, visual->blue_mask));
                }
            }
            images_.push_back(image);
        }
    }
    ~ScreenPictures() {
        for (XImage* image : images_) XDestroyImage(image);
        XFreeGC(display_, gc_);
        XCloseDisplay(display_);
    }
    ScreenPictures(const ScreenPictures&) = delete;
    ScreenPictures& operator=(const ScreenPictures&) = delete;

    // Puts picture `frame` mod kPictures on the whole screen; back once the server has drawn it.
    void show(int frame) {
        XPutImage(display_, root_, gc_, images_[static_cast<std::size_t>(frame % kPictures)], 0, 0, 0, 0, kWidth,
                  kHeight);
        XSync(display_, False);
    }

private:
    static unsigned long channel(int level, unsigned long mask) {
        const int shift = std::countr_zero(mask);
        return ((static_cast<unsigned long>(level) * (mask >> shift) + 127) / 255) << shift;
    }

    Display* display_;
    Window root_ = 0;
    GC gc_ = nullptr;
    std::vector<XImage*> images_;
};

// A captured desktop as the screen of another size would hold it: 8-bit channels in 32-bit pixels.
std::vector<std::uint8_t> packedDesktop(std::uint32_t width, std::uint32_t height, int picture) {
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const Rgb8 texel = desktopTexel(x, y, width, height, picture);
            const auto value = static_cast<std::uint32_t>(texel.red << 16 | texel.green << 8 | texel.blue);
            std::memcpy(pixels.data() + (std::size_t{y} * width + x) * 4, &value, 4);
        }
    }
    return pixels;
}

AvPacket videoPacket(std::uint64_t frame, const std::vector<std::uint8_t>& accessUnit, std::uint32_t fps) {
    AvPacket packet;
    packet.mediaKind = avMediaVideo;
    packet.sequence = frame + 1;
    packet.sourceGeneration.fill(0x42);
    packet.profileId = "bench";
    const std::uint64_t intervalNs = 1'000'000'000 / fps;
    packet.captureTimeNs = 1'000'000 + frame * intervalNs;
    packet.presentationTimeNs = packet.captureTimeNs + intervalNs;
    packet.durationNs = intervalNs;
    packet.width = kWidth;
    packet.height = kHeight;
    packet.fpsNumerator = fps;
    packet.fpsDenominator = 1;
    packet.payload = accessUnit;  // publish-av sends a copy of its last access unit
    return packet;
}

// orvane-xs-tool av-listen in a process of its own, draining (and checking) what the stage sends.
class Drain {
public:
    explicit Drain(const std::string& url, bool udp, int port) {
        char path[] = "/tmp/xs-bench-drain-XXXXXX";
        const int file = mkstemp(path);
        if (file < 0) throw std::runtime_error("no temporary file for av-listen's verdict");
        output_ = path;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, file, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const std::string tool = XS_TOOL_BINARY;
        std::vector<std::string> arguments{tool, "av-listen", "--url", url};
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(file);
        if (spawned != 0 || !test::waitForLoopbackListener(udp, port, std::chrono::seconds(5))) {
            throw std::runtime_error("av-listen did not start on " + url);
        }
    }
    ~Drain() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::remove(output_.c_str());
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

    // av-listen's verdict once the sender has closed.
    std::string finish() {
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        std::ifstream file(output_);
        std::string line;
        std::getline(file, line);
        return line;
    }

private:
    std::string output_;
    pid_t pid_ = -1;
};

// Writes one packet per frame interval at 30 fps, timing each write and flush; the process CPU is taken
// over the whole run, so that a sender thread's work after the call returns is counted too.
Stage sendStage(const std::string& name, bool srt, const std::vector<std::vector<std::uint8_t>>& accessUnits,
                const StageClocks& clocks) {
    const int port = test::unusedLoopbackPort(srt ? SOCK_DGRAM : SOCK_STREAM);
    const std::string address = std::string(srt ? "srt" : "tcp") + "://127.0.0.1:" + std::to_string(port);
    Drain drain(address + (srt ? std::string("?mode=listener&") + kSrtOptions : "?listen=1"), srt, port);
    Stage stage{name, 1, {}, std::nullopt};
    {
        const std::unique_ptr<ByteStreamWriter> writer =
            openAvioWriter(address + (srt ? std::string("?linger=2&") + kSrtOptions : ""));
        const std::int64_t startNs = steadyNowNs();
        const Readings runStart = clocks.read();
        for (int frame = 0; frame < kWarmupFrames + kFrames; ++frame) {
            const std::vector<std::uint8_t> bytes =
                encodeAvPacket(videoPacket(static_cast<std::uint64_t>(frame), accessUnits[frame % kPictures], 30));
            sleepUntilSteadyNs(startNs + frame * static_cast<std::int64_t>(kFrameNs30));
            timeFrame(stage, clocks, frame >= kWarmupFrames, [&] {
                writer->write(std::as_bytes(std::span(bytes)));
                writer->flush();
            });
        }
        // One more interval for the sender's threads to finish the last packet.
        sleepUntilSteadyNs(startNs + (kWarmupFrames + kFrames + 1) * static_cast<std::int64_t>(kFrameNs30));
        stage.runProcessNs = (clocks.read() - runStart).processNs * kFrames / (kWarmupFrames + kFrames);
    }
    const std::string verdict = drain.finish();
    if (verdict.find("\"ok\":true") == std::string::npos) {
        throw std::runtime_error(name + ": the receiving end saw " + verdict);
    }
    return stage;
}

void printRow(const Stage& stage) {
    std::printf("%-52s %7u %8.2f %10.2f %9.2f %9.2f %8.0f\n", stage.name.c_str(), stage.threads, stage.cpuMs(),
                stage.meanMs(&Readings::threadNs), stage.meanMs(&Readings::wallNs), stage.wallP95Ms(),
                stage.mean(&Readings::pageFaults));
}

int run() {
    const auto server = test::XvfbServer::start(30, kWidth, kHeight);
    if (!server) {
        std::fprintf(stderr, "bench_publish_av_stages: Xvfb could not be started\n");
        return 1;
    }
    setenv("DISPLAY", server->display().c_str(), 1);
    clockid_t serverClock{};
    if (clock_getcpuclockid(server->pid(), &serverClock) != 0) {
        std::fprintf(stderr, "bench_publish_av_stages: cannot read the X server's CPU clock\n");
        return 1;
    }
    const StageClocks clocks(serverClock);
    ScreenPictures pictures(server->display());
    const std::unique_ptr<ScreenSource> screen =
        sessionDisplayServer().openScreen({0, 0, kWidth, kHeight}, "the screen cannot be captured", systemClock());
    const WakeEvent stop("no wake event");
    const std::vector<float> decode = srgbDecodeTable(screen->layout().bits);

    // Start-up, first in this process as in a new worker: a new encoder and a new converter on their first
    // frames, while the memory they write is still fresh (publish-av's 100 ms bounds hold from the start).
    Stage warmUp{"start: new conversion, its first frame (black)", 1, {}, std::nullopt};
    Stage firstConversion{"start: new conversion, its next frame (screen)", 1, {}, std::nullopt};
    Stage firstEncode{"start: new encoder 1080p30, its first frame", 1, {}, std::nullopt};
    {
        pictures.show(0);
        for (int attempt = 0; attempt < 20 && screen->waitForDamage(stop, 100'000'000) != ScreenWake::Damage;) {
            ++attempt;
        }
        if (!screen->grab()) throw std::runtime_error("the screen could not be read");
        const std::unique_ptr<JpegXsEncoder> encoder =
            JpegXsEncoder::create(kWidth, kHeight, 30, 1, kWidth * kHeight * kBitsPerPixel * 30);
        firstEncode.threads = encoder->threadCount();
        CaptureGpuColor color(kWidth, kHeight, kWidth, kHeight);
        const ScreenPixelLayout& layout = screen->layout();
        const std::vector<std::uint8_t> black(std::size_t{kWidth} * kHeight * 4);
        LargeBuffer<std::uint8_t> firstPlanes;
        for (Stage* stage : {&warmUp, &firstConversion}) {
            const bool screenImage = stage == &firstConversion;
            const CaptureGpuColor::PackedImage image{screenImage ? screen->pixels() : black.data(),
                                                     screenImage ? screen->strideBytes() : std::size_t{kWidth} * 4,
                                                     layout.redShift,
                                                     layout.greenShift,
                                                     layout.blueShift,
                                                     layout.bits,
                                                     decode};
            timeFrame(*stage, clocks, true, [&] { firstPlanes = color.convertFrame(image); });
        }
        timeFrame(firstEncode, clocks, true, [&] { keptBytes = encoder->encode(firstPlanes, 0).size(); });
    }

    // The publisher's own order: its encoder is created first and takes the spare cores, its capture's
    // conversion gets what is left.
    const std::uint64_t bitRate30 = kWidth * kHeight * kBitsPerPixel * 30;
    const std::uint64_t bitRate60 = kWidth * kHeight * kBitsPerPixel * 60;
    std::unique_ptr<JpegXsEncoder> encoder30 = JpegXsEncoder::create(kWidth, kHeight, 30, 1, bitRate30);
    const unsigned publisherConversionThreads = conversionThreads();
    std::optional<CaptureGpuColor> conversion(std::in_place, kWidth, kHeight, kWidth, kHeight);

    Stage grab{"screen read: XShmGetImage, this process", 1, {}, std::nullopt};
    Stage grabServer{"screen read: the X server's side of it", 1, {}, std::nullopt};
    Stage convert{"conversion 1080p -> 1080p (as publish-av here)", publisherConversionThreads, {}, std::nullopt};
    Stage encode30{"encode 1080p30, 3 bpp, in the pipeline", encoder30->threadCount(), {}, std::nullopt};
    Stage packetise{"packetise: copy + encodeAvPacket", 1, {}, std::nullopt};

    std::vector<std::vector<std::uint8_t>> grabbed;  // kPictures screen images, for the other conversions
    std::vector<LargeBuffer<std::uint8_t>> planes;   // kPictures converted pictures, for the other encoders
    std::vector<std::vector<std::uint8_t>> accessUnits;
    LargeBuffer<std::uint8_t> picturePlanes;
    std::vector<std::uint8_t> accessUnit;
    for (int frame = 0; frame < kWarmupFrames + kFrames; ++frame) {
        const bool measured = frame >= kWarmupFrames;
        pictures.show(frame);
        ScreenWake wake = ScreenWake::Quiet;
        for (int attempt = 0; attempt < 20 && wake != ScreenWake::Damage; ++attempt) {
            wake = screen->waitForDamage(stop, 100'000'000);
        }
        if (wake != ScreenWake::Damage) throw std::runtime_error("the screen reported no change");
        bool read = false;
        timeFrame(grab, clocks, measured, [&] { read = screen->grab(); });
        if (!read) throw std::runtime_error("the screen could not be read");
        if (measured) grabServer.frames.push_back({0, 0, 0, grab.frames.back().serverNs});
        const ScreenPixelLayout& layout = screen->layout();
        const CaptureGpuColor::PackedImage image{
            screen->pixels(), screen->strideBytes(), layout.redShift, layout.greenShift,
            layout.blueShift, layout.bits,           decode};
        timeFrame(convert, clocks, measured, [&] { picturePlanes = conversion->convertFrame(image); });
        timeFrame(encode30, clocks, measured, [&] {
            accessUnit = encoder30->encode(picturePlanes, static_cast<std::uint64_t>(frame) * kFrameNs30);
        });
        std::vector<std::uint8_t> packetBytes;
        timeFrame(packetise, clocks, measured, [&] {
            packetBytes = encodeAvPacket(videoPacket(static_cast<std::uint64_t>(frame), accessUnit, 30));
        });
        if (grabbed.size() < kPictures) {
            const std::uint8_t* pixels = screen->pixels();
            std::vector<std::uint8_t> copy;
            for (std::uint32_t y = 0; y < kHeight; ++y) {
                copy.insert(copy.end(), pixels + y * screen->strideBytes(),
                            pixels + y * screen->strideBytes() + kWidth * 4);
            }
            grabbed.push_back(std::move(copy));
            planes.push_back(picturePlanes);
            accessUnits.push_back(accessUnit);
        }
    }
    conversion.reset();
    encoder30.reset();

    // The conversions on their own: with every core the budget gives, and on the caller alone.
    std::vector<Stage> conversions;
    const std::vector<std::vector<std::uint8_t>> packed4k{packedDesktop(3840, 2160, 0), packedDesktop(3840, 2160, 1)};
    const std::vector<float> decode8 = srgbDecodeTable(8);
    for (const bool single : {false, true}) {
        for (const std::uint32_t sourceWidth : {kWidth, 3840u}) {
            std::optional<BudgetHold> hold;
            if (single) hold.emplace();
            const unsigned threads = conversionThreads();
            CaptureGpuColor color(sourceWidth, sourceWidth * 9 / 16, kWidth, kHeight);
            Stage stage{std::string(sourceWidth == kWidth ? "conversion 1080p -> 1080p" : "conversion 2160p -> 1080p") +
                            (single ? ", 1 thread" : ", all threads"),
                        threads,
                        {},
                        std::nullopt};
            for (int frame = 0; frame < kWarmupFrames + kFrames; ++frame) {
                const bool native = sourceWidth == kWidth;
                const std::uint8_t* pixels =
                    native ? grabbed[frame % kPictures].data() : packed4k[frame % packed4k.size()].data();
                const CaptureGpuColor::PackedImage image{pixels,
                                                         std::size_t{sourceWidth} * 4,
                                                         native ? screen->layout().redShift : 16,
                                                         native ? screen->layout().greenShift : 8,
                                                         native ? screen->layout().blueShift : 0,
                                                         native ? screen->layout().bits : 8,
                                                         native ? decode : decode8};
                timeFrame(stage, clocks, frame >= kWarmupFrames, [&] { keptBytes = color.convertFrame(image).size(); });
            }
            conversions.push_back(std::move(stage));
        }
    }

    // The encoder at both cadences' bit rates, with its default threads and on its caller alone.
    std::vector<Stage> encoders;
    for (const bool single : {false, true}) {
        for (const std::uint32_t fps : {30u, 60u}) {
            std::optional<BudgetHold> hold;
            if (single) hold.emplace();
            const std::unique_ptr<JpegXsEncoder> encoder =
                JpegXsEncoder::create(kWidth, kHeight, fps, 1, fps == 30 ? bitRate30 : bitRate60);
            Stage stage{"encode 1080p" + std::to_string(fps) + ", 3 bpp (" +
                            std::to_string(encoder->accessUnitBytes()) + " B" + (single ? ", 1 thread)" : ")"),
                        encoder->threadCount(),
                        {},
                        std::nullopt};
            for (int frame = 0; frame < kWarmupFrames + kFrames; ++frame) {
                timeFrame(stage, clocks, frame >= kWarmupFrames, [&] {
                    keptBytes =
                        encoder->encode(planes[frame % kPictures], static_cast<std::uint64_t>(frame) * 1'000'000)
                            .size();
                });
            }
            encoders.push_back(std::move(stage));
        }
    }

    const Stage sendTcp = sendStage("send: TCP, write + flush (paced 30 fps)", false, accessUnits, clocks);
    const Stage sendSrt = sendStage("send: SRT, write + flush (paced 30 fps)", true, accessUnits, clocks);

    std::printf(
        "\npublish-av stages per 1920x1080 frame, mean of %d frames; CPU: the whole process (the X server's\n"
        "own for its row), thread CPU: the calling thread, faults: minor page faults of the process (about 15 us\n"
        "each on this virtual machine); %u hardware threads\n",
        kFrames, std::thread::hardware_concurrency());
    std::printf("%-52s %7s %8s %10s %9s %9s %8s\n", "stage", "threads", "CPU ms", "thread ms", "wall ms", "wall p95",
                "faults");
    std::printf("%-52s %7s %8.2f %10s %9s %9s %8s\n", grabServer.name.c_str(), "",
                grabServer.meanMs(&Readings::serverNs), "", "", "", "");
    for (const Stage* stage : {&grab, &convert}) printRow(*stage);
    for (const Stage& stage : conversions) printRow(stage);
    printRow(encode30);
    for (const Stage& stage : encoders) printRow(stage);
    for (const Stage* stage : std::initializer_list<const Stage*>{&packetise, &sendTcp, &sendSrt}) printRow(*stage);
    std::printf("the first frames of the process, while the memory they write is fresh to it:\n");
    for (const Stage* stage : {&warmUp, &firstConversion, &firstEncode}) printRow(*stage);

    // The publisher's path as it runs here: the video thread reads and converts while the main thread
    // encodes, packetises and sends the frame before.
    const double serverMs = grabServer.meanMs(&Readings::serverNs);
    const double videoCpuMs = grab.cpuMs() + convert.cpuMs();
    const double videoWallMs = grab.meanMs(&Readings::wallNs) + convert.meanMs(&Readings::wallNs);
    std::printf(
        "\npublish-av's path at 1080p, 3 bpp, sent over SRT (conversion on %u thread%s, encoder on its "
        "default threads):\n",
        publisherConversionThreads, publisherConversionThreads == 1 ? "" : "s");
    std::printf("%-10s %9s %9s %9s %9s %11s %9s %11s %9s\n", "cadence", "video CPU", "X server", "main CPU", "sum CPU",
                "CPU budget", "headroom", "main wall", "headroom");
    for (const std::uint32_t fps : {30u, 60u}) {
        const Stage& encoder = encoders[fps == 30 ? 0 : 1];
        const double mainCpuMs = encoder.cpuMs() + packetise.cpuMs() + sendSrt.cpuMs();
        const double mainWallMs =
            encoder.meanMs(&Readings::wallNs) + packetise.meanMs(&Readings::wallNs) + sendSrt.meanMs(&Readings::wallNs);
        const double intervalMs = 1000.0 / fps;
        const double cpuBudgetMs = intervalMs * std::thread::hardware_concurrency();
        const double sumMs = videoCpuMs + serverMs + mainCpuMs;
        std::printf("%-10s %9.2f %9.2f %9.2f %9.2f %11.2f %8.0f%% %11.2f %8.0f%%\n",
                    (std::to_string(fps) + " fps").c_str(), videoCpuMs, serverMs, mainCpuMs, sumMs, cpuBudgetMs,
                    100.0 * (cpuBudgetMs - sumMs) / cpuBudgetMs, mainWallMs,
                    100.0 * (intervalMs - std::max(mainWallMs, videoWallMs)) / intervalMs);
    }
    std::printf(
        "CPU budget: one frame interval on every hardware thread; wall headroom: of one frame interval, left\n"
        "by the slower of the main thread (encode + packetise + send) and the video thread (read + conversion, "
        "%.2f ms).\n",
        videoWallMs);
    return 0;
}

}  // namespace
}  // namespace vexlor::xs

int main() {
    try {
        return vexlor::xs::run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_publish_av_stages: %s\n", error.what());
        return 1;
    }
}
