#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "audio/monitor_recorder.h"
#include "renderer_window_probe.h"
#include "support/child_process.h"
#include "support/loopback_port.h"
#include "support/process.h"
#include "support/pulse_player.h"
#include "support/screen_painter.h"
#include "support/stall_witness.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "xvfb_server.h"

// Last: its macros (None, Bool, Status) would clash with names in the headers above.
#include <X11/Xlib.h>

// publish-av into receive-av as a parent application runs the pair: both real binaries on 127.0.0.1, the
// publisher filming a private X screen and the sink a test player feeds, the receiver showing the
// pictures in its window on a second X server (so that nothing films its own output) and playing the
// sound on another sink, whose monitor the test records.
namespace vexlor::xs {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Small pictures: both workers, two X servers, the sound server and the test share a machine's two cores,
// and every one of them works to 100 ms bounds.
constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 180;
constexpr std::uint32_t kFps = 25;
constexpr char kGeneration[] = "0b7e4c2a9d1f48e3a6c5b2d7e9f01a34";
constexpr char kProfile[] = "xs-e2e_link";
constexpr char kSourceSink[] = "xs_sink_a";
constexpr char kReviewSink[] = "xs_sink_b";
constexpr char kWindowTitle[] = "Vexlor Program Review";
constexpr char kPublishingLine[] = "{\"event\":\"program-av-publishing\"}\n";
constexpr std::uint64_t kRate = 48'000;

bool haveSoundServer() { return std::getenv("PULSE_SERVER") != nullptr; }

std::uint64_t utcInTenMinutesMs() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(now).count()) + 600'000;
}

struct Link {
    bool srt = false;
    int port = 0;

    static Link fresh(bool srt) { return {srt, test::unusedLoopbackPort(srt ? SOCK_DGRAM : SOCK_STREAM)}; }
    std::string address() const { return std::string(srt ? "srt" : "tcp") + "://127.0.0.1:" + std::to_string(port); }
    std::string listenerUrl() const { return address() + (srt ? "?mode=listener" : "?listen=1"); }
};

std::string targetJson(const Link& link) {
    const std::string width = std::to_string(kWidth);
    const std::string height = std::to_string(kHeight);
    // Four bits a pixel: plenty for the pictures to come through near their source.
    const std::string bitrate = std::to_string(std::uint64_t{kWidth} * kHeight * 4 * kFps);
    return "{\"outputUrl\":\"" + link.address() + "\",\"profileId\":\"" + kProfile + "\",\"sourceGeneration\":\"" +
           kGeneration +
           "\",\"windowsDeviceName\":\"screen\",\"monitorDevicePath\":\"output:screen\",\"displayLeft\":0,"
           "\"displayTop\":0,\"captureWidth\":" +
           width + ",\"captureHeight\":" + height + ",\"width\":" + width + ",\"height\":" + height +
           ",\"fpsNumerator\":" + std::to_string(kFps) + ",\"fpsDenominator\":1,\"bitrateBps\":" + bitrate +
           ",\"pixelFormat\":\"yuv422p10le\",\"audioEndpointId\":\"" + kSourceSink +
           "\",\"audioFlow\":\"render-loopback\",\"expiresAtEpochMs\":" + std::to_string(utcInTenMinutesMs()) + "}";
}

std::string bootstrapJson(const Link& link) {
    return "{\"inputUrl\":\"" + link.listenerUrl() + "\",\"audioEndpointId\":\"" + kReviewSink +
           "\",\"expectedGeneration\":\"" + kGeneration + "\",\"expectedProfileId\":\"" + kProfile +
           "\",\"expectedWidth\":" + std::to_string(kWidth) + ",\"expectedHeight\":" + std::to_string(kHeight) +
           ",\"expectedFpsNumerator\":" + std::to_string(kFps) +
           ",\"expectedFpsDenominator\":1,\"expiresAtEpochMs\":" + std::to_string(utcInTenMinutesMs()) + "}";
}

// The counters of a line that must match `pattern` whole; empty when it does not.
std::vector<std::uint64_t> counters(const std::string& text, const std::regex& pattern) {
    std::smatch match;
    std::vector<std::uint64_t> values;
    if (std::regex_match(text, match, pattern)) {
        for (std::size_t i = 1; i < match.size(); ++i) {
            values.push_back(std::stoull(match[i].str()));
        }
    }
    return values;
}

