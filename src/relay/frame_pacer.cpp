/*
 * Paces frames by their ids. pace anchors on the first frame that has a usable rate, then sleeps
 * each later frame until its slot relative to the anchor. frameIntervalUs turns the header's rate
 * into a rounded interval in microseconds.
 */
#include "relay/frame_pacer.h"

namespace vexlor::xs {

std::int64_t FramePacer::pace(const VxlfFrameHeader& header) {
    // Without a usable rate there is no pacing, and the anchor is left unset.
    if (header.fpsNumerator == 0 || header.fpsDenominator == 0) {
        return 0;
    }
    const std::int64_t now = clock_->steadyNs();
    if (!anchored_) {
        anchored_ = true;
        anchorFrameId_ = header.frameId;
        anchorTimeNs_ = now;
        return 0;
    }
    // Ids at or before the anchor are released at once.
    if (header.frameId <= anchorFrameId_) {
        return 0;
    }
    // For example, 30000/1001 fps gives about 33,366,666.7 ns per frame.
    const double frameNs = static_cast<double>(header.fpsDenominator) * 1e9 / static_cast<double>(header.fpsNumerator);
    const double offsetNs = frameNs * static_cast<double>(header.frameId - anchorFrameId_);
    // An id far ahead can put the offset beyond any clock value; it re-anchors like any frame past the bound.
    const std::int64_t target = saturatedDeadlineNs(anchorTimeNs_, offsetNs);
    if (target > now + kReanchorBoundNs) {
        anchorTimeNs_ = now;
        anchorFrameId_ = header.frameId;
        return 0;
    }
    if (target <= now) {
        return 0;
    }
    clock_->sleepUntilSteadyNs(target);
    // Whole milliseconds, truncated: a 16.7 ms wait reports 16.
    return (target - now) / 1'000'000;
}

std::uint64_t frameIntervalUs(const VxlfFrameHeader& header) {
    if (header.fpsNumerator == 0 || header.fpsDenominator == 0) {
        return 0;
    }
    const double fps = static_cast<double>(header.fpsNumerator) / static_cast<double>(header.fpsDenominator);
    // Rounded to the nearest µs: 30000/1001 fps gives 33366.67, which rounds to 33367.
    return static_cast<std::uint64_t>(1'000'000.0 / fps + 0.5);
}

}  // namespace vexlor::xs
