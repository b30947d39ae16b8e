/*
 * Decodes JPEG XS slices into per-band coefficient planes, and walks a codestream's slice and
 * precinct lengths to find slice offsets and the EOC. A JxsCoefficientStore lays every existing
 * band out in one allocation. A JxsSliceState keeps, per precinct column and band, the bit-plane
 * counts of the latest line, which later rows predict from. JxsSliceDecoder::decode visits a
 * slice's precincts row by row; each precinct header sets every band's truncation and mode, then
 * each present packet's sub-packets are read in order: significance, counts, data, signs. Data
 * decoding consumes the counts just decoded, and vertical prediction reads counts left by the
 * previous row, so one state must see a slice's rows in order.
 */
#include "jpegxs/codec/precinct_decoder.h"

#include <algorithm>
#include <array>

#include "jpegxs/codec/bit_reader.h"
#include "jpegxs/codec/entropy_kernels.h"
#include "jpegxs/codec/jxs_error.h"

namespace vexlor::xs {
namespace {

constexpr std::size_t kGroupSize = 4;
// Precinct lengths are 24-bit fields; both the walk and the decoder reject any at or above 2^20
// before trusting them.
constexpr std::uint32_t kPrecinctLengthBound = 1u << 20;

// Rounds up: width 10 gives 3 groups, the last one partly padding.
std::size_t groupCount(std::uint32_t width) { return (width + kGroupSize - 1) / kGroupSize; }

// Big-endian 24-bit read, as used for the precinct length field.
std::uint32_t readU24(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} << 16 | std::uint32_t{bytes[1]} << 8 | bytes[2];
}

// Big-endian 16-bit read; the bytes promote to int, so the shift keeps the high byte.
std::uint16_t readU16(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]); }

// Calls onSlice(index, offset) for every slice; returns the EOC offset. Bounds-checks every length.
template <typename OnSlice>
std::size_t walkSlices(std::span<const std::uint8_t> codestream, const JxsMainHeader& header,
                       std::uint16_t existingBands, OnSlice&& onSlice) {
    const std::uint32_t rows = jxsPrecinctRows(header);
    const std::uint32_t columns = jxsPrecinctColumns(header);
    // Ceiling division, e.g. 10 precinct rows with sliceHeight 4 give 3 slices; sliceHeight must
    // be non-zero.
    const std::uint32_t sliceCount = (rows + header.sliceHeight - 1) / header.sliceHeight;
    const std::size_t headerBytes = jxsPrecinctHeaderBytes(existingBands);
    std::size_t position = header.firstSliceOffset;
    const std::size_t size = codestream.size();
    for (std::uint32_t slice = 0; slice < sliceCount; ++slice) {
        // Each slice opens with 6 bytes: the SLH marker, a length field of 4 and the slice's own
        // index, so slices out of order are rejected.
        if (size - position < 6 || readU16(&codestream[position]) != static_cast<std::uint16_t>(JxsMarker::slh) ||
            readU16(&codestream[position + 2]) != 4 || readU16(&codestream[position + 4]) != slice) {
            throw JxsError("JPEG XS slice header is missing, malformed or out of order.");
        }
        // The callback sees the offset of the SLH itself, before it is skipped.
        onSlice(slice, position);
        position += 6;
        // The last slice may be short: with 10 rows and sliceHeight 4, slice 2 covers min(4, 10 -
        // 8) = 2 rows.
        const std::uint32_t sliceRows = std::min<std::uint32_t>(header.sliceHeight, rows - slice * header.sliceHeight);
        // The product is taken in 64 bits so a large row-by-column count cannot wrap.
        for (std::uint64_t precinct = 0; precinct < std::uint64_t{sliceRows} * columns; ++precinct) {
            if (size - position < headerBytes) {
                throw JxsError("JPEG XS precinct runs past the end of the codestream.");
            }
            const std::uint32_t length = readU24(&codestream[position]);
            // Written as a subtraction from the remaining size so that position plus length is
            // never formed and cannot overflow.
            if (length >= kPrecinctLengthBound || size - position - headerBytes < length) {
                throw JxsError("JPEG XS precinct runs past the end of the codestream.");
            }
            position += headerBytes + length;
        }
    }
    // The EOC must follow the last precinct directly; the returned value is the EOC's own offset,
    // not the byte past it.
    if (size - position < 2 || readU16(&codestream[position]) != static_cast<std::uint16_t>(JxsMarker::eoc)) {
        throw JxsError("JPEG XS codestream lacks its EOC after the last slice.");
    }
    return position;
}

