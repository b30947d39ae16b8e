#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/wake_event.h"

// The pixels of one screen rectangle as they change: what program video capture reads.
namespace vexlor::xs {

// Where each channel sits in a 32-bit pixel, and how many bits it has.
struct ScreenPixelLayout {
    unsigned redShift = 16, greenShift = 8, blueShift = 0;
    unsigned bits = 8;
};

struct ScreenRectangle {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// How a wait of a screen source ended.
enum class ScreenWake {
    Stop,    // the stop event is signalled
    Damage,  // the screen reported changed content
    Quiet,   // the timeout passed, or the server sent something other than a change
    Failed,  // the wait itself failed
};

// An open capture of one screen rectangle, used by one thread.
class ScreenSource {
public:
    virtual ~ScreenSource() = default;

    // Waits at most timeoutNs for changed content or the stop event. Changes that arrived before the
    // call are reported at once.
    virtual ScreenWake waitForDamage(const WakeEvent& stop, std::int64_t timeoutNs) = 0;

    // Reads the rectangle; false when the platform refused (the screen changed under it).
    virtual bool grab() = 0;
    // The source-clock counter (Clock::sourceCount) when the last image was read; empty when it could
    // not be observed.
    virtual std::optional<std::uint64_t> frameSourceCount() const = 0;
    // The last image read: rows of 32-bit pixels, strideBytes() apart.
    virtual const std::uint8_t* pixels() const = 0;
    virtual std::size_t strideBytes() const = 0;
    virtual const ScreenPixelLayout& layout() const = 0;

    // Shortest time between two reads: one refresh of the output showing the rectangle.
    virtual std::int64_t refreshIntervalNs() const = 0;
};

}  // namespace vexlor::xs
