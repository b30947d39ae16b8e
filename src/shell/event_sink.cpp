/*
 * Opens one command's telemetry file for appending and writes one JSON line per event. Each line
 * wraps the caller's body between a UTC timestamp and the process-wide native log counters, which
 * are read when the line is written.
 */
#include "shell/event_sink.h"

#include "platform/clock.h"
#include "shell/native_log.h"

namespace vexlor::xs {

EventSink openEventSink(const std::filesystem::path& telemetryPath) {
    EventSink sink;
    if (telemetryPath.empty()) {
        return sink;
    }
    const std::filesystem::path parent = telemetryPath.parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent);
    }
    // Binary append mode keeps earlier lines and writes each "\n" as given.
    sink.stream.open(telemetryPath, std::ios::binary | std::ios::app);
    return sink;
}

void writeEvent(EventSink& sink, std::string_view body) {
    if (!sink.isOpen()) {
        return;
    }
    const NativeLogCounters counters = readNativeLogCounters();
    const std::string stamp = formatUtcSecond(utcEpochSeconds());
    // The body goes between the commas unchanged, so it must be bare members without braces, such
    // as JsonMembers::text() returns.
    sink.stream << "{\"ts\":\"" << stamp << "\"," << body << ",\"nativeWarningCount\":" << counters.warnings
                << ",\"nativeErrorCount\":" << counters.errors << "}\n";
}

}  // namespace vexlor::xs
