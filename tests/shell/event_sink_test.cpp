/*
 * Checks the JSON Lines telemetry sink. openEventSink creates missing parent directories and
 * appends to an existing file. writeEvent turns each caller-supplied fragment of members into one
 * line that starts with a UTC "ts" field to whole seconds and ends with the current native log
 * warning and error counts. A sink opened on an empty path, or on a path it cannot open, reports
 * isOpen false and writes to it leave no file.
 */
#include <gtest/gtest.h>

#include <regex>

#include "shell/event_sink.h"
#include "shell/native_log.h"
#include "support/temp_dir.h"

namespace vexlor::xs {
namespace {

TEST(EventSink, WritesOneExactLinePerEventInACreatedTree) {
    test::TempDir dir;
    const auto path = dir / "a" / "b" / "telemetry.jsonl";
    // These counters are expected in each line's tail, so no native logging may happen between
    // this read and the writes.
    const NativeLogCounters counters = readNativeLogCounters();
    {
        // The sink lives in an inner scope so it is destroyed before the file is read back.
        EventSink sink = openEventSink(path);
        ASSERT_TRUE(sink.isOpen());
        writeEvent(sink, "\"event\":\"worker-start\",\"mode\":\"publish\"");
        writeEvent(sink, "\"event\":\"publish-end\"");
    }
    const std::string text = test::readFileBytes(path);
    const std::string tail = ",\"nativeWarningCount\":" + std::to_string(counters.warnings) +
                             ",\"nativeErrorCount\":" + std::to_string(counters.errors) + "}\n";
    // Captures the first line's timestamp in the form YYYY-MM-DDTHH:MM:SSZ; the exact comparison
    // below then requires the second line to reuse it.
    const std::regex line("\\{\"ts\":\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\",(.*)");
    std::smatch first;
    // The + 1 keeps the newline; if there is none, npos + 1 wraps to 0, the substring is empty and
    // the search fails.
    const std::string firstLine = text.substr(0, text.find('\n') + 1);
    ASSERT_TRUE(std::regex_search(firstLine, first, line)) << text;
    const std::string ts = first[1];
    EXPECT_EQ(text, "{\"ts\":\"" + ts + "\",\"event\":\"worker-start\",\"mode\":\"publish\"" + tail + "{\"ts\":\"" +
                        ts + "\",\"event\":\"publish-end\"" + tail)
        << "two events in one second share their ts";
}

TEST(EventSink, SecondRunAppends) {
    test::TempDir dir;
    const auto path = dir / "t.jsonl";
    // Each pass opens a fresh sink on the same path, so two newlines prove the second open
    // appended instead of truncating.
    for (int run = 0; run < 2; ++run) {
        EventSink sink = openEventSink(path);
        writeEvent(sink, "\"event\":\"run\"");
    }
    const std::string text = test::readFileBytes(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(EventSink, EmptyPathIsAClosedSinkThatWritesNothing) {
    test::TempDir dir;
    EventSink sink = openEventSink({});
    EXPECT_FALSE(sink.isOpen());
    writeEvent(sink, "\"event\":\"dropped\"");
    // Nothing at all may have been created in the temporary directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(EventSink, UnopenableFileLeavesTheSinkClosed) {
    test::TempDir dir;
    EventSink sink = openEventSink(dir.path());  // a directory cannot be opened as a file
    EXPECT_FALSE(sink.isOpen());
}

}  // namespace
}  // namespace vexlor::xs
