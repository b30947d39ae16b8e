#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexlor::xs::test {

// One picture as the X server held it once painted: the root window read back with XGetImage, 32-bit
// pixels whose channels sit at the shifts the default visual gives.
struct PaintedPicture {
    std::uint32_t number = 0;
    std::int64_t paintedAtNs = 0;  // steady clock, just before the request that put it on the screen
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t strideBytes = 0;
    unsigned redShift = 0;
    unsigned greenShift = 0;
    unsigned blueShift = 0;
    unsigned bits = 0;  // per channel
    std::vector<std::uint8_t> pixels;
};

// A changing, recognisable screen for capture tests: picture k fills the root window of `display` with
// colour ramps, a sawtooth and a bar that move with k, and k itself in eight big black or white cells
// across the top quarter, so that any capture of it, scaled down and lossily coded, still says which
// picture it is. Picture 0 is on the screen when the constructor returns; a thread of its own then paints
// the next one every `interval`, each in one copy request so that no reader sees half of it.
class ScreenPainter {
public:
    // Throws when the display cannot be opened or its default visual is not 32-bit TrueColor.
    ScreenPainter(const std::string& display, std::chrono::milliseconds interval);
    ~ScreenPainter();
    ScreenPainter(const ScreenPainter&) = delete;
    ScreenPainter& operator=(const ScreenPainter&) = delete;

    // Ends the painting; the screen keeps the last picture.
    void stop();
    std::vector<PaintedPicture> pictures() const;

    // The number that a picture of `width` x `height` with this 10-bit BT.709 limited-range luma plane
    // (16-bit little-endian samples, `strideBytes` apart) shows; empty when a cell is neither clearly
    // black nor clearly white.
    static std::optional<std::uint32_t> numberShown(const std::uint8_t* luma, std::size_t strideBytes,
                                                    std::uint32_t width, std::uint32_t height);

private:
    struct Connection;
    void paint(std::uint32_t number);
    void run(std::chrono::milliseconds interval);

    std::unique_ptr<Connection> connection_;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopRequested_ = false;
    std::vector<PaintedPicture> pictures_;
    std::thread thread_;
};

}  // namespace vexlor::xs::test
