/*
 * Reads a publish-av target document into AvPublisherTarget and checks every field against fixed
 * bounds. It fails with a fixed publisher sentence on the first bad field. Fields are read in a
 * fixed order: transport, profile, generation, device identities, display origin, shape and
 * cadence, pixel format, audio, then expiry, so the earliest bad field decides the message. The
 * expiry is turned once into a steady-clock deadline at parse time. checkAuthority then tests both
 * that deadline and UTC, so moving the wall clock back cannot extend a run.
 */
#include "avlink/av_publisher_target.h"

#include <stdexcept>

#include "avlink/av_document_fields.h"
#include "capture/capture_color_conversion.h"
#include "platform/clock.h"
#include "platform/failure.h"

namespace vexlor::xs {
namespace {

std::string readTransport(const ConfigDocument& document) {
    std::string url = document.getString("outputUrl");
    if (!isAvTransportUrl(url)) {
        fail("AV publisher requires a declared SRT or TCP transport.");
    }
    return url;
}

std::string readProfile(const ConfigDocument& document) {
    std::string profile = document.getString("profileId");
    if (!isAvProfileId(profile)) {
        fail("AV publisher profile is invalid.");
    }
    return profile;
}

// Missing numbers were defaulted to 0, so the lower bounds of 1 also reject absent fields. The
// check on fpsNumerator comes before the division, and && stops early, so there is no division by
// zero. The interval bound is strict: 1/10 fps gives 100,000,000 ns and is rejected, while
// 30000/1001 gives 33,366,666 ns and passes.
bool validShapeCadenceAndRate(const AvPublisherTarget& target) {
    return isExactCaptureShape(target.captureWidth, target.captureHeight, target.width, target.height) &&
           target.fpsNumerator >= 1 && target.fpsNumerator <= 120'000 && target.fpsDenominator >= 1 &&
           target.fpsDenominator <= 10'000 &&
           std::uint64_t{target.fpsDenominator} * 1'000'000'000 / target.fpsNumerator < 100'000'000 &&
           target.bitrateBps >= 1 && target.bitrateBps <= 1'000'000'000;
}

}  // namespace

// Passes the publisher's own two failure sentences to the shared identity parser.
std::string decodeDeviceIdentity(std::string_view text, std::size_t maxUnits) {
    return parseIdentityText(text, maxUnits, "AV publisher requires an exact selected device identity.",
                             "AV publisher device identity encoding is invalid.");
}

std::uint64_t currentUtcEpochMs() { return authorityUtcEpochMs("AV publisher UTC observation failed."); }

AvPublisherTarget parseAvPublisherTarget(const ConfigDocument& document) {
    // Takes one UTC reading and one steady reading as the instant from which the expiry is turned
    // into a steady deadline.
    return parseAvPublisherTarget(document, currentUtcEpochMs(), steadyNowNs());
}

AvPublisherTarget parseAvPublisherTarget(const ConfigDocument& document, std::uint64_t nowEpochMs,
                                         std::int64_t nowSteadyNs) {
    AvPublisherTarget target;
    target.outputUrl = readTransport(document);
    target.profileId = readProfile(document);
    target.sourceGeneration = parseSourceGeneration(
        document.getString("sourceGeneration"), "AV publisher requires an exact source generation.",
        "AV publisher source generation encoding is invalid.", "AV publisher source generation is empty.");
    target.windowsDeviceName = decodeDeviceIdentity(document.getString("windowsDeviceName"), 32);
    target.monitorDevicePath = decodeDeviceIdentity(document.getString("monitorDevicePath"), 2048);

    const std::optional<std::int32_t> left = document.getOptionalInt32("displayLeft");
    const std::optional<std::int32_t> top = document.getOptionalInt32("displayTop");
    // Zero and negative coordinates are valid values, so presence is checked through the optional,
    // not by value.
    if (!left || !top) {
        fail("AV publisher physical display coordinates are required.");
    }
    target.displayLeft = *left;
    target.displayTop = *top;

    // Absent sizes, rates and bitrate become 0, and validShapeCadenceAndRate rejects them below.
    target.captureWidth = document.getOptionalUint32("captureWidth").value_or(0);
    target.captureHeight = document.getOptionalUint32("captureHeight").value_or(0);
    target.width = document.getOptionalUint32("width").value_or(0);
    target.height = document.getOptionalUint32("height").value_or(0);
    target.fpsNumerator = document.getOptionalUint32("fpsNumerator").value_or(0);
    target.fpsDenominator = document.getOptionalUint32("fpsDenominator").value_or(0);
    target.bitrateBps = document.getOptionalUint64("bitrateBps").value_or(0);
    if (!validShapeCadenceAndRate(target)) {
        fail("AV publisher exact 422p10 shape, cadence or bitrate is invalid.");
    }

    // Only this exact format string is accepted. It is checked but not stored, because the target
    // has no field for it.
    if (document.getString("pixelFormat") != "yuv422p10le") {
        fail("AV publisher requires its declared 10-bit 4:2:2 format.");
    }
    target.audioEndpointId = decodeDeviceIdentity(document.getString("audioEndpointId"), 2048);
    // Only these two exact strings are accepted; any other flow fails. renderLoopback tells the
    // audio capture to use the endpoint's render loopback instead of its capture stream.
    const std::string flow = document.getString("audioFlow");
    if (flow == "render-loopback") {
        target.renderLoopback = true;
    } else if (flow == "capture") {
        target.renderLoopback = false;
    } else {
        fail("AV publisher audio flow is invalid.");
    }

    // A missing expiry becomes 0 and is judged against the UTC reading. The same reading anchors
    // the steady deadline.
    target.expiresAtEpochMs = document.getOptionalUint64("expiresAtEpochMs").value_or(0);
    if (!isAuthorityExpiryInRange(target.expiresAtEpochMs, nowEpochMs)) {
        fail("AV publisher authority expiry is invalid.");
    }
    target.authorityDeadlineNs = authorityDeadlineNs(target.expiresAtEpochMs, nowEpochMs, nowSteadyNs);
    return target;
}

// The steady deadline is checked first, so the run ends on time even if UTC has been set back. A
// negative UTC reading fails here instead of being cast to a huge unsigned value that would never
// reach the expiry.
void AvPublisherTarget::checkAuthority(const Clock& clock) const {
    if (clock.steadyNs() >= authorityDeadlineNs) {
        fail("AV publisher authority expired.");
    }
    const std::int64_t utcMs = clock.utcMs();
    if (utcMs < 0) {
        fail("AV publisher UTC observation failed.");
    }
    if (static_cast<std::uint64_t>(utcMs) >= expiresAtEpochMs) {
        fail("AV publisher authority expired.");
    }
}

}  // namespace vexlor::xs
