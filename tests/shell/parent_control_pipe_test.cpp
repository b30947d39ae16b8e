/*
 * Tests ParentControlPipe, which watches the worker's end of a control channel for the exact
 * command "STOP\n" or for the parent closing its end. Most tests drive it through a
 * ScriptedControlPipeEnd and a ManualClock, so each pollStop call sees exact bytes and elapsed
 * time. pollOutcome turns each poll into "stop", "waiting" or the failure text. The cases pin the
 * 100 ms limit for finishing a partial command, the rejection of anything that is not a prefix of
 * STOP, the failures for broken observations and reads, and the refusal of descriptors that are
 * not pipes. Two tests use kernel pipes, socketpairs and redirected standard input.
 */
#include "shell/parent_control_pipe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/manual_clock.h"
#include "platform/sim/scripted_control_pipe_end.h"
#include "support/failure.h"
#include "support/temp_dir.h"

namespace vexlor::xs {
namespace {

using test::failureOf;
using Call = ScriptedControlPipeEnd::Call;

constexpr const char* kWaiting = "waiting";
constexpr const char* kStop = "stop";
constexpr const char* kInvalid = "Native program parent control command is invalid.";
constexpr const char* kPartialTooLong = "Native program partial STOP exceeded 100 ms.";
constexpr const char* kObservationFailed = "Native program parent control observation failed.";
constexpr const char* kReadFailed = "Native program parent control read failed.";
constexpr const char* kNotAPipe = "Native program requires its parent's control pipe.";
// Nanoseconds per millisecond, for advanceNs.
constexpr std::int64_t kMs = 1'000'000;

// What one poll says: stop, keep waiting, or the failure's sentence.
std::string pollOutcome(ParentControlPipe& control) {
    std::string outcome = kWaiting;
    const std::string failure = failureOf([&] { outcome = control.pollStop() ? kStop : kWaiting; });
    // failureOf yields "no failure" when the call did not throw, and then outcome holds the poll's
    // result.
    return failure == "no failure" ? outcome : failure;
}

// What the parent does between two polls, and what the poll after it must say.
struct ParentStep {
    std::int64_t elapsedNs;
    std::string sent;
    const char* outcome;
    // When set, the parent's end is closed after this step's bytes are sent.
    bool hangsUp = false;
};

TEST(ParentControlPipe, StopsOnATimelyStopOrTheParentsClose) {
    const struct {
        const char* label;
        std::vector<ParentStep> steps;
    } cases[] = {
        {"STOP in one piece", {{0, "STOP\n", kStop}}},
        {"nothing yet, then STOP", {{0, "", kWaiting}, {0, "STOP\n", kStop}}},
        {"pieces completed one ns inside 100 ms", {{0, "ST", kWaiting}, {100 * kMs - 1, "OP\n", kStop}}},
        {"pieces completed at exactly 100 ms", {{0, "ST", kWaiting}, {100 * kMs, "OP\n", kPartialTooLong}}},
        {"a partial STOP left alone fails at 100 ms",
         {{0, "ST", kWaiting}, {100 * kMs - 1, "", kWaiting}, {1, "", kPartialTooLong}}},
        {"the 100 ms start at the first byte, not the first poll",
         {{0, "", kWaiting}, {50 * kMs, "S", kWaiting}, {100 * kMs - 1, "TOP\n", kStop}}},
        {"one byte at a time",
         {{0, "S", kWaiting},
          {20 * kMs, "T", kWaiting},
          {20 * kMs, "O", kWaiting},
          {20 * kMs, "P", kWaiting},
          {20 * kMs, "\n", kStop}}},
        {"the parent closing its end", {{0, "", kWaiting}, {0, "", kStop, true}}},
        {"bytes sent before the close are read first", {{0, "ST", kWaiting, true}, {0, "", kStop}}},
        {"a close ends even a partial STOP past its time", {{0, "ST", kWaiting}, {200 * kMs, "", kStop, true}}},
    };
    // Each case starts with a fresh clock and scripted end. Each step advances time, sends bytes,
    // hangs up if asked, and then polls once. In "pieces completed at exactly 100 ms", the first
    // byte arrives at t=0 and the rest at t=100 ms, which is already too late, so the limit is
    // strictly under 100 ms.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        ManualClock clock;
        ScriptedControlPipeEnd parent;
        ParentControlPipe control(parent, clock);
        for (std::size_t i = 0; i < testCase.steps.size(); ++i) {
            const ParentStep& step = testCase.steps[i];
            SCOPED_TRACE(i);
            clock.advanceNs(step.elapsedNs);
            parent.send(step.sent);
            if (step.hangsUp) {
                parent.hangUp();
            }
            EXPECT_EQ(pollOutcome(control), step.outcome);
        }
    }
}

// leftUnread shows when the worker reads. "STOP\nSTOP\n" (10 bytes) and "STOP\r\n" (6 bytes) fail
// with nothing read, because more bytes are waiting than a full command holds. "stop\n" and
// "STOP\r" are read in full before failing. After "STO" has been read, "P\nX" is one byte more
// than the 2 still needed, so all 3 bytes stay unread.
TEST(ParentControlPipe, AnythingButAPrefixOfStopIsInvalid) {
    const struct {
        const char* label;
        std::vector<std::string> pieces;  // one poll after each; the last fails
        std::size_t leftUnread;
    } cases[] = {
        {"two commands at once are not read", {"STOP\nSTOP\n"}, 10},
        {"lower case", {"stop\n"}, 0},
        {"carriage return", {"STOP\r"}, 0},
        {"carriage return and line feed", {"STOP\r\n"}, 6},
        {"foreign byte", {"X"}, 0},
        {"one byte more than the command still needs", {"STO", "P\nX"}, 3},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        ManualClock clock;
        ScriptedControlPipeEnd parent;
        ParentControlPipe control(parent, clock);
        for (std::size_t i = 0; i < testCase.pieces.size(); ++i) {
            parent.send(testCase.pieces[i]);
            EXPECT_EQ(pollOutcome(control), i + 1 < testCase.pieces.size() ? kWaiting : kInvalid);
        }
        EXPECT_EQ(parent.waiting().size(), testCase.leftUnread);
    }
}

// The rows show the order of checks. Waiting bytes are counted first, and the parent's close is
// asked about only when nothing is waiting. A read that returns fewer bytes than were counted
// fails as a read failure; here readLimit 1 meets "ST".
TEST(ParentControlPipe, FailedObservationsAndReadsFailTheCommand) {
    const struct {
        const char* label;
        std::optional<Call> failing;
        std::size_t readLimit;
        std::string sent;
        const char* outcome;
    } cases[] = {
        {"the waiting bytes cannot be counted", Call::bytesAvailable, 8, "STOP\n", kObservationFailed},
        {"the parent's close cannot be observed", Call::parentGone, 8, "", kObservationFailed},
        {"with bytes waiting the close is not asked", Call::parentGone, 8, "STOP\n", kStop},
        {"a read fails", Call::read, 8, "ST", kReadFailed},
        {"a read returns fewer bytes than were waiting", std::nullopt, 1, "ST", kReadFailed},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        ManualClock clock;
        ScriptedControlPipeEnd parent;
        ParentControlPipe control(parent, clock);
        if (testCase.failing) {
            parent.fail(*testCase.failing);
        }
        parent.limitReads(testCase.readLimit);
        parent.send(testCase.sent);
        EXPECT_EQ(pollOutcome(control), testCase.outcome);
    }

    ManualClock clock;
    ScriptedControlPipeEnd file;
    file.makeNotAPipe();
    // A non-pipe end is refused in the constructor, before any poll.
    EXPECT_EQ(failureOf([&] { ParentControlPipe control(file, clock); }), kNotAPipe);
}

// The real thing: a pipe or a socket from the kernel, on the system clock.
TEST(ParentControlPipe, ReadsStopFromARealPipeOrSocket) {
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        int fds[2] = {-1, -1};
        ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds), 0);
        const int workerFd = fds[0];
        const int parentFd = fds[1];
        {
            // The inner scope destroys control before either descriptor is closed.
            ParentControlPipe control(workerFd);
            EXPECT_FALSE(control.pollStop());
            ASSERT_EQ(::write(parentFd, "STOP\n", 5), 5);
            EXPECT_TRUE(control.pollStop());
        }
        ::close(parentFd);
        ::close(workerFd);
    }
}

TEST(ParentControlPipe, StandardInputThatIsNotAPipeIsRefused) {
    test::TempDir dir;
    const std::string path = (dir / "input.txt").string();
    test::writeFileBytes(dir / "input.txt", "STOP\n");
    const int file = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    const int savedInput = ::dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(::dup2(file, STDIN_FILENO), STDIN_FILENO);
    // Each failure is captured while standard input is redirected, and all are compared only after
    // the original input is restored.
    const std::string fromFile = failureOf([] { ParentControlPipe control; });
    const int nullDevice = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(::dup2(nullDevice, STDIN_FILENO), STDIN_FILENO);
    const std::string fromDevice = failureOf([] { ParentControlPipe control; });
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);
    ::close(nullDevice);
    ::close(file);
    EXPECT_EQ(fromFile, kNotAPipe);
    EXPECT_EQ(fromDevice, kNotAPipe);
    // A negative descriptor is refused with the same message.
    EXPECT_EQ(failureOf([] { ParentControlPipe control(-1); }), kNotAPipe);
}

}  // namespace
}  // namespace vexlor::xs
