#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jpegxs/codec/jxs_error.h"

namespace vexlor::xs {

// MSB-first reader over one sub-packet. Bits past the end read as zero and are counted, so a caller
// decodes without per-bit bounds checks and asks overran() once at the end.
class JxsBitReader {
public:
    JxsBitReader(const std::uint8_t* data, std::size_t sizeBytes) : data_(data), sizeBytes_(sizeBytes) {}

    // The next 64 bits; at least 57 of them are real stream bits (or zero past the end).
    std::uint64_t peek() const {
        const std::size_t byte = bitPosition_ >> 3;
        std::uint64_t word = 0;
        if (byte + 8 <= sizeBytes_) {
            std::memcpy(&word, data_ + byte, 8);
            word = __builtin_bswap64(word);
        } else {
            for (std::size_t index = 0; index < 8 && byte + index < sizeBytes_; ++index) {
                word |= std::uint64_t{data_[byte + index]} << (56 - 8 * index);
            }
        }
        return word << (bitPosition_ & 7);
    }

    // 1 <= count <= 32
    std::uint32_t read(unsigned count) { return static_cast<std::uint32_t>(readUpTo56(count)); }

    // 1 <= count <= 56
    std::uint64_t readUpTo56(unsigned count) {
        const std::uint64_t value = peek() >> (64 - count);
        bitPosition_ += count;
        return value;
    }

    // 0 <= count <= 64
    std::uint64_t readLong(unsigned count) {
        if (count == 0) {
            return 0;
        }
        if (count <= 56) {
            return readUpTo56(count);
        }
        const std::uint64_t high = readUpTo56(32);
        return high << (count - 32) | readUpTo56(count - 32);
    }

    // A run of one bits ended by a zero bit; 32 ones in a row means the stream lost its sync.
    unsigned unary() {
        const unsigned ones = static_cast<unsigned>(std::countl_one(peek()));
        if (ones >= 32) {
            throw JxsError("JPEG XS bit-plane count code exceeds 32 bits.");
        }
        bitPosition_ += ones + 1;
        return ones;
    }

    void skip(std::size_t count) { bitPosition_ += count; }
    void alignToByte() { bitPosition_ = (bitPosition_ + 7) & ~std::size_t{7}; }
    std::size_t bitPosition() const { return bitPosition_; }
    bool overran() const { return bitPosition_ > sizeBytes_ * 8; }

private:
    const std::uint8_t* data_;
    std::size_t sizeBytes_;
    std::size_t bitPosition_ = 0;
};

}  // namespace vexlor::xs
