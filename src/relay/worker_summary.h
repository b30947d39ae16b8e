#pragma once

#include <string>

#include "shell/event_sink.h"

namespace vexlor::xs {

// Ends a command with its summary: the worker-summary event, then the same JSON as the one line on
// standard output. Returns the exit code: 0 when ok, else 65.
int reportWorkerSummary(EventSink& sink, const std::string& summaryJson, bool ok);

}  // namespace vexlor::xs