// The message of the worker's error line, the last line of its standard error (lines the receiver
// writes about further failures it observed may come first), or the whole text when there is none.
std::string errorMessage(const std::string& standardError) {
    static const std::regex line(
        "(?:^|\n)orvane-xs-worker error: (.*); native warnings=[0-9]+; native errors=[0-9]+\n$");
    std::smatch match;
    return std::regex_search(standardError, match, line) ? match[1].str() : "(no error line) " + standardError;
}

using WindowPixels = test::RendererWindowProbe::WindowPixels;

// The probe walks a display whose windows come and go while the renderer starts (its GL set-up makes
// short-lived ones); Xlib's default handler would end the test process on the first vanished window.
int ignoreVanishedWindow(Display*, XErrorEvent*) { return 0; }

// The window's luma as 10-bit limited-range samples, the form the painter reads its numbers from.
std::optional<std::uint32_t> numberInWindow(const WindowPixels& window) {
    const double top = static_cast<double>((1 << window.bits) - 1);
    std::vector<std::uint8_t> luma(window.rgb.size() * 2);
    for (std::size_t i = 0; i < window.rgb.size(); ++i) {
        const auto& [r, g, b] = window.rgb[i];
        const auto sample =
            static_cast<std::uint16_t>(std::lround(64 + 876 * (0.2126 * r + 0.7152 * g + 0.0722 * b) / top));
        luma[i * 2] = static_cast<std::uint8_t>(sample & 0xFF);
        luma[i * 2 + 1] = static_cast<std::uint8_t>(sample >> 8);
    }
    return test::ScreenPainter::numberShown(luma.data(), static_cast<std::size_t>(window.width) * 2,
                                            static_cast<std::uint32_t>(window.width),
                                            static_cast<std::uint32_t>(window.height));
}

double bt709Encode(double linear) { return linear < 0.018 ? 4.5 * linear : 1.099 * std::pow(linear, 0.45) - 0.099; }
double srgbDecode(double value) { return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4); }

// A painted picture as 8-bit-scaled RGB in three forms: its levels as painted; as the link carries them
// (the capture codes the screen's sRGB levels with the BT.709 curve, and the window shows coded values as
// they are, without a curve); and as a lossless link would show them, the coded values through 10-bit
// BT.709 limited-range 4:2:2 (each pair of pixels sharing the mean of their colour differences) and back.
// The last differs from the second where colour changes sharply within a pair: the pictures' blue
// sawtooth wraps every 128 pixels, within pairs when the picture's number is odd, which alone limits
// those pictures to about 30 dB against the second form, where even ones reach 50 to 55 dB.
struct SourceForms {
    std::vector<std::array<double, 3>> painted;
    std::vector<std::array<double, 3>> coded;
    std::vector<std::array<double, 3>> ideal;
};

SourceForms sourceForms(const test::PaintedPicture& picture) {
    const std::uint32_t top = (1U << picture.bits) - 1;
    std::vector<double> curve(std::size_t{top} + 1);
    for (std::size_t level = 0; level <= top; ++level) {
        curve[level] = bt709Encode(srgbDecode(static_cast<double>(level) / top));
    }
    const unsigned shifts[3] = {picture.redShift, picture.greenShift, picture.blueShift};
    const auto quantize = [](double value) { return std::floor(value + 0.5); };
    SourceForms forms;
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(picture.pixels.data() + y * picture.strideBytes);
        for (std::uint32_t x = 0; x < picture.width; x += 2) {
            std::array<double, 2> luma{};
            double blue = 512;
            double red = 512;
            for (std::uint32_t i = 0; i < 2; ++i) {
                std::array<double, 3> painted{};
                std::array<double, 3> coded{};
                for (int channel = 0; channel < 3; ++channel) {
                    const std::uint32_t level = (row[x + i] >> shifts[channel]) & top;
                    painted[channel] = 255.0 * level / top;
                    coded[channel] = curve[level];
                }
                const double l = 0.2126 * coded[0] + 0.7152 * coded[1] + 0.0722 * coded[2];
                luma[i] = quantize(64 + 876 * l);
                blue += 448 * (coded[2] - l) / 1.8556;
                red += 448 * (coded[0] - l) / 1.5748;
                forms.painted.push_back(painted);
                forms.coded.push_back({255 * coded[0], 255 * coded[1], 255 * coded[2]});
            }
            const double cb = (quantize(blue) - 512) / 896;
            const double cr = (quantize(red) - 512) / 896;
            for (double sample : luma) {
                const double l = std::clamp((sample - 64) / 876, 0.0, 1.0);
                forms.ideal.push_back({255 * std::clamp(l + 1.5748 * cr, 0.0, 1.0),
                                       255 * std::clamp(l - 0.1873 * cb - 0.4681 * cr, 0.0, 1.0),
                                       255 * std::clamp(l + 1.8556 * cb, 0.0, 1.0)});
            }
        }
    }
    return forms;
}

