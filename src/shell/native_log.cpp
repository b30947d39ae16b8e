/*
 * Counts FFmpeg and libsrt log messages in two process-wide atomic counters instead of printing
 * them. installNativeLogCallback points both libraries' handlers here once per process, and
 * readNativeLogCounters takes the snapshot that event lines carry.
 */
#include "shell/native_log.h"

#include <atomic>
#include <cstdarg>
#include <mutex>

#include <srt/srt.h>
#include <syslog.h>

extern "C" {
#include <libavutil/log.h>
}

namespace vexlor::xs {

namespace {

std::atomic<std::uint64_t> warningCount{0};
std::atomic<std::uint64_t> errorCount{0};
std::once_flag installOnce;

void countNativeMessage(void*, int level, const char*, va_list) {
    // FFmpeg levels get less severe as their numbers rise, so fatal and panic also count as
    // errors; info and debug count nothing.
    if (level <= AV_LOG_ERROR) {
        errorCount.fetch_add(1, std::memory_order_relaxed);
    } else if (level <= AV_LOG_WARNING) {
        warningCount.fetch_add(1, std::memory_order_relaxed);
    }
}

// libsrt logs on its own, beside FFmpeg's log; its messages count the same way and print nothing.
void countSrtMessage(void*, int level, const char*, int, const char*, const char*) {
    // Syslog levels also rank by severity: LOG_ERR and worse are errors, LOG_WARNING is a warning,
    // and notices and below count nothing.
    if (level <= LOG_ERR) {
        errorCount.fetch_add(1, std::memory_order_relaxed);
    } else if (level == LOG_WARNING) {
        warningCount.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

void installNativeLogCallback() {
    // call_once lets several streams open concurrently without installing the handlers twice.
    std::call_once(installOnce, [] {
        av_log_set_callback(countNativeMessage);
        srt_setloghandler(nullptr, countSrtMessage);
        srt_setloglevel(LOG_WARNING);
    });
}

NativeLogCounters readNativeLogCounters() {
    NativeLogCounters counters;
    counters.warnings = warningCount.load(std::memory_order_relaxed);
    counters.errors = errorCount.load(std::memory_order_relaxed);
    return counters;
}

}  // namespace vexlor::xs
