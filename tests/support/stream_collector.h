#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vexlor::xs::test {

// The far end of a stream a worker sends: listens on an AVIO listener URL (tcp://127.0.0.1:P?listen=1,
// srt://127.0.0.1:P?mode=listener) on its own thread, takes the first peer and keeps every byte it sends
// until it closes its end. libavformat does the listening, so the test's side of the link is the same
// library a real receiver uses, not the worker's own transport code.
class StreamCollector {
public:
    struct Result {
        bool connected = false;  // a peer arrived
        std::string bytes;
        std::string end;  // how the input ended: "end of input", or FFmpeg's error text
    };

    explicit StreamCollector(std::string url);
    ~StreamCollector();
    StreamCollector(const StreamCollector&) = delete;
    StreamCollector& operator=(const StreamCollector&) = delete;

    bool connected() const { return connected_; }

    // Waits up to `timeout` for the peer to close its end, then stops listening or reading and hands
    // back what arrived. Once only.
    Result finish(std::chrono::milliseconds timeout);

private:
    void run();

    std::string url_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    Result result_;
    std::thread thread_;
};

}  // namespace vexlor::xs::test