// Sub-packet readers are checked once, after all their lines, through the reader's overrun flag.
void requireWithin(const JxsBitReader& reader) {
    if (reader.overran()) {
        throw JxsError("JPEG XS sub-packet content exceeds its announced length.");
    }
}

}  // namespace

// Bands that do not exist keep a null samples pointer and zero stride and take no storage;
// existing bands are placed back to back in band order.
void JxsCoefficientStore::prepare(const JxsGeometry& geometry) {
    bands.assign(geometry.bandCount, JxsBandPlane{});
    std::vector<std::size_t> offsets(geometry.bandCount, 0);
    std::size_t total = 0;
    for (std::uint16_t index = 0; index < geometry.bandCount; ++index) {
        const JxsBandGeometry& band = geometry.bands[index];
        if (!band.exists) {
            continue;
        }
        // Whole code groups of the last column, rounded up for the vector kernels.
        bands[index].stride = (groupCount(band.width) * kGroupSize + 15) / 16 * 16;
        offsets[index] = total;
        total += bands[index].stride * band.height;
    }
    // Pointers are assigned only after this resize, in a second pass, because resizing may move
    // the storage.
    storage.resize(total);
    for (std::uint16_t index = 0; index < geometry.bandCount; ++index) {
        if (geometry.bands[index].exists) {
            bands[index].samples = storage.data() + offsets[index];
        }
    }
}

// Only ever grows; after a growth the band pointers are dropped, so prepare must run again before
// any decoding.
void JxsCoefficientStore::reserve(std::size_t samples) {
    if (samples > storage.size()) {
        storage.resize(samples);
        bands.clear();  // they may point into the old storage; the next prepare places them again
    }
}

void JxsSliceState::prepare(const JxsGeometry& geometry) {
    // Laid out as [column * bandCount + band], the same index every decoding step computes.
    lines_.resize(std::size_t{geometry.precinctColumns} * geometry.bandCount);
    for (std::uint32_t column = 0; column < geometry.precinctColumns; ++column) {
        for (std::uint16_t band = 0; band < geometry.bandCount; ++band) {
            BandLine& line = lines_[std::size_t{column} * geometry.bandCount + band];
            const std::size_t groups =
                geometry.bands[band].exists ? groupCount(geometry.column(column, band).width) : 0;
            line.groups = groups;
            // Counts get kJxsCountPadding zeroed entries past the last group, for the kernels;
            // starting at zero with truncation 0 means nothing is inherited from an earlier
            // picture.
            line.counts.assign(groups + kJxsCountPadding, 0);
            // One entry per code group is at least one per significance group, since a
            // significance group holds one or more code groups.
            line.insignificant.assign(groups, 0);
            line.truncation = 0;
        }
    }
    truncation_.assign(geometry.bandCount, 0);
    modes_.assign(geometry.bandCount, 0);
}

void JxsSliceDecoder::decode(std::span<const std::uint8_t> sliceBytes, std::uint32_t sliceIndex,
                             JxsCoefficientStore& store, JxsSliceState& state) const {
    // Only the index is checked here; the marker and length field are checked by the walk that
    // finds the slice.
    if (sliceBytes.size() < 6 || readU16(&sliceBytes[4]) != sliceIndex) {
        throw JxsError("JPEG XS slice header is missing, malformed or out of order.");
    }
    std::size_t position = 6;
    // geometry_.sliceRows counts precinct rows per slice; the last slice is cut at precinctRows.
    const std::uint32_t firstRow = sliceIndex * geometry_.sliceRows;
    const std::uint32_t endRow = std::min(firstRow + geometry_.sliceRows, geometry_.precinctRows);
    for (std::uint32_t row = firstRow; row < endRow; ++row) {
        for (std::uint32_t column = 0; column < geometry_.precinctColumns; ++column) {
            const Place place{row, column, row == firstRow};
            // decodePrecinct has checked its length against the remaining bytes, so position never
            // passes the end of sliceBytes.
            position += decodePrecinct(sliceBytes.subspan(position), place, store, state);
        }
    }
}

