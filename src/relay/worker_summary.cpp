/*
 * Emits a command's summary JSON both as a worker-summary event and as one flushed line on
 * standard output, and maps ok to exit code 0 or 65.
 */
#include "relay/worker_summary.h"

#include <cstdio>

#include "shell/json_members.h"

namespace vexlor::xs {

int reportWorkerSummary(EventSink& sink, const std::string& summaryJson, bool ok) {
    writeEvent(sink, eventBody("worker-summary").addRaw("summary", summaryJson).text());
    const std::string line = summaryJson + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return ok ? 0 : 65;
}

}  // namespace vexlor::xs
