#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vexlor::xs {

// Big-endian bit writer with a 64-bit accumulator kept in registers: one append per code, a 32-bit store
// whenever 32 bits are complete (put), or in the packer's line loops an 8-byte store per append (putBytewise).
// The caller guarantees room in the output (its sizes come from the model) and 8 bytes of slack after it.
class JxsBitWriter {
public:
    explicit JxsBitWriter(std::uint8_t* out) : out_(out), start_(out) {}

    // Appends the low `count` bits of value, count <= 32.
    void put(std::uint32_t value, unsigned count) {
        accumulator_ = (accumulator_ << count) | value;
        pending_ += count;
        if (pending_ >= 32) {
            pending_ -= 32;
            const auto word = __builtin_bswap32(static_cast<std::uint32_t>(accumulator_ >> pending_));
            std::memcpy(out_, &word, 4);
            out_ += 4;
        }
    }

    // Stores every complete byte, leaving fewer than 8 bits pending: the state putBytewise needs. Stores 8 bytes
    // at the current position.
    void flushWholeBytes() {
        if (pending_ == 0) return;
        storeWholeBytes();
    }

    // Appends count <= 64 bits with fewer than 8 bits pending before and after (see flushWholeBytes): one 8-byte
    // store at the current position, and no branch for the usual fields of up to 56 bits. Wider fields cost a
    // branch that is rarely taken, where a 32-bit accumulator would branch on every field over 32 bits.
    void putBytewise(std::uint64_t value, unsigned count) {
        if (count > 56) [[unlikely]] {
            appendBytewise(value >> 32, count - 32);
            value = static_cast<std::uint32_t>(value);
            count = 32;
        }
        appendBytewise(value, count);
    }

    // Pads with zero bits to a byte boundary and stores every complete byte.
    void alignAndFlush() {
        const unsigned padding = (8 - pending_ % 8) % 8;
        accumulator_ <<= padding;
        pending_ += padding;
        while (pending_ > 0) {
            pending_ -= 8;
            *out_++ = static_cast<std::uint8_t>(accumulator_ >> pending_);
        }
        accumulator_ = 0;
    }

    // Bytes written so far; exact only after alignAndFlush().
    std::size_t bytesWritten() const { return static_cast<std::size_t>(out_ - start_); }
    std::uint8_t* position() const { return out_; }

private:
    void appendBytewise(std::uint64_t value, unsigned count) {
        accumulator_ = (accumulator_ << count) | value;
        pending_ += count;
        storeWholeBytes();
    }

    // With no bit pending the shift is 0 and the store writes bytes past the position, which later ones overwrite.
    void storeWholeBytes() {
        const auto word = __builtin_bswap64(accumulator_ << ((64 - pending_) & 63));
        std::memcpy(out_, &word, 8);
        out_ += pending_ >> 3;
        pending_ &= 7;
    }

    std::uint8_t* out_;
    std::uint8_t* start_;
    std::uint64_t accumulator_ = 0;
    unsigned pending_ = 0;
};

}  // namespace vexlor::xs
