/*
 * Checks FdControlPipeEnd, which observes the worker's end of a control channel. It is tested
 * against a pipe, a Unix socket pair, and a socket whose parent only shuts its sending side. It is
 * also tested against a regular file, /dev/null, -1 and a closed descriptor. Channel owns both
 * descriptors and closes them when destroyed, and readAll turns a failed read into "read failed".
 * Bytes the parent sent before leaving must be counted and read before parentGone reports true.
 */
#include "platform/linux/fd_control_pipe_end.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include "support/temp_dir.h"

namespace vexlor::xs {
namespace {

enum class Kind { pipe, socket, halfClosedSocket };

// The worker's and the parent's ends of a pipe or a socket pair. A half-closed socket's parent only shuts
// its sending side: the worker then sees input end without a hang-up, as with a TCP peer.
class Channel {
public:
    // fds[0] goes to the worker and fds[1] to the parent: for a pipe these are the read and write
    // ends, so the parent writes and the worker reads.
    explicit Channel(Kind kind) : kind_(kind) {
        int fds[2] = {-1, -1};
        EXPECT_EQ(kind == Kind::pipe ? ::pipe(fds) : ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        workerFd_ = fds[0];
        parentFd_ = fds[1];
    }
    // After closeParent, parentFd_ is -1, and closing -1 just fails with EBADF.
    ~Channel() {
        ::close(parentFd_);
        ::close(workerFd_);
    }
    void send(const std::string& bytes) const {
        ASSERT_EQ(::write(parentFd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void closeParent() {
        // The descriptor stays open; the worker reads end of input without a hang-up.
        if (kind_ == Kind::halfClosedSocket) {
            ASSERT_EQ(::shutdown(parentFd_, SHUT_WR), 0);
            return;
        }
        ::close(parentFd_);
        parentFd_ = -1;
    }
    int workerFd() const { return workerFd_; }

private:
    Kind kind_;
    int workerFd_ = -1;
    int parentFd_ = -1;
};

// limit must not exceed 16, the size of the array the span covers.
std::string readAll(FdControlPipeEnd& end, std::size_t limit) {
    std::array<char, 16> bytes{};
    const std::optional<std::size_t> count = end.read(std::span(bytes.data(), limit));
    return count ? std::string(bytes.data(), *count) : "read failed";
}

TEST(FdControlPipeEnd, CountsReadsAndSeesTheParentGoOnAPipeOrASocket) {
    for (const Kind kind : {Kind::pipe, Kind::socket, Kind::halfClosedSocket}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Channel channel(kind);
        FdControlPipeEnd end(channel.workerFd());
        EXPECT_TRUE(end.isPipeOrSocket());
        EXPECT_EQ(end.bytesAvailable(), 0u);
        EXPECT_EQ(end.parentGone(), false);

        channel.send("STO");
        EXPECT_EQ(end.bytesAvailable(), 3u);
        // A two-byte read leaves "O" buffered for the next read.
        EXPECT_EQ(readAll(end, 2), "ST");
        EXPECT_EQ(readAll(end, 16), "O");

        // Bytes sent before the close are still counted and read; only then does the end read as gone.
        channel.send("P\n");
        channel.closeParent();
        EXPECT_EQ(end.bytesAvailable(), 2u);
        EXPECT_EQ(readAll(end, 16), "P\n");
        EXPECT_EQ(end.bytesAvailable(), 0u);
        EXPECT_EQ(end.parentGone(), true);
    }
}

TEST(FdControlPipeEnd, OnlyAPipeOrASocketCarriesCommands) {
    test::TempDir dir;
    test::writeFileBytes(dir / "input.txt", "STOP\n");
    const int file = ::open((dir / "input.txt").c_str(), O_RDONLY);
    const int nullDevice = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    ASSERT_GE(nullDevice, 0);
    // A readable file or character device is still rejected.
    EXPECT_FALSE(FdControlPipeEnd(file).isPipeOrSocket());
    EXPECT_FALSE(FdControlPipeEnd(nullDevice).isPipeOrSocket());
    EXPECT_FALSE(FdControlPipeEnd(-1).isPipeOrSocket());
    ::close(file);
    ::close(nullDevice);
}

// Once both ends are closed, fds[0] names no open descriptor, and every query must return nullopt
// rather than 0 or false.
TEST(FdControlPipeEnd, AClosedDescriptorCannotBeObserved) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    FdControlPipeEnd end(fds[0]);
    EXPECT_FALSE(end.isPipeOrSocket());
    EXPECT_EQ(end.bytesAvailable(), std::nullopt);
    EXPECT_EQ(end.parentGone(), std::nullopt);
    EXPECT_EQ(readAll(end, 4), "read failed");
}

}  // namespace
}  // namespace vexlor::xs
