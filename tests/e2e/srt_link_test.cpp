#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <future>

#include "support/loopback_port.h"
#include "support/loopback_tcp_server.h"
#include "support/process.h"
#include "support/summary_field.h"
#include "support/temp_dir.h"
#include "wire/vxlf_frame.h"

namespace vexlor::xs {
namespace {

using test::summaryField;

test::ProcessOptions longRun() {
    test::ProcessOptions options;
    options.timeout = std::chrono::milliseconds(120'000);
    return options;
}

void runTool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{XS_TOOL_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = test::runProcess(command, longRun());
    ASSERT_EQ(result.exitCode, 0) << result.err;
}

// A live source on TCP: serves the packed pictures over and over with frame ids 1..frames, as fast as the
// reader takes them, from memory (600 1080p frames would be half a gigabyte on disk).
class RepeatingTcpSource {
public:
    RepeatingTcpSource(const std::filesystem::path& packed, std::uint64_t frames)
        : pictures_(readPictures(packed)), server_([this, frames](int peer) { serve(peer, frames); }) {}

    int port() const { return server_.port(); }

private:
    static std::vector<VxlfFrame> readPictures(const std::filesystem::path& packed) {
        const std::string bytes = test::readFileBytes(packed);
        std::vector<VxlfFrame> pictures;
        for (std::size_t at = 0; at < bytes.size();) {
            VxlfFrame frame =
                decodeVxlfFrame(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, bytes.size() - at));
            at += frame.header.frameLength;
            pictures.push_back(std::move(frame));
        }
        return pictures;
    }

    void serve(int peer, std::uint64_t frames) {
        for (std::uint64_t id = 1; id <= frames; ++id) {
            VxlfFrame& picture = pictures_[(id - 1) % pictures_.size()];
            picture.header.frameId = id;
            const auto encoded = encodeVxlfFrame(picture);
            if (::send(peer, encoded.data(), encoded.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(encoded.size())) {
                return;
            }
        }
    }

    std::vector<VxlfFrame> pictures_;
    test::LoopbackTcpServer server_;  // last: its thread reads pictures_
};

// publish paces 600 frames of 1080p at 3 bpp and 60 fps into an SRT connection; receive checks and decodes
// every one of them. Timing is printed, not judged, since test machines are shared and noisy; `./run.sh
// link` runs the same link with the receiver's strict timing verdict.
TEST(SrtLink, PacedHdFramesAreDecodedInTime) {
    test::TempDir dir;
    runTool(
        {"pattern", "-o", (dir / "motion.yuv").string(), "--size", "1920x1080", "--frames", "8", "--kind", "motion"});
    runTool({"encode", "-i", (dir / "motion.yuv").string(), "-o", (dir / "motion.jxs").string(), "--size", "1920x1080",
             "--bpp", "3", "--frames", "8"});
    std::filesystem::remove(dir / "motion.yuv");
    runTool({"pack", "-i", (dir / "motion.jxs").string(), "-o", (dir / "motion.vxlf").string(), "--fps", "60/1"});
    RepeatingTcpSource source(dir / "motion.vxlf", 600);

    const int port = test::unusedLoopbackPort(SOCK_DGRAM);
    const std::string url = "srt://127.0.0.1:" + std::to_string(port);
    // Retransmissions rather than live drops: a busy test machine must not turn into missing frames.
    const std::string options = "tlpktdrop=0&rcvbuf=100000000&sndbuf=100000000";
    test::writeFileBytes(dir / "receive.json",
                         "{\"inputUrl\":\"" + url + "?mode=listener&" + options + "\",\"telemetryPath\":\"" +
                             (dir / "receive.jsonl").string() +
                             "\",\"expectedFrames\":600,\"expectedDecodedFrames\":600,\"decodeJpegXs\":true,"
                             "\"strictTiming\":false,\"timingWarmupFrames\":30,"
                             "\"expectedWidth\":1920,\"expectedHeight\":1080,\"expectedPixelFormat\":\"yuv422p10le\"}");
    test::writeFileBytes(dir / "publish.json",
                         "{\"inputUrl\":\"tcp://127.0.0.1:" + std::to_string(source.port()) + "\",\"outputUrl\":\"" +
                             url + "?" + options +
                             "\",\"framePacing\":true,\"closeDelayMs\":2000,\"timingWarmupFrames\":30}");
    auto receiver = std::async(std::launch::async, [&] {
        return test::runProcess({test::workerBinary(), "receive", "--bootstrap-json", (dir / "receive.json").string()},
                                longRun());
    });
    ASSERT_TRUE(test::waitForLoopbackListener(true, port, std::chrono::seconds(5)));
    const auto published = test::runProcess(
        {test::workerBinary(), "publish", "--target-json", (dir / "publish.json").string()}, longRun());
    const auto received = receiver.get();

    std::cout << "publish: " << published.out << "receive: " << received.out;
    EXPECT_EQ(published.exitCode, 0) << published.err;
    EXPECT_EQ(summaryField(published.out, "framesForwarded"), "600");
    EXPECT_EQ(received.exitCode, 0) << received.err;
    EXPECT_EQ(summaryField(received.out, "ok"), "true");
    EXPECT_EQ(summaryField(received.out, "framesReceived"), "600");
    EXPECT_EQ(summaryField(received.out, "decodedFrames"), "600");
    EXPECT_EQ(summaryField(received.out, "errors"), "0");
    EXPECT_EQ(summaryField(received.out, "resyncEvents"), "0");
    EXPECT_EQ(summaryField(received.out, "gapFrames"), "0");
}

}  // namespace
}  // namespace vexlor::xs
