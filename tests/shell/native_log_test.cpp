/*
 * Checks that the installed libav log callback counts messages by level instead of printing them.
 * While standard error is redirected to a file, each av_log call is bracketed by
 * readNativeLogCounters, and the file must end up empty. FATAL, ERROR and PANIC count as errors,
 * WARNING counts as a warning, and INFO counts as neither. Level 17 lies between AV_LOG_ERROR (16)
 * and AV_LOG_WARNING (24) and counts as a warning, while 25 counts as neither.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "shell/native_log.h"
#include "support/temp_dir.h"

extern "C" {
#include <libavutil/log.h>
}

namespace vexlor::xs {
namespace {

struct LevelCase {
    int level;
    std::uint64_t warnings;
    std::uint64_t errors;
};

TEST(NativeLog, CountsByLevelAndPrintsNothing) {
    installNativeLogCallback();
    installNativeLogCallback();  // a second install changes nothing

    test::TempDir dir;
    const auto capturePath = dir / "stderr.txt";
    // Flushes before swapping descriptor 2 so earlier buffered output does not land in the capture
    // file.
    std::fflush(stderr);
    // Keeps the original standard error so it can be restored afterwards.
    const int saved = dup(2);
    const int capture = open(capturePath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(capture, 0);
    dup2(capture, 2);

    const LevelCase cases[] = {
        {AV_LOG_FATAL, 0, 1}, {AV_LOG_ERROR, 0, 1}, {AV_LOG_WARNING, 1, 0}, {AV_LOG_INFO, 0, 0}, {AV_LOG_PANIC, 0, 1},
        {17, 1, 0},           {25, 0, 0},
    };
    for (const auto& c : cases) {
        const NativeLogCounters before = readNativeLogCounters();
        av_log(nullptr, c.level, "level %d message\n", c.level);
        const NativeLogCounters after = readNativeLogCounters();
        // The counters are cumulative, so only the change made by this one call is compared.
        EXPECT_EQ(after.warnings - before.warnings, c.warnings) << "level " << c.level;
        EXPECT_EQ(after.errors - before.errors, c.errors) << "level " << c.level;
    }

    // Flushes again before restoring, so anything the callback printed reaches the capture file
    // and the empty check sees it.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(capture);
    EXPECT_EQ(test::readFileBytes(capturePath), "");
}

}  // namespace
}  // namespace vexlor::xs
