/*
 * Reads a receive-av bootstrap document into AvReceiverBootstrap and fails with a fixed receiver
 * sentence on the first bad field. It checks the input transport, the render endpoint identity,
 * the expected source generation and profile, the expected picture shape and cadence, and the
 * authority expiry. It then turns the expiry into a steady-clock deadline from one pair of clock
 * readings. The expected values are what the reader later compares each received packet against.
 */
#include "avlink/av_receiver_bootstrap.h"

#include <stdexcept>

#include "avlink/av_document_fields.h"
#include "capture/capture_color_conversion.h"
#include "platform/clock.h"
#include "platform/failure.h"

namespace vexlor::xs {
namespace {

// Absent numbers become 0 and fail the lower bounds. This interval bound is inclusive, unlike the
// publisher target's strict one. For example, 1/10 fps gives 1 * 1'000'000'000 / 10 = 100,000,000
// ns, which passes here but is rejected by the publisher. The shape is only bounded, because a
// bootstrap has no capture rectangle to match.
bool validShapeAndCadence(const AvReceiverBootstrap& bootstrap) {
    const std::uint32_t numerator = bootstrap.expectedFpsNumerator;
    const std::uint32_t denominator = bootstrap.expectedFpsDenominator;
    // A frame lasts at most 100 ms.
    return isBoundedPictureShape(bootstrap.expectedWidth, bootstrap.expectedHeight) && numerator >= 1 &&
           numerator <= 120'000 && denominator >= 1 && denominator <= 10'000 &&
           std::uint64_t{denominator} * 1'000'000'000 / numerator <= 100'000'000;
}

}  // namespace

std::uint64_t receiverUtcEpochMs() { return authorityUtcEpochMs("AV receiver UTC observation failed."); }

AvReceiverBootstrap parseAvReceiverBootstrap(const ConfigDocument& document) {
    // Takes one UTC reading and one steady reading as the instant from which the expiry is turned
    // into a steady deadline.
    return parseAvReceiverBootstrap(document, receiverUtcEpochMs(), steadyNowNs());
}

AvReceiverBootstrap parseAvReceiverBootstrap(const ConfigDocument& document, std::uint64_t nowEpochMs,
                                             std::int64_t nowSteadyNs) {
    AvReceiverBootstrap bootstrap;
    bootstrap.inputUrl = document.getString("inputUrl");
    if (!isAvTransportUrl(bootstrap.inputUrl)) {
        fail("AV receiver requires a declared SRT or TCP transport.");
    }

    // The render endpoint is required, at most 2048 UTF-16 units, and failures carry the
    // receiver's own sentences.
    bootstrap.audioEndpointId = parseIdentityText(document.getString("audioEndpointId"), 2048,
                                                  "AV receiver requires an explicit render endpoint.",
                                                  "AV receiver render endpoint encoding is invalid.");

    bootstrap.expectedGeneration = parseSourceGeneration(
        document.getString("expectedGeneration"), "AV receiver requires an exact source generation.",
        "AV receiver source generation encoding is invalid.", "AV receiver source generation is empty.");

    // Every received packet must later carry exactly this profile id.
    bootstrap.expectedProfileId = document.getString("expectedProfileId");
    if (!isAvProfileId(bootstrap.expectedProfileId)) {
        fail("AV receiver expected profile is invalid.");
    }

    bootstrap.expectedWidth = document.getOptionalUint32("expectedWidth").value_or(0);
    bootstrap.expectedHeight = document.getOptionalUint32("expectedHeight").value_or(0);
    bootstrap.expectedFpsNumerator = document.getOptionalUint32("expectedFpsNumerator").value_or(0);
    bootstrap.expectedFpsDenominator = document.getOptionalUint32("expectedFpsDenominator").value_or(0);
    if (!validShapeAndCadence(bootstrap)) {
        fail("AV receiver expected 422p10 video shape or cadence is invalid.");
    }

    // A missing expiry becomes 0 and is judged against nowEpochMs. The same reading anchors the
    // steady deadline.
    bootstrap.expiresAtEpochMs = document.getOptionalUint64("expiresAtEpochMs").value_or(0);
    if (!isAuthorityExpiryInRange(bootstrap.expiresAtEpochMs, nowEpochMs)) {
        fail("AV receiver authority expiry is invalid.");
    }
    bootstrap.authorityDeadlineNs = authorityDeadlineNs(bootstrap.expiresAtEpochMs, nowEpochMs, nowSteadyNs);
    return bootstrap;
}

}  // namespace vexlor::xs
