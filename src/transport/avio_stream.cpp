#include "transport/avio_stream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <srt/srt.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "platform/clock.h"
#include "shell/native_log.h"

namespace vexlor::xs {

namespace {

constexpr std::int64_t kOpenBudgetMs = 5'000;
constexpr std::int64_t kTransferBudgetMs = 1'000;
constexpr int kMaxReadBytes = 65'536;
constexpr std::int64_t kMaxBudgetMs = 10'000;
constexpr std::int64_t kDeliveryPollNs = 1'000'000;
// Beyond the peer's latency, finish waits one round trip and this much more, so that the peer's reader
// has taken the last packet before the connection can end.
constexpr std::int64_t kPlayoutMarginMs = 20;

constexpr const char* undeliveredMessage = "VXLF AVIO output could not deliver every byte to its peer.";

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

bool hasClassNamed(void* object, const char* name) {
    if (object == nullptr) {
        return false;
    }
    const AVClass* objectClass = *static_cast<const AVClass* const*>(object);
    return objectClass != nullptr && std::strcmp(objectClass->class_name, name) == 0;
}

struct SrtConnection {
    SRTSOCKET socket = SRT_INVALID_SOCK;
    std::int64_t peerLatencyMs = 0;  // how long the peer holds each packet back for its reader
};

// libavformat keeps the socket of an srt:// stream to itself. Its protocol context is reachable through
// the public option tree (the AVIO context, its URL context, the protocol's own context, each known by
// its class name) and opens with its class and the socket; what is found there is used only when SRT
// knows it as a connected socket.
std::optional<SrtConnection> srtConnectionOf(AVIOContext* context) {
    void* const urlContext = av_opt_child_next(context, nullptr);
    if (!hasClassNamed(urlContext, "URLContext")) {
        return std::nullopt;
    }
    void* const protocolContext = av_opt_child_next(urlContext, nullptr);
    if (!hasClassNamed(protocolContext, "libsrt")) {
        return std::nullopt;
    }
    struct ProtocolContextStart {
        const AVClass* protocolClass;
        int socket;
    };
    SrtConnection connection;
    std::memcpy(&connection.socket, static_cast<const char*>(protocolContext) + offsetof(ProtocolContextStart, socket),
                sizeof connection.socket);
    int latencyMs = 0;
    int size = sizeof latencyMs;
    if (srt_getsockstate(connection.socket) != SRTS_CONNECTED ||
        srt_getsockflag(connection.socket, SRTO_PEERLATENCY, &latencyMs, &size) != 0 || latencyMs < 0) {
        return std::nullopt;
    }
    connection.peerLatencyMs = latencyMs;
    return connection;
}

std::int64_t boundedBudgetMs(std::int64_t budgetMs) { return std::clamp<std::int64_t>(budgetMs, 1, kMaxBudgetMs); }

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
    AvioByteStreamWriter(std::shared_ptr<AvioControl> control, AvioContextPtr context, bool srt)
        : control_(std::move(control)),
          context_(std::move(context)),
          srt_(srt),
          srtConnection_(srt ? srtConnectionOf(context_.get()) : std::nullopt) {}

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

    // Live SRT discards at close what its peer has not acknowledged, and the peer discards what it still
    // holds back for its latency, so an SRT stream is finished only once both have run out.
    void finish() override {
        flush();
        if (srt_) {
            if (!srtConnection_) {
                throw std::runtime_error(undeliveredMessage);
            }
            if (awaitAcknowledgement(srtConnection_->socket)) {
                awaitPeerPlayout(srtConnection_->socket);
            }
        }
    }

private:
    // True when the peer has acknowledged every byte and is still connected. False when the peer has ended
    // the connection itself: an orderly end of its own (a peer that vanished without one still looks
    // connected, well past this wait), after which there is nobody to deliver to.
    bool awaitAcknowledgement(SRTSOCKET socket) {
        SRT_TRACEBSTATS before{};
        if (srt_getsockstate(socket) != SRTS_CONNECTED || srt_bstats(socket, &before, 0) != 0) {
            return false;
        }
        // Lost packets are sent again for as long as the peer's latency allows, then dropped.
        control_->beginOperation(boundedBudgetMs(kTransferBudgetMs + srtConnection_->peerLatencyMs));
        while (true) {
            std::size_t blocks = 0;
            std::size_t bytes = 0;
            // Its result is the time span the buffer holds, or -1 once SRT has let go of an ended connection.
            if (srt_getsndbuffer(socket, &blocks, &bytes) < 0 || srt_getsockstate(socket) != SRTS_CONNECTED) {
                return false;
            }
            if (bytes == 0) {
                break;
            }
            waitOrStop(steadyNowNs() + kDeliveryPollNs);
        }
        control_->endOperation();
        SRT_TRACEBSTATS after{};
        if (srt_bstats(socket, &after, 0) == 0 && after.pktSndDropTotal != before.pktSndDropTotal) {
            throw std::runtime_error(undeliveredMessage);
        }
        return true;
    }

    void awaitPeerPlayout(SRTSOCKET socket) {
        SRT_TRACEBSTATS stats{};
        const std::int64_t roundTripMs =
            srt_bstats(socket, &stats, 0) == 0 ? static_cast<std::int64_t>(stats.msRTT) : 0;
        const std::int64_t waitMs = boundedBudgetMs(srtConnection_->peerLatencyMs + roundTripMs + kPlayoutMarginMs);
        control_->beginOperation(boundedBudgetMs(waitMs + kTransferBudgetMs));
        const std::int64_t endNs = steadyNowNs() + waitMs * 1'000'000;
        // A peer that ends the connection first has taken what it wanted.
        while (steadyNowNs() < endNs && srt_getsockstate(socket) == SRTS_CONNECTED) {
            waitOrStop(std::min(endNs, steadyNowNs() + 10 * kDeliveryPollNs));
        }
        control_->endOperation();
    }

    void waitOrStop(std::int64_t untilNs) {
        if (control_->poll()) {
            control_->throwIfStopped();
        }
        sleepUntilSteadyNs(untilNs);
    }

    std::shared_ptr<AvioControl> control_;
    AvioContextPtr context_;  // after control_: closing may still poll the control
    bool srt_;
    std::optional<SrtConnection> srtConnection_;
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
    const bool srt = url.starts_with("srt://");
    return std::make_unique<AvioByteStreamWriter>(std::move(control), std::move(context), srt);
}

}  // namespace vexlor::xs
