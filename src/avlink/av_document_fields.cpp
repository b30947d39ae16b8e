/*
 * Validates and converts the text fields shared by the AV publishing and receiving configuration:
 * transport URLs, profile ids, identity strings, source generations and authority expiry times.
 * Each check fails with the sentence its caller passes, so both sides report their own wording.
 */
#include "avlink/av_document_fields.h"

#include <optional>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/failure.h"
#include "text/utf8.h"

namespace vexlor::xs {
namespace {

constexpr std::uint64_t maxAuthorityMs = 604'800'000;  // seven days

int lowerHexValue(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    return -1;
}

}  // namespace

bool isAvTransportUrl(std::string_view url) {
    return url.size() >= 6 && (url.starts_with("srt://") || url.starts_with("tcp://")) &&
           url.find('\0') == std::string_view::npos;
}

bool isAvProfileId(std::string_view profile) {
    if (profile.empty() || profile.size() > 31) {
        return false;
    }
    for (const char byte : profile) {
        const bool allowed = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                             (byte >= '0' && byte <= '9') || byte == '-' || byte == '_';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

std::string parseIdentityText(std::string_view text, std::size_t maxUnits, const char* requiredMessage,
                              const char* encodingMessage) {
    // UTF-8 uses at most 4 bytes per code point, which yields at least one UTF-16 unit. So more
    // than 4*maxUnits bytes cannot fit and are refused before decoding.
    if (text.empty() || text.size() > 4 * maxUnits || text.find('\0') != std::string_view::npos) {
        fail(requiredMessage);
    }
    const std::optional<std::size_t> units = utf16LengthOfUtf8(text);
    // No value means the bytes are not valid UTF-8.
    if (!units || *units == 0 || *units > maxUnits) {
        fail(encodingMessage);
    }
    return std::string(text);
}

std::array<std::uint8_t, 16> parseSourceGeneration(std::string_view text, const char* lengthMessage,
                                                   const char* encodingMessage, const char* emptyMessage) {
    if (text.size() != 32) {
        throw std::runtime_error(lengthMessage);
    }
    std::array<std::uint8_t, 16> generation{};
    bool empty = true;
    for (std::size_t index = 0; index < generation.size(); ++index) {
        // Only lower-case digits are accepted: "a5" gives 10 << 4 | 5 = 165, while "A5" fails with
        // encodingMessage.
        const int high = lowerHexValue(text[index * 2]);
        const int low = lowerHexValue(text[index * 2 + 1]);
        if (high < 0 || low < 0) {
            throw std::runtime_error(encodingMessage);
        }
        generation[index] = static_cast<std::uint8_t>(high << 4 | low);
        empty = empty && generation[index] == 0;
    }
    if (empty) {
        throw std::runtime_error(emptyMessage);
    }
    return generation;
}

std::uint64_t authorityUtcEpochMs(const char* failureMessage) {
    const std::int64_t now = utcEpochMs();
    if (now < 0) {
        throw std::runtime_error(failureMessage);
    }
    return static_cast<std::uint64_t>(now);
}

bool isAuthorityExpiryInRange(std::uint64_t expiresAtEpochMs, std::uint64_t nowEpochMs) {
    // With now at 1,000 ms, an expiry of 1,000 fails and one of 604,801,000 is accepted.
    return expiresAtEpochMs > nowEpochMs && expiresAtEpochMs - nowEpochMs <= maxAuthorityMs;
}

std::int64_t authorityDeadlineNs(std::uint64_t expiresAtEpochMs, std::uint64_t nowEpochMs, std::int64_t nowSteadyNs) {
    // The result holds only after isAuthorityExpiryInRange has passed, which keeps the difference
    // positive and at most seven days so the nanosecond product fits. An expiry 5,000 ms away at
    // steady 10 ns gives 5,000,000,010.
    return nowSteadyNs + static_cast<std::int64_t>(expiresAtEpochMs - nowEpochMs) * 1'000'000;
}

}  // namespace vexlor::xs
