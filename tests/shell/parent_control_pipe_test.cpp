#include "shell/parent_control_pipe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/failure.h"
#include "support/temp_dir.h"

namespace vexlor::xs {
namespace {

using test::failureOf;

constexpr const char* invalidMessage = "Native program parent control command is invalid.";

// The parent's side of a control channel: a pipe by default, a socket pair on request.
class ParentEnd {
public:
    explicit ParentEnd(bool socket = false) {
        int fds[2] = {-1, -1};
        if (socket) {
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            readFd_ = fds[0];
            writeFd_ = fds[1];
        } else {
            EXPECT_EQ(::pipe(fds), 0);
            readFd_ = fds[0];
            writeFd_ = fds[1];
        }
    }
    ~ParentEnd() {
        closeWriter();
        ::close(readFd_);
    }
    void write(const std::string& bytes) const {
        ASSERT_EQ(::write(writeFd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void closeWriter() {
        if (writeFd_ >= 0) {
            ::close(writeFd_);
            writeFd_ = -1;
        }
    }
    int waiting() const {
        int count = 0;
        ::ioctl(readFd_, FIONREAD, &count);
        return count;
    }
    int workerFd() const { return readFd_; }

private:
    int readFd_ = -1;
    int writeFd_ = -1;
};

TEST(ParentControlPipe, StopInOnePieceOrInTimelyPiecesOnAPipeOrASocket) {
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        ParentEnd whole(socket);
        ParentControlPipe wholeControl(whole.workerFd());
        EXPECT_FALSE(wholeControl.pollStop());  // nothing yet
        whole.write("STOP\n");
        EXPECT_TRUE(wholeControl.pollStop());

        ParentEnd pieces(socket);
        ParentControlPipe piecesControl(pieces.workerFd());
        pieces.write("ST");
        EXPECT_FALSE(piecesControl.pollStop());
        // Well inside the 100 ms a command may take, even on a busy machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(piecesControl.pollStop());
        pieces.write("OP\n");
        EXPECT_TRUE(piecesControl.pollStop());
    }
}

TEST(ParentControlPipe, APartialStopFailsOnceItsHundredMillisecondsHavePassed) {
    ParentEnd parent;
    ParentControlPipe control(parent.workerFd());
    parent.write("ST");
    EXPECT_FALSE(control.pollStop());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    parent.write("OP\n");  // too late, though it is waiting now
    EXPECT_EQ(failureOf([&] { control.pollStop(); }), "Native program partial STOP exceeded 100 ms.");
}

TEST(ParentControlPipe, AnythingButAPrefixOfStopIsInvalid) {
    const struct {
        const char* label;
        std::string bytes;
        int leftUnread;
    } cases[] = {
        {"two commands at once are not read", "STOP\nSTOP\n", 10},
        {"lower case", "stop\n", 0},
        {"carriage return", "STOP\r", 0},
        {"carriage return and line feed", "STOP\r\n", 6},
        {"foreign byte", "X", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ParentEnd parent;
        ParentControlPipe control(parent.workerFd());
        parent.write(c.bytes);
        EXPECT_EQ(failureOf([&] { control.pollStop(); }), invalidMessage);
        EXPECT_EQ(parent.waiting(), c.leftUnread);
    }

    ParentEnd trailing;
    ParentControlPipe control(trailing.workerFd());
    trailing.write("STO");
    EXPECT_FALSE(control.pollStop());
    trailing.write("P\nX");  // one byte more than the command still needs
    EXPECT_EQ(failureOf([&] { control.pollStop(); }), invalidMessage);
}

TEST(ParentControlPipe, TheParentClosingItsEndIsAStop) {
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        ParentEnd idle(socket);
        ParentControlPipe idleControl(idle.workerFd());
        EXPECT_FALSE(idleControl.pollStop());
        idle.closeWriter();
        EXPECT_TRUE(idleControl.pollStop());

        // Bytes sent before closing are still read first.
        ParentEnd partial(socket);
        ParentControlPipe partialControl(partial.workerFd());
        partial.write("ST");
        partial.closeWriter();
        EXPECT_FALSE(partialControl.pollStop());
        EXPECT_TRUE(partialControl.pollStop());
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
    const std::string fromFile = failureOf([] { ParentControlPipe control; });
    const int nullDevice = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(::dup2(nullDevice, STDIN_FILENO), STDIN_FILENO);
    const std::string fromDevice = failureOf([] { ParentControlPipe control; });
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);
    ::close(nullDevice);
    ::close(file);
    EXPECT_EQ(fromFile, "Native program requires its parent's control pipe.");
    EXPECT_EQ(fromDevice, "Native program requires its parent's control pipe.");
    EXPECT_EQ(failureOf([] { ParentControlPipe control(-1); }), "Native program requires its parent's control pipe.");
}

}  // namespace
}  // namespace vexlor::xs
