#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "shell/config_document.h"

namespace vexlor::xs {

// What one receive-av run may accept, read from its bootstrap document. The video is always
// 10-bit 4:2:2 planar.
struct AvReceiverBootstrap {
    std::string inputUrl;  // "srt://" or "tcp://"
    std::string expectedProfileId;
    std::string audioEndpointId;  // strict UTF-8 of 1..2048 UTF-16 units
    std::array<std::uint8_t, 16> expectedGeneration{};
    std::uint32_t expectedWidth = 0;
    std::uint32_t expectedHeight = 0;
    std::uint32_t expectedFpsNumerator = 0;
    std::uint32_t expectedFpsDenominator = 0;
    std::uint64_t expiresAtEpochMs = 0;
    std::int64_t authorityDeadlineNs = 0;  // the expiry on the steady clock
};

AvReceiverBootstrap parseAvReceiverBootstrap(const ConfigDocument& document);
// The same at given clock readings, so that the expiry bounds can be tested to the millisecond.
AvReceiverBootstrap parseAvReceiverBootstrap(const ConfigDocument& document, std::uint64_t nowEpochMs,
                                             std::int64_t nowSteadyNs);

// UTC milliseconds since 1970; a reading before 1970 is "AV receiver UTC observation failed.".
std::uint64_t receiverUtcEpochMs();

}  // namespace vexlor::xs
