#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "jpegxs/codec/codestream_header.h"
#include "jpegxs/codec/entropy_kernels.h"
#include "jpegxs/codec/geometry.h"
#include "platform/large_buffer.h"

namespace vexlor::xs {

// The dequantized coefficients of one band over the whole picture, before scaling by 2^Fq.
struct JxsBandPlane {
    std::int16_t* samples = nullptr;  // in the store's storage; null for a band that does not exist
    std::size_t stride = 0;           // covers whole code groups, so padding positions can be written freely

    std::int16_t* row(std::size_t y) { return samples + y * stride; }
    const std::int16_t* row(std::size_t y) const { return samples + y * stride; }
};

struct JxsCoefficientStore {
    std::vector<JxsBandPlane> bands;  // indexed by band index
    // Every band in one allocation: one block of huge pages rather than a dozen heap blocks whose
    // pages would each fault on the first picture.
    LargeBuffer<std::int16_t> storage;

    JxsCoefficientStore() = default;
    JxsCoefficientStore(const JxsCoefficientStore&) = delete;  // the bands point into storage
    JxsCoefficientStore& operator=(const JxsCoefficientStore&) = delete;

    void prepare(const JxsGeometry& geometry);
    // Writes `samples` coefficients' worth of storage now, so that preparing for a picture that needs
    // no more finds its memory already faulted in.
    void reserve(std::size_t samples);
};

// Per-slice decoding state: the bit-plane counts of each band's latest line (the vertical predictor)
// and the significance flags of the current packet. One per concurrently decoded slice.
class JxsSliceState {
public:
    void prepare(const JxsGeometry& geometry);

private:
    friend class JxsSliceDecoder;
    struct BandLine {
        std::size_t groups = 0;
        std::vector<std::uint8_t> counts;         // M per code group of the latest decoded line, padded
        std::vector<std::uint8_t> insignificant;  // Z per significance group of the current packet
        std::uint8_t truncation = 0;              // T the latest line was coded with
    };
    std::vector<BandLine> lines_;           // [column * bandCount + band]
    std::vector<std::uint8_t> truncation_;  // T of the current precinct, by band index
    std::vector<std::uint8_t> modes_;       // D of the current precinct, by band index
};

// Entropy-decodes and dequantizes the precincts of one slice into the coefficient store.
class JxsSliceDecoder {
public:
    JxsSliceDecoder(const JxsMainHeader& header, const JxsGeometry& geometry, const JxsEntropyKernels& kernels)
        : header_(header), geometry_(geometry), kernels_(&kernels) {}

    // sliceBytes starts at the slice's SLH and ends where the next SLH (or EOC) begins.
    void decode(std::span<const std::uint8_t> sliceBytes, std::uint32_t sliceIndex, JxsCoefficientStore& store,
                JxsSliceState& state) const;

private:
    // Where a precinct sits: its precinct row and column, and whether that row opens its slice.
    struct Place {
        std::uint32_t row = 0;
        std::uint32_t column = 0;
        bool firstRowOfSlice = false;
    };
    // The band lines of one packet that this precinct has.
    using PresentLines = std::span<const JxsPacketLine>;
    // A packet header: raw counts or not, and the lengths of its data, count and sign sub-packets.
    struct PacketHeader {
        bool raw = false;
        std::uint32_t dataBytes = 0;
        std::uint32_t countBytes = 0;
        std::uint32_t signBytes = 0;
    };

    // One precinct: its header, then packet by packet its sub-packets in order. Returns its size in bytes.
    std::size_t decodePrecinct(std::span<const std::uint8_t> bytes, Place place, JxsCoefficientStore& store,
                               JxsSliceState& state) const;
    // The precinct header's quantization, refinement and per-band coding modes: every band's T and D.
    void readPrecinctHeader(std::span<const std::uint8_t> bytes, Place place, JxsSliceState& state) const;
    PacketHeader readPacketHeader(const std::uint8_t* bytes) const;
    // The bytes of a packet's significance sub-packet, which its header does not announce.
    std::size_t significanceBytes(PresentLines lines, Place place, const PacketHeader& packet,
                                  const JxsSliceState& state) const;
    // Each sub-packet kind reads exactly its announced bytes from `content`.
    void decodeSignificance(std::span<const std::uint8_t> content, PresentLines lines, Place place,
                            JxsSliceState& state) const;
    void decodeCounts(std::span<const std::uint8_t> content, PresentLines lines, Place place,
                      const PacketHeader& packet, JxsSliceState& state) const;
    void decodeData(std::span<const std::uint8_t> content, PresentLines lines, Place place, JxsCoefficientStore& store,
                    const JxsSliceState& state) const;
    void decodeSigns(std::span<const std::uint8_t> content, PresentLines lines, Place place, JxsCoefficientStore& store,
                     const JxsSliceState& state) const;
    // Where a band line of this precinct starts in its band plane.
    std::int16_t* lineOutput(const JxsPacketLine& line, Place place, JxsCoefficientStore& store) const;

    const JxsMainHeader& header_;
    const JxsGeometry& geometry_;
    const JxsEntropyKernels* kernels_;
};

// Byte offsets of each slice's SLH and of the EOC, found by walking the precinct lengths.
struct JxsSliceMap {
    std::vector<std::size_t> sliceOffsets;
    std::size_t eocOffset = 0;
};

JxsSliceMap mapJxsSlices(std::span<const std::uint8_t> codestream, const JxsMainHeader& header);

// The same walk without allocating: the codestream's size from SOC through EOC.
std::size_t jxsCodestreamBytes(std::span<const std::uint8_t> codestream, const JxsMainHeader& header);

}  // namespace vexlor::xs
