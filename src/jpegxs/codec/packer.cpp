#include "jpegxs/codec/packer.h"

#include "jpegxs/codec/bit_writer.h"
#include "jpegxs/codec/gcli.h"

#include <array>
#include <stdexcept>

namespace vexlor::xs {
namespace {

// Spreads the 8 bits of a byte to every fourth bit of a 32-bit word.
constexpr std::array<std::uint32_t, 256> makeSpreadTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t v = 0; v < 256; ++v) {
        std::uint32_t spread = 0;
        for (std::uint32_t bit = 0; bit < 8; ++bit) spread |= ((v >> bit) & 1u) << (4 * bit);
        table[v] = spread;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> kSpread = makeSpreadTable();

inline std::uint64_t spread15(std::uint32_t q) {
    return kSpread[q & 0xff] | static_cast<std::uint64_t>(kSpread[(q >> 8) & 0xff]) << 32;
}

void checkLength(std::size_t written, std::size_t expected) {
    if (written != expected) throw std::logic_error("JPEG XS packer wrote a sub-packet of another length than its model");
}

template <JxsQuantizer kQuantizer>
inline void writeGroupData(JxsBitWriter& writer, const std::uint16_t* c, unsigned m, unsigned t) {
    std::uint32_t q[4];
    std::uint32_t signs = 0;
    for (unsigned i = 0; i < 4; ++i) {
        const std::uint32_t magnitude = c[i] & 0x7fffu;
        std::uint32_t value;
        if constexpr (kQuantizer == JxsQuantizer::deadzone) {
            value = magnitude >> t;
        } else {
            const unsigned zeta = m - t + 1;
            value = ((magnitude << zeta) - magnitude + (1u << m)) >> (m + 1);
        }
        q[i] = value;
        signs |= (value != 0 ? (c[i] >> 15) : 0u) << (3 - i);
    }
    const unsigned planes = m - t;
    const std::uint64_t field = jxsInterleaveGroup(q[0], q[1], q[2], q[3]);
    if (planes <= 7) {
        writer.put(static_cast<std::uint32_t>(signs << (4 * planes) | field), 4 + 4 * planes);
    } else {
        writer.put(signs, 4);
        writer.putLong(field, 4 * planes);
    }
}

template <JxsQuantizer kQuantizer>
void writeLineData(JxsBitWriter& writer, const JxsPlanLine& line, const JxsPrecinctCoefficients& data, unsigned t) {
    const std::uint16_t* coefficients = data.coefficients + line.coefficientOffset;
    const std::uint8_t* gcli = data.gcli + line.gcliOffset;
    for (std::uint32_t g = 0; g < line.groups; ++g) {
        const unsigned m = gcli[g];
        if (m > t) writeGroupData<kQuantizer>(writer, coefficients + 4 * g, m, t);
    }
}

void writeLineCounts(JxsBitWriter& writer, const JxsPlanLine& line, const JxsPrecinctCoefficients& data, unsigned t,
                     bool significance) {
    const std::uint8_t* gcli = data.gcli + line.gcliOffset;
    const std::uint8_t* sigMax = data.sigMax + line.sigMaxOffset;
    for (std::uint32_t g = 0; g < line.groups; ++g) {
        if (significance && sigMax[g / kJxsSignificanceGroup] <= t) {
            g = (g / kJxsSignificanceGroup + 1) * kJxsSignificanceGroup - 1;
            continue;
        }
        const unsigned m = gcli[g];
        const unsigned x = m > t ? m - t : 0;
        writer.put(((1u << x) - 1u) << 1, x + 1);
    }
}

}  // namespace

std::uint64_t jxsInterleaveGroup(std::uint32_t q0, std::uint32_t q1, std::uint32_t q2, std::uint32_t q3) {
    return spread15(q0) << 3 | spread15(q1) << 2 | spread15(q2) << 1 | spread15(q3);
}

std::uint64_t jxsInterleaveGroupScalar(std::uint32_t q0, std::uint32_t q1, std::uint32_t q2, std::uint32_t q3) {
    const std::uint32_t q[4] = {q0, q1, q2, q3};
    std::uint64_t out = 0;
    for (unsigned plane = 0; plane < 16; ++plane) {
        for (unsigned i = 0; i < 4; ++i) out |= static_cast<std::uint64_t>((q[i] >> plane) & 1u) << (4 * plane + 3 - i);
    }
    return out;
}

std::size_t packJxsPrecinct(const JxsEncodingPlan& plan, const JxsPrecinctDecision& decision, std::uint32_t precinct,
                         const JxsPrecinctCoefficients& data, std::uint32_t paddedLength, std::uint8_t* out) {
    JxsBitWriter writer(out);
    writer.put(paddedLength, 24);
    writer.put(decision.q, 8);
    writer.put(decision.r, 8);
    for (std::size_t b = 0; b < plan.bands.size(); ++b) {
        const bool hasLine = plan.lineExists(static_cast<std::size_t>(plan.lineOfBand[0][b]), precinct);
        writer.put(hasLine && decision.significance[b] != 0 ? 2u : 0u, 2);
    }
    writer.alignAndFlush();
    const std::size_t dataStart = writer.bytesWritten();

    for (std::size_t s = 0; s < plan.packets.size(); ++s) {
        const JxsPacketSizes& layout = decision.packets[s];
        if (!layout.present) continue;
        const JxsPlanPacket& packet = plan.packets[s];
        if (layout.dataBytes >= (1u << 15) || layout.countBytes >= (1u << 13)) {
            throw std::logic_error("JPEG XS packet exceeds its short header's lengths");
        }
        writer.put((layout.raw ? 1u : 0u) << 15 | layout.dataBytes, 16);
        writer.put(layout.countBytes, 13);
        writer.put(0, 11);
        writer.alignAndFlush();
        const auto existing = [&](std::size_t i) { return plan.lineExists(i, precinct); };

        std::size_t start = writer.bytesWritten();
        if (!layout.raw) {
            for (std::size_t i = packet.firstLine; i < packet.firstLine + packet.lineCount; ++i) {
                if (!existing(i) || decision.significance[plan.lines[i].band] == 0) continue;
                const JxsPlanLine& line = plan.lines[i];
                const std::uint8_t t = decision.truncation[line.band];
                const std::uint8_t* sigMax = data.sigMax + line.sigMaxOffset;
                for (std::uint32_t j = 0; j < line.significanceGroups; ++j) writer.put(sigMax[j] <= t ? 1u : 0u, 1);
            }
            writer.alignAndFlush();
            checkLength(writer.bytesWritten() - start, layout.significanceBytes);
        }

        start = writer.bytesWritten();
        for (std::size_t i = packet.firstLine; i < packet.firstLine + packet.lineCount; ++i) {
            if (!existing(i)) continue;
            const JxsPlanLine& line = plan.lines[i];
            if (layout.raw) {
                const std::uint8_t* gcli = data.gcli + line.gcliOffset;
                for (std::uint32_t g = 0; g < line.groups; ++g) writer.put(gcli[g], 4);
            } else {
                writeLineCounts(writer, line, data, decision.truncation[line.band],
                                decision.significance[line.band] != 0);
            }
        }
        writer.alignAndFlush();
        checkLength(writer.bytesWritten() - start, layout.countBytes);

        start = writer.bytesWritten();
        for (std::size_t i = packet.firstLine; i < packet.firstLine + packet.lineCount; ++i) {
            if (!existing(i)) continue;
            const JxsPlanLine& line = plan.lines[i];
            const unsigned t = decision.truncation[line.band];
            if (plan.settings.quantizer == JxsQuantizer::uniform) {
                writeLineData<JxsQuantizer::uniform>(writer, line, data, t);
            } else {
                writeLineData<JxsQuantizer::deadzone>(writer, line, data, t);
            }
        }
        writer.alignAndFlush();
        checkLength(writer.bytesWritten() - start, layout.dataBytes);
    }
    const std::size_t written = writer.bytesWritten();
    const std::size_t end = dataStart + paddedLength;
    if (written > end) throw std::logic_error("JPEG XS precinct overran its length");
    for (std::uint8_t* p = out + written; p < out + end; ++p) *p = 0;
    return end;
}

}  // namespace vexlor::xs
