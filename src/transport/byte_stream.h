#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexlor::xs {

// A byte source: read fills the span from its start; 0 is the one and only end-of-input marker.
class ByteStreamReader {
public:
    virtual ~ByteStreamReader() = default;
    virtual std::uint64_t read(std::span<std::byte> destination) = 0;
};

// A byte sink: write takes every byte of the span or throws; flush pushes buffered bytes on their way.
// Destroying a sink never blocks and may drop what it has not delivered; finish is the orderly end that
// returns once every byte written has reached its destination, or throws. After finish only
// destruction is allowed.
class ByteStreamWriter {
public:
    virtual ~ByteStreamWriter() = default;
    virtual void write(std::span<const std::byte> source) = 0;
    virtual void flush() = 0;
    virtual void finish() { flush(); }
};

}  // namespace vexlor::xs
