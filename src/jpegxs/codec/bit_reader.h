#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jpegxs/codec/jxs_error.h"

namespace vexlor::xs {

// MSB-first reader over one sub-packet. Bits past the end read as zero and are counted, so a caller
// decodes without per-symbol bounds checks and asks overran() once at the end.
class JxsBitReader {
public:
    JxsBitReader(const std::uint8_t* data, std::size_t sizeBytes)
        : begin_(data), next_(data), end_(data + sizeBytes), sizeBits_(sizeBytes * 8) {}

    // Tops the window up to at least 56 valid bits.
    void refill() {
        if (end_ - next_ >= 8) {
            std::uint64_t word;
            std::memcpy(&word, next_, 8);
            word_ |= __builtin_bswap64(word) >> available_;
            next_ += (63 - available_) >> 3;
            available_ |= 56;
            return;
        }
        refillTail();
    }

    // The window: the next bits MSB first, at least 56 of them valid after refill() (zero past the end).
    std::uint64_t window() const { return word_; }
    void consume(unsigned count) {
        word_ <<= count;
        available_ -= count;
    }

    // 1 <= count <= 32
    std::uint32_t read(unsigned count) {
        refill();
        const auto value = static_cast<std::uint32_t>(word_ >> (64 - count));
        consume(count);
        return value;
    }

    // 0 <= count <= 64
    std::uint64_t readLong(unsigned count) {
        if (count == 0) {
            return 0;
        }
        refill();
        if (count <= 56) {
            const std::uint64_t value = word_ >> (64 - count);
            consume(count);
            return value;
        }
        const std::uint64_t high = read(32);
        return high << (count - 32) | read(count - 32);
    }

    // A run of one bits ended by a zero bit; 32 ones in a row means the stream lost its sync.
    unsigned unary() {
        // A codeword takes at most 32 bits, so a window of 32 or more needs no refill.
        if (available_ < 32) {
            refill();
        }
        const auto ones = static_cast<unsigned>(std::countl_one(word_));
        if (ones >= 32) {
            throw JxsError("JPEG XS bit-plane count code exceeds 32 bits.");
        }
        consume(ones + 1);
        return ones;
    }

    std::size_t bitPosition() const { return static_cast<std::size_t>(next_ - begin_) * 8 + zeroBits_ - available_; }
    void alignToByte() {
        const unsigned partial = static_cast<unsigned>(bitPosition() & 7);
        if (partial != 0) {
            refill();
            consume(8 - partial);
        }
    }
    bool overran() const { return bitPosition() > sizeBits_; }

    // The sub-packet itself, for kernels that find their bit positions up front and then seek().
    const std::uint8_t* data() const { return begin_; }
    std::size_t sizeBytes() const { return static_cast<std::size_t>(end_ - begin_); }
    // Moves to any bit position, past the end included (the bits skipped there count as overrun).
    void seek(std::size_t bitPosition) {
        word_ = 0;
        available_ = 0;
        if (bitPosition > sizeBits_) {
            next_ = end_;
            zeroBits_ = bitPosition - sizeBits_;
            return;
        }
        next_ = begin_ + bitPosition / 8;
        zeroBits_ = 0;
        if (const auto partial = static_cast<unsigned>(bitPosition & 7); partial != 0) {
            refill();
            consume(partial);
        }
    }

private:
    void refillTail() {
        while (available_ <= 56) {
            std::uint64_t byte = 0;
            if (next_ < end_) {
                byte = *next_++;
            } else {
                zeroBits_ += 8;  // past the end: zeros, counted so overran() sees them
            }
            word_ |= byte << (56 - available_);
            available_ += 8;
        }
    }

    const std::uint8_t* begin_;
    const std::uint8_t* next_;
    const std::uint8_t* end_;
    std::size_t sizeBits_;
    std::size_t zeroBits_ = 0;
    std::uint64_t word_ = 0;
    unsigned available_ = 0;
};

}  // namespace vexlor::xs
