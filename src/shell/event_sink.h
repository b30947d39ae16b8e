#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vexlor::xs {

// The telemetry file of one command; a closed sink accepts events and writes nothing.
struct EventSink {
    std::ofstream stream;

    bool isOpen() const { return stream.is_open(); }
};

// An empty path gives a closed sink; missing parent directories are created (their failure escapes);
// a file that cannot be opened leaves the sink closed.
EventSink openEventSink(const std::filesystem::path& telemetryPath);

// One line: UTC timestamp, the body as given, then the native log counters.
void writeEvent(EventSink& sink, std::string_view body);

}  // namespace vexlor::xs
