#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/control_pipe_end.h"

namespace vexlor::xs {

// A control pipe end that a test writes to by hand: bytes arrive in whatever pieces it sends, the parent
// hangs up when told, and any observation or read can fail, as a real pipe cannot be made to.
class ScriptedControlPipeEnd final : public ControlPipeEnd {
public:
    enum class Call { bytesAvailable, parentGone, read };

    // The parent's write: the bytes wait until the worker reads them.
    void send(std::string_view bytes) { waiting_ += bytes; }
    // The parent closes its end; bytes it sent before still wait to be read.
    void hangUp() { hungUp_ = true; }
    // Every later call of this kind fails.
    void fail(Call call) {
        switch (call) {
            case Call::bytesAvailable: failAvailable_ = true; break;
            case Call::parentGone: failGone_ = true; break;
            case Call::read: failRead_ = true; break;
        }
    }
    // Reads return at most this many bytes, as a read cut short would.
    void limitReads(std::size_t bytes) { readLimit_ = bytes; }
    // Something other than a pipe or a socket (a file, a terminal).
    void makeNotAPipe() { pipeOrSocket_ = false; }
    // Bytes sent and not yet read.
    const std::string& waiting() const { return waiting_; }

    bool isPipeOrSocket() const override { return pipeOrSocket_; }
    std::optional<std::size_t> bytesAvailable() override {
        if (failAvailable_) {
            return std::nullopt;
        }
        return waiting_.size();
    }
    std::optional<bool> parentGone() override {
        if (failGone_) {
            return std::nullopt;
        }
        // As poll reports it: readable with bytes waiting, or hung up.
        return hungUp_ || !waiting_.empty();
    }
    std::optional<std::size_t> read(std::span<char> bytes) override {
        if (failRead_) {
            return std::nullopt;
        }
        const std::size_t count = std::min({bytes.size(), waiting_.size(), readLimit_});
        std::copy_n(waiting_.begin(), count, bytes.begin());
        waiting_.erase(0, count);
        return count;
    }

private:
    std::string waiting_;
    std::size_t readLimit_ = std::numeric_limits<std::size_t>::max();
    bool hungUp_ = false;
    bool failAvailable_ = false;
    bool failGone_ = false;
    bool failRead_ = false;
    bool pipeOrSocket_ = true;
};

}  // namespace vexlor::xs
