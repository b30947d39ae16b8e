/*
 * Receives one stream on a background thread that the constructor starts: run opens the listener
 * URL through libavformat, appends every chunk it reads until end of input or an error, then
 * publishes the Result under the mutex and wakes finish. finish waits for that signal, sets stop_
 * on timeout, joins the thread and moves the Result out. stop_ also reaches libavformat through an
 * interrupt callback, so a listen or read blocked with no peer gives up once it is set.
 */
#include "support/stream_collector.h"

#include <cerrno>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace vexlor::xs::test {

namespace {

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// A nonzero return tells libavformat to abandon the blocking call it is in.
int stopRequested(void* opaque) { return static_cast<std::atomic<bool>*>(opaque)->load() ? 1 : 0; }

}  // namespace

StreamCollector::StreamCollector(std::string url) : url_(std::move(url)) {
    avformat_network_init();
    thread_ = std::thread([this] { run(); });
}

StreamCollector::~StreamCollector() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void StreamCollector::run() {
    Result result;
    const AVIOInterruptCB interrupt{&stopRequested, &stop_};
    AVIOContext* context = nullptr;
    const int opened = avio_open2(&context, url_.c_str(), AVIO_FLAG_READ, &interrupt, nullptr);
    if (opened < 0) {
        result.end = errorText(opened);
    } else {
        result.connected = true;
        connected_ = true;
        std::vector<unsigned char> buffer(65'536);
        for (;;) {
            const int count = avio_read_partial(context, buffer.data(), static_cast<int>(buffer.size()));
            if (count > 0) {
                result.bytes.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(count));
            } else if (count == AVERROR_EOF) {
                result.end = "end of input";
                break;
            } else if (count < 0) {
                result.end = errorText(count);
                break;
            }
        }
        avio_closep(&context);
    }
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    done_ = true;
    ended_.notify_all();
}

StreamCollector::Result StreamCollector::finish(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(mutex_);
        if (!ended_.wait_for(lock, timeout, [&] { return done_; })) {
            stop_ = true;
        }
    }
    // The join comes after the lock is released, because run must take the same mutex before it
    // can end.
    thread_.join();
    return std::move(result_);
}

}  // namespace vexlor::xs::test