// The sub-packet steps are each called from one place, per packet: inline, so that the split costs nothing.
inline void JxsSliceDecoder::readPrecinctHeader(std::span<const std::uint8_t> bytes, Place place,
                                                JxsSliceState& state) const {
    // After the 3-byte length come the quantization Q and refinement R bytes, then 2 mode bits per
    // existing band, packed from byte 5.
    const unsigned quantization = bytes[3];
    const unsigned refinement = bytes[4];
    JxsBitReader modes(bytes.data() + 5, bytes.size() - 5);
    bool predicted = false;
    for (std::uint16_t band = 0; band < geometry_.bandCount; ++band) {
        if (!geometry_.bands[band].exists) {
            continue;
        }
        const JxsBandWeight weight = header_.weights[geometry_.bands[band].existingIndex];
        // E.g. Q 8, gain 2, priority 3 below R 5: 8 - 2 - 1 = 5; Q 1 with gain 3 gives -2, clamped
        // to 0.
        const int truncation = static_cast<int>(quantization) - weight.gain - (weight.priority < refinement ? 1 : 0);
        state.truncation_[band] = static_cast<std::uint8_t>(std::clamp(truncation, 0, 15));
        // Bit 0 of a mode selects vertical prediction of counts, bit 1 selects significance flags.
        state.modes_[band] = static_cast<std::uint8_t>(modes.read(2));
        predicted = predicted || (state.modes_[band] & 1) != 0;
    }
    // Checked after every band's mode is read: the first row of a slice has no row above within
    // the slice to predict from.
    if (predicted && place.firstRowOfSlice) {
        throw JxsError("JPEG XS precinct uses vertical prediction in the first row of a slice.");
    }
}

inline JxsSliceDecoder::PacketHeader JxsSliceDecoder::readPacketHeader(const std::uint8_t* bytes) const {
    // Long form: 1 + 20 + 20 + 15 = 56 bits in 7 bytes; short form: 1 + 15 + 13 + 11 = 40 bits in
    // 5 bytes.
    const bool longForm = geometry_.packetHeaderBytes == 7;
    JxsBitReader reader(bytes, geometry_.packetHeaderBytes);
    PacketHeader packet;
    packet.raw = reader.read(1) != 0;
    packet.dataBytes = reader.read(longForm ? 20 : 15);
    packet.countBytes = reader.read(longForm ? 20 : 13);
    packet.signBytes = reader.read(longForm ? 15 : 11);
    return packet;
}

inline std::size_t JxsSliceDecoder::significanceBytes(PresentLines lines, Place place, const PacketHeader& packet,
                                                      const JxsSliceState& state) const {
    // Raw packets carry plain 4-bit counts and no significance flags.
    if (packet.raw) {
        return 0;
    }
    const unsigned significanceGroup = header_.significanceGroupSize;
    std::size_t bits = 0;
    for (const JxsPacketLine& present : lines) {
        if ((state.modes_[present.band] & 2) != 0) {
            const std::size_t groups =
                state.lines_[std::size_t{place.column} * geometry_.bandCount + present.band].groups;
            // E.g. 30 groups with significance groups of 8 give 4 flags; two such lines make 8
            // bits, one byte.
            bits += (groups + significanceGroup - 1) / significanceGroup;
        }
    }
    return (bits + 7) / 8;
}

// One flag per significance group of each line coded with significance flags.
inline void JxsSliceDecoder::decodeSignificance(std::span<const std::uint8_t> content, PresentLines lines, Place place,
                                                JxsSliceState& state) const {
    const unsigned significanceGroup = header_.significanceGroupSize;
    JxsBitReader reader(content.data(), content.size());
    for (const JxsPacketLine& present : lines) {
        if ((state.modes_[present.band] & 2) == 0) {
            continue;
        }
        auto& line = state.lines_[std::size_t{place.column} * geometry_.bandCount + present.band];
        const std::size_t flags = (line.groups + significanceGroup - 1) / significanceGroup;
        // Flags of all flagged lines follow each other bit by bit with no alignment between lines,
        // matching the count in significanceBytes.
        for (std::size_t flag = 0; flag < flags; ++flag) {
            line.insignificant[flag] = static_cast<std::uint8_t>(reader.read(1));
        }
    }
}

