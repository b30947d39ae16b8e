#include "transport/avio_stream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <string>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "shell/native_log.h"

namespace vexlor::xs {

namespace {

constexpr std::int64_t kOpenBudgetMs = 5'000;
constexpr std::int64_t kTransferBudgetMs = 1'000;
constexpr int kMaxReadBytes = 65'536;

std::string ffmpegErrorText(int code) {
    char text[64] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

int interruptRequested(void* opaque) { return static_cast<AvioControl*>(opaque)->poll() ? 1 : 0; }

// Closes without the final flush: marking the context failed first makes closing skip it, so closing
// never waits on the network. A writer's unflushed bytes are dropped; a reader has none.
struct AvioContextClose {
    void operator()(AVIOContext* context) const {
        context->error = AVERROR_EXIT;
        avio_closep(&context);
    }
};

using AvioContextPtr = std::unique_ptr<AVIOContext, AvioContextClose>;

AvioContextPtr openContext(std::string_view url, int flags, AvioControl& control) {
    const bool writer = (flags & AVIO_FLAG_WRITE) != 0;
    installNativeLogCallback();
    avformat_network_init();
    control.beginOperation(kOpenBudgetMs);
    const AVIOInterruptCB interrupt{&interruptRequested, &control};
    AVIOContext* opened = nullptr;
    const std::string urlText(url);
    AVDictionary* options = nullptr;
    if (writer && url.starts_with("tcp://")) {
        // Without it TCP holds a small packet back until the peer acknowledges the one before, which
        // delays a few milliseconds of audio by the peer's delayed acknowledgement (about 40 ms), as
        // much as a live receiver's whole device buffer. An option in the URL still decides.
        av_dict_set(&options, "tcp_nodelay", "1", 0);
    }
    const int result = avio_open2(&opened, urlText.c_str(), flags, &interrupt, &options);
    av_dict_free(&options);
    AvioContextPtr context(opened);
    if (result < 0) {
        context.reset();
        if (writer || result == AVERROR_EXIT) {
            control.endOperation();
        }
        throw std::runtime_error(std::string(writer ? "Unable to open VXLF AVIO output stream: "
                                                    : "Unable to open VXLF AVIO input stream: ") +
                                 ffmpegErrorText(result));
    }
    try {
        control.endOperation();
    } catch (...) {
        control.cancel();
        throw;
    }
    return context;
}

class AvioByteStreamReader final : public ByteStreamReader {
public:
    AvioByteStreamReader(std::shared_ptr<AvioControl> control, bool peerCloseIsIoError, AvioContextPtr context)
        : control_(std::move(control)), context_(std::move(context)), peerCloseIsIoError_(peerCloseIsIoError) {}

    AvioByteStreamReader(const AvioByteStreamReader&) = delete;
    AvioByteStreamReader& operator=(const AvioByteStreamReader&) = delete;

    ~AvioByteStreamReader() override { control_->cancel(); }

    std::uint64_t read(std::span<std::byte> destination) override {
        if (destination.empty()) {
            throw std::runtime_error("VXLF AVIO read output is empty.");
        }
        control_->beginOperation(kTransferBudgetMs);
        const int request = static_cast<int>(std::min<std::size_t>(destination.size(), kMaxReadBytes));
        const int count =
            avio_read_partial(context_.get(), reinterpret_cast<unsigned char*>(destination.data()), request);
        if (count >= 0 || count == AVERROR_EOF || count == AVERROR_EXIT) {
            control_->endOperation();
            if (count > 0) {
                return static_cast<std::uint64_t>(count);
            }
            if (count != AVERROR_EXIT) {
                return 0;
            }
        } else if (peerCloseIsIoError_ && count == AVERROR(EIO)) {
            // libavformat's SRT protocol reports the peer's shutdown this way; it has no end-of-input code.
            control_->endOperation();
            return 0;
        }
        throw std::runtime_error("VXLF AVIO input read failed: " + ffmpegErrorText(count));
    }

private:
    std::shared_ptr<AvioControl> control_;
    AvioContextPtr context_;  // after control_: closing may still poll the control
    bool peerCloseIsIoError_;
};

class AvioByteStreamWriter final : public ByteStreamWriter {
public:
    AvioByteStreamWriter(std::shared_ptr<AvioControl> control, AvioContextPtr context)
        : control_(std::move(control)), context_(std::move(context)) {}

    AvioByteStreamWriter(const AvioByteStreamWriter&) = delete;
    AvioByteStreamWriter& operator=(const AvioByteStreamWriter&) = delete;

    // Unflushed bytes are dropped: closing must not block on the network.
    ~AvioByteStreamWriter() override { control_->cancel(); }

    void write(std::span<const std::byte> source) override {
        if (source.size() > static_cast<std::size_t>(INT_MAX)) {
            throw std::runtime_error("VXLF AVIO output write chunk is too large.");
        }
        control_->beginOperation(kTransferBudgetMs);
        avio_write(context_.get(), reinterpret_cast<const unsigned char*>(source.data()),
                   static_cast<int>(source.size()));
        control_->endOperation();
        if (context_->error < 0) {
            throw std::runtime_error("VXLF AVIO output write failed: " + ffmpegErrorText(context_->error));
        }
    }

    void flush() override {
        control_->beginOperation(kTransferBudgetMs);
        avio_flush(context_.get());
        control_->endOperation();
        if (context_->error < 0) {
            throw std::runtime_error("VXLF AVIO output flush failed: " + ffmpegErrorText(context_->error));
        }
    }

private:
    std::shared_ptr<AvioControl> control_;
    AvioContextPtr context_;  // after control_: closing may still poll the control
};

std::shared_ptr<AvioControl> controlOrNew(std::shared_ptr<AvioControl> control) {
    return control ? std::move(control) : std::make_shared<AvioControl>();
}

}  // namespace

std::unique_ptr<ByteStreamReader> openAvioReader(std::string_view url, std::shared_ptr<AvioControl> control) {
    control = controlOrNew(std::move(control));
    AvioContextPtr context = openContext(url, AVIO_FLAG_READ, *control);
    const bool srt = url.starts_with("srt://");
    return std::make_unique<AvioByteStreamReader>(std::move(control), srt, std::move(context));
}

std::unique_ptr<ByteStreamWriter> openAvioWriter(std::string_view url, std::shared_ptr<AvioControl> control) {
    control = controlOrNew(std::move(control));
    AvioContextPtr context = openContext(url, AVIO_FLAG_WRITE, *control);
    return std::make_unique<AvioByteStreamWriter>(std::move(control), std::move(context));
}

}  // namespace vexlor::xs
