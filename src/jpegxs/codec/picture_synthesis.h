#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "jpegxs/codec/geometry.h"
#include "jpegxs/codec/inverse_wavelet.h"
#include "jpegxs/codec/output_scaling.h"
#include "jpegxs/codec/precinct_decoder.h"

namespace vexlor::xs {

// Per-thread row buffers of the synthesis.
class JxsSynthesisScratch {
public:
    void prepare(std::size_t maxWidth);

private:
    friend class JxsPictureSynthesis;
    std::vector<std::int32_t> storage_;
    std::size_t rowStride_ = 0;
    std::int32_t* row(std::size_t index) { return storage_.data() + index * rowStride_; }
};

// The inverse wavelet transform of every component, picture-wide, with the output scaling fused into
// the finest level so each output row is written once. Coarse levels run first (one task per
// component); the finest level then runs in independent strips of output rows.
class JxsPictureSynthesis {
public:
    void prepare(const JxsGeometry& geometry, unsigned fractionBits, const JxsSynthesisKernels& kernels,
                 const JxsOutputScaling& scaling, JxsScaleRowKernel scaleRow);
    // Writes room for `samples` coarse-level output samples now (see JxsCoefficientStore::reserve).
    void reserve(std::size_t samples);

    // All levels but the finest of one component.
    void synthesizeCoarse(std::uint8_t component, const JxsCoefficientStore& store, JxsSynthesisScratch& scratch);
    // Output rows [firstRow, endRow) of one component; firstRow must be even.
    void synthesizeRows(std::uint8_t component, std::uint32_t firstRow, std::uint32_t endRow,
                        const JxsCoefficientStore& store, JxsSynthesisScratch& scratch, std::uint8_t* out,
                        std::size_t strideBytes) const;

private:
    struct Level {
        bool twoDimensional = false;
        std::uint16_t highBand = 0;  // H, or HL at a 2-D level
        std::uint16_t lowHighBand = 0;
        std::uint16_t highHighBand = 0;
        std::uint32_t width = 0;  // output of this level
        std::uint32_t height = 0;
        std::uint32_t lowWidth = 0;  // its low-pass input
        std::uint32_t lowHeight = 0;
        std::size_t outputOffset = 0;  // in outputs_: kept for the next finer level; none at the finest
    };
    struct Component {
        std::uint16_t lowLowBand = 0;
        std::uint32_t width = 0;
        std::vector<Level> levels;  // finest first: levels[l - 1] is level l
    };

    template <typename Sink>
    void runLevel(const Component& component, std::size_t levelIndex, std::uint32_t firstRow, std::uint32_t endRow,
                  const JxsCoefficientStore& store, JxsSynthesisScratch& scratch, Sink&& sink) const;
    const std::int32_t* lowRow(const Component& component, std::size_t levelIndex, std::uint32_t y,
                               const JxsCoefficientStore& store, std::int32_t* buffer) const;

    std::vector<Component> components_;
    LargeBuffer<std::int32_t> outputs_;  // every coarse level's output, one allocation
    unsigned fractionBits_ = 0;
    const JxsSynthesisKernels* kernels_ = nullptr;
    JxsOutputScaling scaling_;
    JxsScaleRowKernel scaleRow_ = nullptr;
};

}  // namespace vexlor::xs