// PSNR, 8-bit RGB, of the window against one form of its source.
double windowPsnr(const WindowPixels& window, const std::vector<std::array<double, 3>>& source) {
    const double top = static_cast<double>((1 << window.bits) - 1);
    double squares = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        for (int channel = 0; channel < 3; ++channel) {
            const double error = 255.0 * window.rgb[i][channel] / top - source[i][channel];
            squares += error * error;
        }
    }
    const double mse = squares / (3.0 * static_cast<double>(source.size()));
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The player's numbered frames (n, -n) as the review sink played them: silence, then one run from any
// frame on without a gap, a repeat or a changed bit, then silence. Returns the run's first number and
// length.
std::pair<float, std::uint64_t> expectNumberedRun(const std::vector<float>& samples) {
    const std::size_t frames = samples.size() / 2;
    std::size_t start = 0;
    while (start < frames && samples[start * 2] == 0.0F && samples[start * 2 + 1] == 0.0F) {
        ++start;
    }
    if (start == frames) {
        ADD_FAILURE() << "the review sink played nothing but silence";
        return {0.0F, 0};
    }
    const float first = samples[start * 2];
    EXPECT_TRUE(first >= 1.0F && first == std::floor(first)) << "the first frame played carries " << first;
    std::size_t frame = start;
    while (frame < frames && samples[frame * 2] == first + static_cast<float>(frame - start) &&
           samples[frame * 2 + 1] == -samples[frame * 2]) {
        ++frame;
    }
    const std::size_t end = frame;
    while (frame < frames && samples[frame * 2] == 0.0F && samples[frame * 2 + 1] == 0.0F) {
        ++frame;
    }
    if (frame < frames) {
        ADD_FAILURE() << "after " << end - start << " numbered frames from " << first << ", recorded frame " << frame
                      << " carries " << samples[frame * 2] << ", " << samples[frame * 2 + 1] << " where "
                      << (frame == end ? "frame " + std::to_string(static_cast<long long>(first) +
                                                                   static_cast<long long>(end - start))
                                       : std::string("only silence"))
                      << " belongs";
    }
    return {first, end - start};
}

