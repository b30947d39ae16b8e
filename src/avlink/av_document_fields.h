#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexlor::xs {

// The fields the publish-av target and the receive-av bootstrap read alike; each caller names its
// own failure sentences.

// At least "srt://" or "tcp://" exactly (lower case), without a NUL byte.
bool isAvTransportUrl(std::string_view url);

// 1..31 bytes of A-Z, a-z, 0-9, '-' and '_'.
bool isAvProfileId(std::string_view profile);

// A device identity: 1..4*maxUnits bytes without a NUL (else requiredMessage), strict UTF-8 of 1..maxUnits
// UTF-16 units (else encodingMessage).
std::string parseIdentityText(std::string_view text, std::size_t maxUnits, const char* requiredMessage,
                              const char* encodingMessage);

// 32 lower-case hex digits, high nibble first, not all zero.
std::array<std::uint8_t, 16> parseSourceGeneration(std::string_view text, const char* lengthMessage,
                                                   const char* encodingMessage, const char* emptyMessage);

// UTC milliseconds since 1970; a reading before 1970 fails with failureMessage.
std::uint64_t authorityUtcEpochMs(const char* failureMessage);

// Authority may be given for at most seven days, and must not have ended already.
bool isAuthorityExpiryInRange(std::uint64_t expiresAtEpochMs, std::uint64_t nowEpochMs);

// The expiry on the steady clock, fixed once from the two clocks read together.
std::int64_t authorityDeadlineNs(std::uint64_t expiresAtEpochMs, std::uint64_t nowEpochMs, std::int64_t nowSteadyNs);

}  // namespace vexlor::xs