// The bit-plane count of every code group: raw, unary above T, or predicted from the line above.
inline void JxsSliceDecoder::decodeCounts(std::span<const std::uint8_t> content, PresentLines lines, Place place,
                                          const PacketHeader& packet, JxsSliceState& state) const {
    const unsigned significanceGroup = header_.significanceGroupSize;
    JxsBitReader reader(content.data(), content.size());
    for (const JxsPacketLine& present : lines) {
        const std::uint16_t band = present.band;
        auto& line = state.lines_[std::size_t{place.column} * geometry_.bandCount + band];
        // Decoded counts overwrite the previous line's in place, which then serve as the predictor
        // for the next precinct row.
        std::uint8_t* counts = line.counts.data();
        const std::size_t groups = line.groups;
        const unsigned truncation = state.truncation_[band];
        const unsigned mode = state.modes_[band];
        unsigned largest = 0;
        if (packet.raw) {
            for (std::size_t group = 0; group < groups; ++group) {
                // Four bits cannot exceed 15, so largest stays 0 and the later check has nothing
                // to catch.
                counts[group] = static_cast<std::uint8_t>(reader.read(4));
            }
        } else if ((mode & 1) == 0) {
            // The kernel returns the largest count it decoded; flags are handed over only when the
            // band's mode uses them.
            largest = kernels_->lineCounts(reader, counts, groups, truncation,
                                           (mode & 2) != 0 ? line.insignificant.data() : nullptr, significanceGroup);
        } else {
            // Walk significance group by group: the flag of group g is flags[g / Ss], and a
            // division per code group costs more than the decoding itself.
            const bool flagged = (mode & 2) != 0;
            // A predicted count is never taken below the larger of this line's and the previous
            // line's truncation.
            const unsigned floor = std::max<unsigned>(truncation, line.truncation);
            for (std::size_t first = 0, flag = 0; first < groups; first += significanceGroup, ++flag) {
                const std::size_t last = std::min<std::size_t>(first + significanceGroup, groups);
                const bool skip = flagged && line.insignificant[flag] != 0;

                for (std::size_t group = first; group < last; ++group) {
                    const unsigned above = std::max<unsigned>(counts[group], floor);
                    unsigned count;
                    if (skip) {
                        // Groups flagged insignificant read no bits: runMode 0 repeats the
                        // prediction, any other runMode sets the count to the truncation.
                        count = header_.runMode == 0 ? above : truncation;
                    } else {
                        // The unary value x alternates around the prediction. With above 6 and
                        // truncation 4 (threshold 2): x 0 gives 6, 1 gives 5, 2 gives 7, 3 gives
                        // 4, 4 gives 8, and 5 exceeds 4 so gives 6 + 5 - 2 = 9; decreases stop at
                        // the truncation.
                        const unsigned threshold = above - truncation;
                        const unsigned x = reader.unary();
                        if (x > 2 * threshold) {
                            count = above + x - threshold;
                        } else if (x == 0) {
                            count = above;
                        } else if ((x & 1) != 0) {
                            count = above - (x + 1) / 2;
                        } else {
                            count = above + x / 2;
                        }
                    }
                    largest = std::max(largest, count);
                    counts[group] = static_cast<std::uint8_t>(count);
                }
            }
        }
        // Checked per line after all its groups, before the counts are used for data.
        if (largest > 15) {
            throw JxsError("JPEG XS bit-plane count exceeds 15.");
        }
        // Stored as the floor for predicting the next row's line.
        line.truncation = static_cast<std::uint8_t>(truncation);
    }
    // The count sub-packet is consumed to a byte boundary before the overrun check.
    reader.alignToByte();
    requireWithin(reader);
}

// Magnitudes (and inline signs), dequantized straight into the band planes.
inline void JxsSliceDecoder::decodeData(std::span<const std::uint8_t> content, PresentLines lines, Place place,
                                        JxsCoefficientStore& store, const JxsSliceState& state) const {
    const bool inlineSigns = header_.signPacking == 0;
    // One of four kernels, indexed by whether signs are inline and whether the quantizer field is
    // 1.
    const JxsLineDataKernel lineData = kernels_->lineData[inlineSigns ? 1 : 0][header_.quantizer == 1 ? 1 : 0];
    JxsBitReader reader(content.data(), content.size());
    for (const JxsPacketLine& present : lines) {
        const auto& line = state.lines_[std::size_t{place.column} * geometry_.bandCount + present.band];
        // Each line's magnitudes are written straight into its band plane at this precinct's row
        // and column.
        lineData(reader, line.counts.data(), line.groups, state.truncation_[present.band],
                 lineOutput(present, place, store));
    }
    reader.alignToByte();
    requireWithin(reader);
}

// Separately packed signs: one bit per non-zero value.
inline void JxsSliceDecoder::decodeSigns(std::span<const std::uint8_t> content, PresentLines lines, Place place,
                                         JxsCoefficientStore& store, const JxsSliceState& state) const {
    JxsBitReader reader(content.data(), content.size());
    for (const JxsPacketLine& present : lines) {
        const auto& line = state.lines_[std::size_t{place.column} * geometry_.bandCount + present.band];
        // Signs cover whole code groups, which the plane stride leaves room for.
        applyJxsSigns(reader, lineOutput(present, place, store), line.groups * kGroupSize);
    }
    reader.alignToByte();
    requireWithin(reader);
}

