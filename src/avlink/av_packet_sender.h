#pragma once

#include <cstdint>

#include "avlink/av_publisher_services.h"
#include "avlink/av_publisher_target.h"
#include "platform/clock.h"
#include "transport/avio_control.h"
#include "transport/byte_stream.h"
#include "wire/av_packet.h"

namespace vexlor::xs {

// The only writer of a publisher's connection: numbers each packet (one sequence from 1 across audio and
// video), stamps the source identity and writes it before the media it carries is 100 ms old.
class AvPacketSender {
public:
    // Everything referred to must outlive the sender; `video` is the capture a repeat depends on.
    AvPacketSender(const AvPublisherTarget& target, std::uint64_t origin100ns, const Clock& clock, AvioControl& control,
                   ByteStreamWriter& writer, const AvCaptureControl& video);

    // Writes `packet` (its sequence and identity are filled in here). referenceNs is the time, since the
    // origin, whose age bounds the write; repeated marks a re-sent video frame. Nothing is retried: after
    // a failure the connection is left as it is and the run must end.
    void send(AvPacket& packet, std::uint64_t referenceNs, bool repeated);

    std::uint64_t lastSequence() const { return sequence_; }

private:
    const AvPublisherTarget& target_;
    std::uint64_t origin100ns_;
    const Clock& clock_;
    AvioControl& control_;
    ByteStreamWriter& writer_;
    const AvCaptureControl& video_;
    std::uint64_t sequence_ = 0;
};

}  // namespace vexlor::xs
