/*
 * Runs openAvioReader and openAvioWriter over real loopback connections, once with tcp and once
 * with srt. The tests cover delivery and end of input, the one-second read budget, cancel and
 * owner-deadline stops through a shared AvioControl, and failures to open. connect starts the
 * listening writer on another thread, waits until its port is bound and then opens the reader, so
 * both ends exist when a test begins. Read outcomes are compared by exception text.
 */
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/loopback_port.h"
#include "support/wait.h"
#include "transport/avio_stream.h"

namespace vexlor::xs {
namespace {

constexpr const char* kDeadline = "Owned AVIO operation exceeded its deadline.";
constexpr const char* kCancelled = "Owned AVIO operation was cancelled.";

// Makes one read into a span of `spanBytes`. Any bytes read are discarded; only the exception
// text, or "no failure", is returned.
std::string readFailure(ByteStreamReader& reader, std::size_t spanBytes = 4096) {
    std::vector<std::byte> span(spanBytes);
    try {
        reader.read(span);
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "no failure";
}

double secondsSince(std::int64_t startNs) { return static_cast<double>(steadyNowNs() - startNs) / 1e9; }

// A view over the string's own storage, valid only while the string lives and is unchanged.
std::span<const std::byte> bytesOf(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// One real connection on 127.0.0.1: the writer listens, the reader calls.
struct Connection {
    std::unique_ptr<ByteStreamWriter> writer;
    std::unique_ptr<ByteStreamReader> reader;
};

// The parameter is the URL scheme. srt listens on a UDP port with mode=listener, and tcp on a TCP
// port with listen=1.
class AvioPeer : public ::testing::TestWithParam<std::string> {
protected:
    bool srt() const { return GetParam() == "srt"; }

    Connection connect(std::shared_ptr<AvioControl> readerControl = nullptr,
                       std::shared_ptr<AvioControl> writerControl = nullptr) {
        const int port = test::unusedLoopbackPort(srt() ? SOCK_DGRAM : SOCK_STREAM);
        const std::string base = GetParam() + "://127.0.0.1:" + std::to_string(port);
        const std::string listener = base + (srt() ? "?mode=listener" : "?listen=1");
        // Opening the writer waits for a peer, so it runs on another thread. The URL and control
        // are captured by value.
        auto accepted = std::async(std::launch::async, [=] { return openAvioWriter(listener, writerControl); });
        Connection connection;
        // The reader is opened only once the listener's port is bound; otherwise it stays empty.
        if (test::waitForLoopbackListener(srt(), port, std::chrono::seconds(3))) {
            connection.reader = openAvioReader(base, readerControl);
        }
        // get also rethrows any failure to open the writer.
        connection.writer = accepted.get();
        return connection;
    }
};

TEST_P(AvioPeer, PeerCloseEndsInputAfterTheDelivery) {
    Connection connection = connect();
    std::string sent;
    for (int i = 0; i < 200; ++i) {
        sent += "chunk " + std::to_string(i) + ";";
    }
    connection.writer->write(bytesOf(sent));
    connection.writer->flush();
    // Live SRT drops what is still in flight when its sender closes, so the close follows the delivery.
    std::string received;
    std::vector<std::byte> span(500);
    while (received.size() < sent.size()) {
        const std::uint64_t count = connection.reader->read(span);
        // Each read returns between 1 bytes and the span's 500 until everything sent has been
        // received.
        ASSERT_GT(count, 0u);
        ASSERT_LE(count, span.size());
        received.append(reinterpret_cast<const char*>(span.data()), count);
    }
    EXPECT_EQ(received, sent);
    connection.writer.reset();
    // Once the writer is destroyed, reads return 0, and keep doing so, rather than failing.
    EXPECT_EQ(connection.reader->read(span), 0u);
    EXPECT_EQ(connection.reader->read(span), 0u);
}

TEST_P(AvioPeer, SilentPeerMakesAReadFailAfterItsOneSecondBudget) {
    Connection connection = connect();
    const std::int64_t start = steadyNowNs();
    // Nothing is ever written, so the read runs out its one-second budget; the upper bound allows
    // for scheduling.
    EXPECT_EQ(readFailure(*connection.reader), kDeadline);
    const double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 0.95);
    EXPECT_LT(elapsed, 1.6);
    // The recorded reason is final: the stream stays failed.
    EXPECT_EQ(readFailure(*connection.reader), kDeadline);
}

// The system clock, counting its readings: a control reads it on every poll, so a count that keeps rising
// shows FFmpeg polling a read that is blocked.
class CountingClock final : public Clock {
public:
    std::int64_t steadyNs() const override {
        // The count is atomic because the reader's thread adds to it while the canceller's thread
        // reads it. It is mutable because steadyNs is const.
        ++readings_;
        return systemClock().steadyNs();
    }
    void sleepUntilSteadyNs(std::int64_t deadlineNs) const override { systemClock().sleepUntilSteadyNs(deadlineNs); }
    std::optional<std::uint64_t> sourceCount() const override { return systemClock().sourceCount(); }
    std::int64_t utcMs() const override { return systemClock().utcMs(); }
    int waitForAnyUntilSteadyNs(std::span<const WakeEvent* const> events, std::int64_t deadlineNs) const override {
        return systemClock().waitForAnyUntilSteadyNs(events, deadlineNs);
    }
    int readings() const { return readings_.load(); }

private:
    mutable std::atomic<int> readings_{0};
};

TEST_P(AvioPeer, CancelEndsABlockedReadSoon) {
    CountingClock clock;
    auto control = std::make_shared<AvioControl>(clock);
    Connection connection = connect(control);
    // Readings taken while connecting; the canceller counts from here.
    const int connectedReadings = clock.readings();
    std::int64_t cancelledAt = 0;
    std::thread canceller([&] {
        // Starting the read takes two readings; after its first checks FFmpeg polls once per wait, so the
        // fifth reading comes from a read that is blocked.
        EXPECT_TRUE(
            test::waitUntil([&] { return clock.readings() >= connectedReadings + 5; }, std::chrono::seconds(10)));
        // Taken before the cancel, so the measured latency includes the cancel call itself.
        cancelledAt = steadyNowNs();
        control->cancel();
    });
    const std::string failure = readFailure(*connection.reader);
    const std::int64_t endedAt = steadyNowNs();
    canceller.join();
    EXPECT_EQ(failure, kCancelled);
    const double latencyMs = static_cast<double>(endedAt - cancelledAt) / 1e6;
    std::printf("%s read ended %.1f ms after cancel\n", GetParam().c_str(), latencyMs);
    EXPECT_LT(latencyMs, 500.0);
}

TEST_P(AvioPeer, DestroyingOneStreamCancelsTheOtherSharingItsControl) {
    auto control = std::make_shared<AvioControl>();
    // Reader and writer share one control. Destroying the writer cancels it, so the reader fails
    // as cancelled rather than waiting out its budget.
    Connection connection = connect(control, control);
    connection.writer.reset();
    EXPECT_EQ(readFailure(*connection.reader), kCancelled);
}

TEST_P(AvioPeer, ExpiredOwnerDeadlineFailsTheNextRead) {
    auto control = std::make_shared<AvioControl>();
    Connection connection = connect(control);
    try {
        // One nanosecond in the past is already expired. It throws at once and records the reason.
        control->setOwnerDeadline(steadyNowNs() - 1);
        FAIL() << "an expired owner deadline was accepted";
    } catch (const AvioDeadlineExceeded& expired) {
        EXPECT_STREQ(expired.what(), "Owned AVIO outer deadline is expired.");
    }
    // The next read reports the recorded reason with the plain deadline text.
    EXPECT_EQ(readFailure(*connection.reader), kDeadline);
    // The span is checked before the control.
    EXPECT_EQ(readFailure(*connection.reader, 0), "VXLF AVIO read output is empty.");
}

INSTANTIATE_TEST_SUITE_P(Loopback, AvioPeer, ::testing::Values("tcp", "srt"),
                         [](const auto& info) { return info.param; });

TEST(AvioOpen, RefusedTcpConnectionReportsFfmpegsText) {
    // A port with no listener: both opens must fail at once with FFmpeg's refusal text, within one
    // second for the two together.
    const std::string url = "tcp://127.0.0.1:" + std::to_string(test::unusedLoopbackPort(SOCK_STREAM));
    const std::int64_t start = steadyNowNs();
    try {
        openAvioReader(url);
        FAIL() << "connected to nothing";
    } catch (const std::exception& failure) {
        EXPECT_STREQ(failure.what(), "Unable to open VXLF AVIO input stream: Connection refused");
    }
    try {
        openAvioWriter(url);
        FAIL() << "connected to nothing";
    } catch (const std::exception& failure) {
        EXPECT_STREQ(failure.what(), "Unable to open VXLF AVIO output stream: Connection refused");
    }
    EXPECT_LT(secondsSince(start), 1.0);
}

// A listener that no peer joins gives up after a five-second budget. It reports the budget's
// deadline, not an outer one.
TEST(AvioOpen, SrtListenerWithoutPeerFailsAfterFiveSeconds) {
    const std::string url =
        "srt://127.0.0.1:" + std::to_string(test::unusedLoopbackPort(SOCK_DGRAM)) + "?mode=listener";
    const std::int64_t start = steadyNowNs();
    try {
        openAvioReader(url);
        FAIL() << "a peer appeared";
    } catch (const AvioDeadlineExceeded& failure) {
        EXPECT_STREQ(failure.what(), kDeadline);
        EXPECT_FALSE(failure.outer());
    }
    const double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 4.95);
    EXPECT_LT(elapsed, 6.0);
}

}  // namespace
}  // namespace vexlor::xs