inline std::int16_t* JxsSliceDecoder::lineOutput(const JxsPacketLine& line, Place place,
                                                 JxsCoefficientStore& store) const {
    // The band line's row in its plane is the precinct row times the band's lines per precinct
    // plus the line within the precinct.
    const std::size_t y = std::size_t{place.row} * geometry_.bands[line.band].linesPerPrecinct + line.line;
    return store.bands[line.band].row(y) + geometry_.column(place.column, line.band).start;
}

std::size_t JxsSliceDecoder::decodePrecinct(std::span<const std::uint8_t> bytes, Place place,
                                            JxsCoefficientStore& store, JxsSliceState& state) const {
    const std::size_t headerBytes = geometry_.precinctHeaderBytes;
    if (bytes.size() < headerBytes) {
        throw JxsError("JPEG XS precinct runs past the end of the codestream.");
    }
    const std::uint32_t precinctBytes = readU24(bytes.data());
    // Same bound as the walk; the length counts only the bytes after the precinct header.
    if (precinctBytes >= kPrecinctLengthBound || bytes.size() - headerBytes < precinctBytes) {
        throw JxsError("JPEG XS precinct runs past the end of the codestream.");
    }
    readPrecinctHeader(bytes.first(headerBytes), place, state);

    const std::span<const std::uint8_t> packets = bytes.subspan(headerBytes, precinctBytes);
    std::size_t position = 0;
    std::array<JxsPacketLine, kJxsMaxBands> present{};
    for (const JxsPacketLayout& packet : geometry_.packets) {
        std::size_t presentCount = 0;
        for (const JxsPacketLine& line : packet.lines) {
            // A line counts only if this precinct row has it (the last row may have fewer lines)
            // and the column is non-empty in its band; a packet with none takes no bytes.
            if (line.line < geometry_.linesInRow(line.band, place.row) &&
                geometry_.column(place.column, line.band).width > 0) {
                present[presentCount++] = line;
            }
        }
        if (presentCount == 0) {
            continue;
        }
        const PresentLines lines(present.data(), presentCount);
        if (packets.size() - position < geometry_.packetHeaderBytes) {
            throw JxsError("JPEG XS packet runs past the end of its precinct.");
        }
        const PacketHeader header = readPacketHeader(packets.data() + position);
        position += geometry_.packetHeaderBytes;
        // The significance size is not in the packet header and is derived from the modes and line
        // widths.
        const std::size_t flagBytes = significanceBytes(lines, place, header, state);
        // Summed in 64 bits so four lengths cannot wrap before the bounds check.
        const std::uint64_t announced =
            std::uint64_t{flagBytes} + header.countBytes + header.dataBytes + header.signBytes;
        if (announced > packets.size() - position) {
            throw JxsError("JPEG XS packet runs past the end of its precinct.");
        }
        // Hands out consecutive sub-packets; each lies within the bounds checked just above.
        const auto next = [&](std::size_t length) {
            const std::span<const std::uint8_t> content = packets.subspan(position, length);
            position += length;
            return content;
        };
        if (flagBytes != 0) {
            decodeSignificance(next(flagBytes), lines, place, state);
        }
        decodeCounts(next(header.countBytes), lines, place, header, state);
        decodeData(next(header.dataBytes), lines, place, store, state);
        if (header_.signPacking != 0) {
            decodeSigns(next(header.signBytes), lines, place, store, state);
        }
    }
    // The precinct's full size comes from its length field, regardless of how many packet bytes
    // were read.
    return headerBytes + precinctBytes;
}

JxsSliceMap mapJxsSlices(std::span<const std::uint8_t> codestream, const JxsMainHeader& header) {
    JxsSliceMap map;
    map.eocOffset = walkSlices(codestream, header, jxsExistingBandCount(header),
                               [&](std::uint32_t, std::size_t offset) { map.sliceOffsets.push_back(offset); });
    return map;
}

std::size_t jxsCodestreamBytes(std::span<const std::uint8_t> codestream, const JxsMainHeader& header) {
    // The EOC offset plus the marker's 2 bytes.
    return walkSlices(codestream, header, jxsExistingBandCount(header), [](std::uint32_t, std::size_t) {}) + 2;
}

}  // namespace vexlor::xs