struct LinkCase {
    const char* name;
    bool srt;
    int screenDepth;  // the publisher's X screen
    int reviewDepth;  // the receiver's window display
    // The receiver's error message once the publisher is killed mid-stream, a pattern matched whole.
    const char* killedMessage;
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class AvLink : public ::testing::TestWithParam<LinkCase> {
protected:
    // Both X servers, the player on the source sink, the receiver listening and the publisher publishing
    // into it; the review sink's monitor recorded from before the receiver starts when `record`.
    void startLink(bool record) {
        const LinkCase& c = GetParam();
        if (!haveSoundServer()) GTEST_SKIP() << "no PulseAudio server (./run.sh test starts one)";
        screen_ = test::XvfbServer::start(c.screenDepth, kWidth, kHeight);
        review_ = test::XvfbServer::start(c.reviewDepth);
        if (!screen_ || !review_) GTEST_SKIP() << "Xvfb cannot start here";
        painter_ = std::make_unique<test::ScreenPainter>(screen_->display(), milliseconds(300));
        if (record) {
            recorder_ = std::make_unique<test::MonitorRecorder>(kReviewSink);
            ASSERT_TRUE(recorder_->ok());
            ASSERT_TRUE(recorder_->waitUntilFlowing(milliseconds(5'000)));
        }
        // Numbered frames for longer than any run: the publisher joins them at whatever frame is playing.
        player_ = std::make_unique<test::PulsePlayer>(kSourceSink, 60 * kRate);

        link_ = Link::fresh(c.srt);
        test::writeFileBytes(dir_ / "bootstrap.json", bootstrapJson(link_));
        receiver_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{test::workerBinary(), "receive-av", "--bootstrap-json",
                                     (dir_ / "bootstrap.json").string()},
            std::vector<std::string>{"DISPLAY=" + review_->display()});
        // The receiver listens once its window is up and its audio output runs.
        ASSERT_TRUE(test::waitForLoopbackListener(c.srt, link_.port, milliseconds(10'000)))
            << receiver_->wait(milliseconds(1'000)).err;
        test::writeFileBytes(dir_ / "target.json", targetJson(link_));
        publisher_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{test::workerBinary(), "publish-av", "--target-json",
                                     (dir_ / "target.json").string()},
            std::vector<std::string>{"DISPLAY=" + screen_->display()});
        ASSERT_TRUE(publisher_->waitForOutput(kPublishingLine, milliseconds(10'000)))
            << "publisher: " << publisher_->wait(milliseconds(1'000)).err
            << "receiver: " << receiver_->wait(milliseconds(1'000)).err << stalls();
    }

    // What a failed bound needs explained: whether the machine itself stalled meanwhile.
    std::string stalls() const {
        return "\n(the test saw " + std::to_string(witness_.lateOver20Ms()) + " stalls over 20 ms, the longest " +
               std::to_string(static_cast<int>(witness_.longestLateMs())) + " ms)";
    }

    test::StallWitness witness_;
    std::unique_ptr<test::XvfbServer> screen_;
    std::unique_ptr<test::XvfbServer> review_;
    std::unique_ptr<test::ScreenPainter> painter_;
    std::unique_ptr<test::MonitorRecorder> recorder_;
    std::unique_ptr<test::PulsePlayer> player_;
    test::TempDir dir_;
    Link link_;
    std::unique_ptr<test::ChildProcess> receiver_;
    std::unique_ptr<test::ChildProcess> publisher_;
};

struct WindowGrab {
    std::uint32_t paintedBefore = 0;  // the newest picture the painter had finished when the grab began
    std::uint32_t paintedAfter = 0;
    WindowPixels pixels;
};

TEST_P(AvLink, ShowsTheScreenAndPlaysTheSinkUntilStop) {
    const LinkCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startLink(true));
    if (IsSkipped()) return;

    // The receiver's window, grabbed a few times while the link runs.
    XSetErrorHandler(&ignoreVanishedWindow);
    test::RendererWindowProbe probe(review_->display());
    std::vector<WindowGrab> grabs;
    std::size_t windowsSeen = 0;
    std::string title;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(milliseconds(400));
        const std::vector<test::RendererWindowProbe::WindowFacts> windows = probe.rendererWindows();
        windowsSeen = std::max(windowsSeen, windows.size());
        if (windows.size() != 1) continue;
        title = windows.front().title;
        WindowGrab grab;
        grab.paintedBefore = painter_->pictures().back().number;
        grab.pixels = probe.readPixels(windows.front().window);
        grab.paintedAfter = painter_->pictures().back().number;
        grabs.push_back(std::move(grab));
    }

    // The publisher first: the receiver holds its end open through its own cleanup, so it is the
    // publisher that normally closes the connection, after both have seen STOP.
    const bool publisherTold = publisher_->writeInput("STOP\n");
    const bool receiverTold = receiver_->writeInput("STOP\n");
    const Steady::time_point stoppedAt = Steady::now();
    double publisherEndedMs = -1;
    double receiverEndedMs = -1;
    test::waitUntil(
        [&] {
            const double sinceMs = std::chrono::duration<double, std::milli>(Steady::now() - stoppedAt).count();
            if (publisherEndedMs < 0 && publisher_->finished()) publisherEndedMs = sinceMs;
            if (receiverEndedMs < 0 && receiver_->finished()) receiverEndedMs = sinceMs;
            return publisherEndedMs >= 0 && receiverEndedMs >= 0;
        },
        milliseconds(20'000));
    const test::ProcessResult published = publisher_->wait(milliseconds(1'000));
    const test::ProcessResult received = receiver_->wait(milliseconds(1'000));
    std::this_thread::sleep_for(milliseconds(200));  // the monitor's last blocks
    painter_->stop();
    EXPECT_TRUE(publisherTold && receiverTold);

    ASSERT_EQ(published.exitCode, 0) << published.err << "receiver: " << received.err << stalls();
    EXPECT_EQ(published.err, "");
    ASSERT_EQ(received.exitCode, 0) << received.err << "publisher: " << published.err << stalls();
    EXPECT_EQ(received.err, "");
    const std::vector<std::uint64_t> sent =
        counters(published.out, std::regex("\\{\"event\":\"program-av-publishing\"\\}\n\\{\"event\":\"program-av-"
                                           "stopped\",\"audioPackets\":([0-9]+),\"videoPackets\":([0-9]+),"
                                           "\"capturedFrames\":([0-9]+),\"repeatedFrames\":([0-9]+)\\}\n"));
    const std::vector<std::uint64_t> got =
        counters(received.out, std::regex("\\{\"mode\":\"receive-av\",\"audioPackets\":([0-9]+),\"videoPackets\":"
                                          "([0-9]+),\"renderedFrames\":([0-9]+),\"mediaObserved\":true,"
                                          "\"physicalSynchronizationQualified\":false\\}\n"));
    ASSERT_EQ(sent.size(), 4u) << published.out;
    ASSERT_EQ(got.size(), 3u) << received.out;
    const auto [sentAudio, sentVideo, captured, repeated] = std::tuple(sent[0], sent[1], sent[2], sent[3]);
    const auto [gotAudio, gotVideo, rendered] = std::tuple(got[0], got[1], got[2]);
    // The receiver stops at nearly the moment the publisher does, so it may miss what was still on the
    // way (SRT holds packets back for its latency); it never has more than was sent, and it shows every
    // picture it decoded except those still waiting for their audio (at most its queue of 8).
    EXPECT_EQ(captured + repeated, sentVideo);
    EXPECT_LE(gotAudio, sentAudio);
    EXPECT_GE(gotAudio * 10, sentAudio * 9);
    EXPECT_LE(gotVideo, sentVideo);
    EXPECT_GE(gotVideo * 10, sentVideo * 9);
    EXPECT_LE(rendered, gotVideo);
    EXPECT_GE(rendered + 8, gotVideo);

    // The window shows the publisher's screen.
    EXPECT_EQ(windowsSeen, 1u);
    EXPECT_EQ(title, kWindowTitle);
    ASSERT_GE(grabs.size(), 5u);
    const std::vector<test::PaintedPicture> painted = painter_->pictures();
    struct Figures {
        std::vector<double> link;     // against the ideal 4:2:2 picture
        std::vector<double> coded;    // against the source through the BT.709 curve
        std::vector<double> painted;  // against the painted levels
    } psnr;
    std::uint32_t lastShown = 0;
    for (const WindowGrab& grab : grabs) {
        ASSERT_EQ(grab.pixels.width, static_cast<int>(kWidth));
        ASSERT_EQ(grab.pixels.height, static_cast<int>(kHeight));
        const std::optional<std::uint32_t> number = numberInWindow(grab.pixels);
        ASSERT_TRUE(number.has_value()) << "the window shows no painted picture";
        ASSERT_LT(*number, painted.size()) << "the window shows picture " << *number << ", never painted";
        // Screen to window takes well under a picture's 300 ms: at most the picture before the newest.
        EXPECT_GE(*number + 1, grab.paintedBefore);
        EXPECT_LE(*number, grab.paintedAfter + 1);
        EXPECT_GE(*number, lastShown);
        lastShown = *number;
        const SourceForms forms = sourceForms(painted[*number]);
        psnr.link.push_back(windowPsnr(grab.pixels, forms.ideal));
        psnr.coded.push_back(windowPsnr(grab.pixels, forms.coded));
        psnr.painted.push_back(windowPsnr(grab.pixels, forms.painted));
    }
    for (std::vector<double>* figures : {&psnr.link, &psnr.coded, &psnr.painted}) {
        std::sort(figures->begin(), figures->end());
    }

    // The review sink played the source sink's frames exactly.
    ASSERT_TRUE(recorder_->ok()) << "the monitor recording has a hole";
    SCOPED_TRACE("the test's own player ran dry " + std::to_string(player_->underflows()) + " times");
    const auto [firstNumber, runFrames] = expectNumberedRun(recorder_->frames());
    EXPECT_GT(runFrames, 2 * kRate) << "at least two seconds of the player's frames";

    std::printf(
        "av link %s, screen depth %d, window depth %d: publisher sent %llu audio / %llu video packets (%llu "
        "captured, %llu repeated); receiver took %llu audio / %llu video packets and rendered %llu frames; "
        "window PSNR (RGB 8-bit, min / median of %zu grabs) %.2f / %.2f dB against a lossless 4:2:2 link, "
        "%.2f / %.2f dB against the source through the BT.709 curve, %.2f / %.2f dB against the painted "
        "levels; review sink played %llu numbered frames bit-exact from frame %.0f; after STOP the publisher "
        "ended in %.0f ms, the receiver in %.0f ms; longest stall the test saw %.0f ms\n",
        c.srt ? "srt" : "tcp", c.screenDepth, c.reviewDepth, static_cast<unsigned long long>(sentAudio),
        static_cast<unsigned long long>(sentVideo), static_cast<unsigned long long>(captured),
        static_cast<unsigned long long>(repeated), static_cast<unsigned long long>(gotAudio),
        static_cast<unsigned long long>(gotVideo), static_cast<unsigned long long>(rendered), psnr.link.size(),
        psnr.link.front(), psnr.link[psnr.link.size() / 2], psnr.coded.front(), psnr.coded[psnr.coded.size() / 2],
        psnr.painted.front(), psnr.painted[psnr.painted.size() / 2], static_cast<unsigned long long>(runFrames),
        static_cast<double>(firstNumber), publisherEndedMs, receiverEndedMs, witness_.longestLateMs());
    // Floors from measurement at 320 x 180: 52.7 to 61 dB against a lossless link (JPEG XS at 4 bits a
    // pixel, the window's own rounding), and 30.0 to 30.6 dB against the coded source on the odd pictures
    // that 4:2:2 itself limits (50 to 55 dB on even ones).
    EXPECT_GT(psnr.link.front(), 40.0);
    EXPECT_GT(psnr.coded.front(), 28.0);
}

TEST_P(AvLink, ReceiverFailsWhenThePublisherIsKilled) {
    const LinkCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startLink(false));
    if (IsSkipped()) return;
    std::this_thread::sleep_for(milliseconds(1'500));
    ASSERT_FALSE(receiver_->finished()) << "the receiver ended before the publisher was killed: "
                                        << receiver_->wait(milliseconds(1'000)).err << stalls();

    publisher_->sendSignal(SIGKILL);
    const Steady::time_point killedAt = Steady::now();
    const test::ProcessResult received = receiver_->wait(milliseconds(15'000));
    const double endedAfterMs = std::chrono::duration<double, std::milli>(Steady::now() - killedAt).count();
    const test::ProcessResult published = publisher_->wait(milliseconds(5'000));
    std::printf("av link %s, publisher killed: the receiver ended %.0f ms later with exit %d and: %s%s\n", c.name,
                endedAfterMs, received.exitCode, received.err.c_str(), stalls().c_str());

    EXPECT_EQ(published.exitCode, 128 + SIGKILL);
    EXPECT_FALSE(received.timedOut);
    EXPECT_EQ(received.exitCode, 1);
    EXPECT_EQ(received.out, "");
    EXPECT_TRUE(std::regex_match(errorMessage(received.err), std::regex(c.killedMessage))) << received.err << stalls();
    // Measured: 50 ms over TCP, 260 ms over SRT (its 120 ms latency, the device's 40 ms, the cleanup).
    EXPECT_LT(endedAfterMs, 2'000);
}

INSTANTIATE_TEST_SUITE_P(Links, AvLink,
                         ::testing::Values(
                             // A killed SRT peer sends no shutdown, and libsrt gives up on a silent peer only
                             // after seconds. The receiver learns of it from its sound: the PCM already on
                             // the way plays out (SRT delivers what it held back for its latency), the device
                             // runs dry with nothing queued, and the output's service deadline passes.
                             LinkCase{"Srt", true, 30, 24,
                                      "Program output missed its buffered-PCM service deadline\\. phase=[a-z-]+; "
                                      "submittedFrames=[0-9]+; paddingFrames=[0-9]+; queuedFrames=0; "
                                      "devicePosition=[0-9]+; deviceFrequency=48000; late100ns=[0-9]+; "
                                      "observationAgeNs=[0-9]+\\."},
                             // The kernel closes a killed process's TCP socket: the read sees end of input.
                             LinkCase{"Tcp", false, 24, 30,
                                      "AV receiver transport ended before authorized stop or expiry\\."}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexlor::xs
