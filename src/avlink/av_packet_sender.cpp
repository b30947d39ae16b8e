/*
 * Writes one media packet to the publisher connection under the target's authority and the 100 ms
 * residence rule, checking both before and after the write. It assigns the next sequence number
 * and the source identity, and bounds the connection operation by whichever deadline comes first.
 * It then writes the header and payload and flushes.
 */
#include "avlink/av_packet_sender.h"

#include <limits>

#include "avlink/av_publisher_clock.h"
#include "platform/failure.h"

namespace vexlor::xs {

AvPacketSender::AvPacketSender(const AvPublisherTarget& target, std::uint64_t origin100ns, const Clock& clock,
                               AvioControl& control, ByteStreamWriter& writer, const AvCaptureControl& video)
    : target_(target), origin100ns_(origin100ns), clock_(clock), control_(control), writer_(writer), video_(video) {}

void AvPacketSender::send(AvPacket& packet, std::uint64_t referenceNs, bool repeated) {
    target_.checkAuthority(clock_);
    const std::uint64_t nowNs = avPublisherSourceTimeNs(clock_, origin100ns_);
    requireAvResident(referenceNs, nowNs);
    if (repeated) {
        video_.checkHealth();
    }

    // The steady instant at which the reference time turns 100 ms old, unless the authority ends first.
    const std::int64_t steadyNs = clock_.steadyNs();
    // This is positive, since the residence check above has already failed any reference 100 ms
    // old.
    const auto remainingNs = static_cast<std::int64_t>(kAvResidenceNs - (nowNs - referenceNs));
    // Compared by subtraction rather than by adding. With steady 1e9, 40 ms remaining and the
    // authority at 1.02e9, the authority deadline wins.
    const std::int64_t ownerDeadlineNs =
        steadyNs > target_.authorityDeadlineNs - remainingNs ? target_.authorityDeadlineNs : steadyNs + remainingNs;
    control_.setOwnerDeadline(ownerDeadlineNs);
    control_.beginOperation(100);

    // A number is never reused: at the maximum the sender fails instead of wrapping.
    if (sequence_ == std::numeric_limits<std::uint64_t>::max()) {
        fail("AV publisher packet sequence exhausted.");
    }
    ++sequence_;
    packet.sequence = sequence_;
    packet.sourceGeneration = target_.sourceGeneration;
    packet.profileId = target_.profileId;
    // The payload is written from where it lies: a 1080p access unit is not copied per packet.
    const auto header = encodeAvPacketHeader(packet);
    control_.endOperation();

    writer_.write(std::as_bytes(std::span(header)));
    writer_.write(std::as_bytes(std::span(packet.payload)));
    writer_.flush();
    control_.endOperation();

    target_.checkAuthority(clock_);
    requireAvResident(referenceNs, avPublisherSourceTimeNs(clock_, origin100ns_));
    if (repeated) {
        video_.checkHealth();
    }
}

}  // namespace vexlor::xs
