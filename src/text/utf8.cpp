/*
 * Decodes UTF-8 strictly while counting UTF-16 code units. Bad lead bytes, cut-off sequences, bad
 * continuation bytes, overlong forms, surrogates and values past U+10FFFF all give an empty
 * result. isStrictUtf8 runs the same walk and drops the count.
 */
#include "text/utf8.h"

#include <cstdint>

namespace vexlor::xs {

std::optional<std::size_t> utf16LengthOfUtf8(std::string_view bytes) {
    std::size_t units = 0;
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto lead = static_cast<std::uint8_t>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            ++units;
            continue;
        }
        std::size_t continuation = 0;
        std::uint32_t value = 0;
        std::uint32_t minimum = 0;
        // C0 and C1 are left out because they could only start overlong two-byte forms; F5 and
        // above would pass U+10FFFF.
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
            value = lead & 0x1Fu;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
            value = lead & 0x0Fu;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3;
            value = lead & 0x07u;
            minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        // n - i - 1 counts the bytes after the lead, which cannot underflow because i < n.
        if (n - i - 1 < continuation) {
            return std::nullopt;
        }
        for (std::size_t k = 1; k <= continuation; ++k) {
            const auto next = static_cast<std::uint8_t>(bytes[i + k]);
            if ((next & 0xC0u) != 0x80u) {
                return std::nullopt;
            }
            value = (value << 6) | (next & 0x3Fu);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return std::nullopt;
        }
        // Code points from U+10000 need a surrogate pair: F0 9F 98 80 decodes to 0x1F600 and adds
        // two units.
        units += value >= 0x10000 ? 2 : 1;
        i += continuation + 1;
    }
    return units;
}

bool isStrictUtf8(std::string_view bytes) { return utf16LengthOfUtf8(bytes).has_value(); }

}  // namespace vexlor::xs
