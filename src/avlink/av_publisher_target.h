#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "shell/config_document.h"

namespace vexlor::xs {

// Everything one publish-av run does, read from its target document and checked against fixed bounds.
struct AvPublisherTarget {
    std::string windowsDeviceName;  // strict UTF-8 of 1..32 UTF-16 units
    std::string monitorDevicePath;  // 1..2048 units
    std::int32_t displayLeft = 0;
    std::int32_t displayTop = 0;
    std::uint32_t captureWidth = 0;
    std::uint32_t captureHeight = 0;
    std::string audioEndpointId;  // 1..2048 units
    std::string outputUrl;        // "srt://" or "tcp://", handed on unchanged
    std::string profileId;
    std::array<std::uint8_t, 16> sourceGeneration{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fpsNumerator = 0;
    std::uint32_t fpsDenominator = 0;
    std::uint64_t bitrateBps = 0;
    std::uint64_t expiresAtEpochMs = 0;
    bool renderLoopback = false;
    std::int64_t authorityDeadlineNs = 0;  // the expiry on the steady clock

    // Throws "AV publisher authority expired." once either clock of `clock` has reached the expiry.
    void checkAuthority(const Clock& clock = systemClock()) const;
};

AvPublisherTarget parseAvPublisherTarget(const ConfigDocument& document);
// The same at given clock readings, so that the expiry bounds can be tested to the millisecond.
AvPublisherTarget parseAvPublisherTarget(const ConfigDocument& document, std::uint64_t nowEpochMs,
                                         std::int64_t nowSteadyNs);

// UTC milliseconds since 1970; a reading before 1970 is "AV publisher UTC observation failed.".
std::uint64_t currentUtcEpochMs();

// A device identity as the system names it: strict UTF-8 of 1..maxUnits UTF-16 code units.
std::string decodeDeviceIdentity(std::string_view text, std::size_t maxUnits);

}  // namespace vexlor::xs
