/*
 * Runs the inverse wavelet of each component level by level, turning stored band coefficients into
 * scaled output rows. prepare maps every existing band to its component's level and lays out one
 * shared buffer for the output of every level except the finest. synthesizeCoarse fills that
 * buffer from the coarsest level down. synthesizeRows then runs the finest level over a strip of
 * rows, reading the next-coarser output and passing each finished row to the scaling kernel.
 * runLevel does the work for both, keeping only a few rows of the vertical synthesis at once in
 * ring slots of a JxsSynthesisScratch.
 */
#include "jpegxs/codec/picture_synthesis.h"

#include <algorithm>

namespace vexlor::xs {
namespace {

// Row slots of the scratch: 4 horizontally synthesized high rows, 3 even rows, 1 output row,
// 1 widened LL row.
constexpr std::size_t kHighSlots = 4;
// Slots 0-3 hold high rows, 4-6 even rows, 7 the output row and 8 the widened LL row, nine in all.
constexpr std::size_t kEvenSlots = 3;
constexpr std::size_t kSlotOutput = kHighSlots + kEvenSlots;
constexpr std::size_t kSlotWideLow = kSlotOutput + 1;
constexpr std::size_t kSlotCount = kSlotOutput + 2;

}  // namespace

void JxsSynthesisScratch::prepare(std::size_t maxWidth) {
    // Rounds to a multiple of 16 that leaves at least 16 spare values past maxWidth: 100 gives
    // (131/16)*16 = 128, and 112 also gives 128.
    rowStride_ = (maxWidth + 31) / 16 * 16;
    storage_.resize(rowStride_ * kSlotCount);
}

void JxsPictureSynthesis::prepare(const JxsGeometry& geometry, unsigned fractionBits,
                                  const JxsSynthesisKernels& kernels, const JxsOutputScaling& scaling,
                                  JxsScaleRowKernel scaleRow) {
    fractionBits_ = fractionBits;
    kernels_ = &kernels;
    scaling_ = scaling;
    scaleRow_ = scaleRow;
    components_.resize(geometry.componentCount);
    std::size_t outputSamples = 0;
    for (std::uint8_t index = 0; index < geometry.componentCount; ++index) {
        Component& component = components_[index];
        const JxsComponentGeometry& info = geometry.components[index];
        component.width = info.width;
        component.levels.resize(info.levelsX);
        for (std::uint16_t band = 0; band < geometry.bandCount; ++band) {
            const JxsBandGeometry& b = geometry.bands[band];
            // Bands of other components and absent bands are skipped. The LL band belongs to no
            // level; lowRow feeds it to the coarsest level.
            if (!b.exists || b.component != index) {
                continue;
            }
            if (b.kind == JxsBandKind::lowLow) {
                component.lowLowBand = band;
                continue;
            }
            // Band levels count from 1 at the finest, so level 1 lands in levels[0]. A level
            // carrying HL is 2-D, and one carrying only H is horizontal-only.
            Level& level = component.levels[b.level - 1];
            switch (b.kind) {
                case JxsBandKind::horizontalHigh:
                    level.twoDimensional = false;
                    level.highBand = band;
                    break;
                case JxsBandKind::highLow:
                    level.twoDimensional = true;
                    level.highBand = band;
                    break;
                case JxsBandKind::lowHigh: level.lowHighBand = band; break;
                case JxsBandKind::highHigh: level.highHighBand = band; break;
                case JxsBandKind::lowLow: break;
            }
        }
        // Sizes by the same halving the bands came from.
        std::uint32_t width = info.width;
        std::uint32_t height = info.height;
        for (std::size_t l = 0; l < component.levels.size(); ++l) {
            Level& level = component.levels[l];
            level.width = width;
            level.height = height;
            level.lowWidth = (width + 1) / 2;
            // Width always halves, rounding up, but height halves only at 2-D levels. For
            // 1920x1080 over two 2-D levels, 1920x1080 takes a 960x540 input, which takes a
            // 480x270 input.
            level.lowHeight = level.twoDimensional ? (height + 1) / 2 : height;
            width = level.lowWidth;
            height = level.lowHeight;
            // Only levels past the finest get room in outputs_, because the finest goes straight
            // to the sink. In the example above, level 2 gets offset 0 and 960*540 samples.
            if (l > 0) {
                level.outputOffset = outputSamples;
                outputSamples += std::size_t{level.width} * level.height;
            }
        }
    }
    outputs_.resize(outputSamples);
}

// Grows the buffer only; a smaller request leaves it as it is.
void JxsPictureSynthesis::reserve(std::size_t samples) {
    if (samples > outputs_.size()) {
        outputs_.resize(samples);
    }
}

const std::int32_t* JxsPictureSynthesis::lowRow(const Component& component, std::size_t levelIndex, std::uint32_t y,
                                                const JxsCoefficientStore& store, std::int32_t* buffer) const {
    // The coarsest level reads the LL band, widened to 32 bits with fractionBits_ into buffer. Any
    // other level reads row y of the next coarser level's output, which synthesizeCoarse must
    // already have written.
    if (levelIndex + 1 == component.levels.size()) {
        const JxsBandPlane& plane = store.bands[component.lowLowBand];
        kernels_->widenRow(plane.row(y), component.levels[levelIndex].lowWidth, fractionBits_, buffer);
        return buffer;
    }
    const Level& coarser = component.levels[levelIndex + 1];
    return outputs_.data() + coarser.outputOffset + std::size_t{y} * coarser.width;
}

template <typename Sink>
void JxsPictureSynthesis::runLevel(const Component& component, std::size_t levelIndex, std::uint32_t firstRow,
                                   std::uint32_t endRow, const JxsCoefficientStore& store, JxsSynthesisScratch& scratch,
                                   Sink&& sink) const {
    const Level& level = component.levels[levelIndex];
    const JxsSynthesisKernels& k = *kernels_;
    const std::uint32_t width = level.width;
    std::int32_t* wideLow = scratch.row(kSlotWideLow);
    std::int32_t* output = scratch.row(kSlotOutput);

    // A horizontal-only level has as many rows as its low input, so each output row is one
    // horizontal lift of low row y with H row y.
    if (!level.twoDimensional) {
        const JxsBandPlane& high = store.bands[level.highBand];
        for (std::uint32_t y = firstRow; y < endRow; ++y) {
            const std::int32_t* low = lowRow(component, levelIndex, y, store, wideLow);
            k.liftRowBandHigh(low, high.row(y), fractionBits_, width, output);
            sink(y, output);
        }
        return;
    }

    const JxsBandPlane& highLow = store.bands[level.highBand];
    const JxsBandPlane& lowHigh = store.bands[level.lowHighBand];
    const JxsBandPlane& highHigh = store.bands[level.highHighBand];
    const std::uint32_t lowRows = level.lowHeight;
    const std::uint32_t highRows = level.height - lowRows;

    // Tags record which row index each ring slot holds. -1 matches no index, so every slot is
    // recomputed on first use in each call.
    std::int64_t highTags[kHighSlots] = {-1, -1, -1, -1};
    std::int64_t evenTags[kEvenSlots] = {-1, -1, -1};
    const auto highRow = [&](std::int64_t j) -> const std::int32_t* {
        // Indices outside the high rows are clamped to the nearest edge row, so even row 0 uses
        // high row 0 for both neighbours.
        j = std::clamp<std::int64_t>(j, 0, highRows - 1);
        const std::size_t slot = static_cast<std::size_t>(j) % kHighSlots;
        std::int32_t* row = scratch.row(slot);
        if (highTags[slot] != j) {
            const auto y = static_cast<std::uint32_t>(j);
            k.liftRowBands(lowHigh.row(y), highHigh.row(y), fractionBits_, width, row);
            highTags[slot] = j;
        }
        return row;
    };
    const auto evenRow = [&](std::int64_t index) -> const std::int32_t* {
        const std::size_t slot = static_cast<std::size_t>(index) % kEvenSlots;
        std::int32_t* row = scratch.row(kHighSlots + slot);
        if (evenTags[slot] != index) {
            const auto y = static_cast<std::uint32_t>(index);
            const std::int32_t* low = lowRow(component, levelIndex, y, store, wideLow);
            k.liftRowBandHigh(low, highLow.row(y), fractionBits_, width, row);
            // An even row is the horizontal lift of its low and HL rows, then updated from the
            // high rows on either side, index - 1 and index.
            k.liftEvenRow(row, highRow(index - 1), highRow(index), width);
            evenTags[slot] = index;
        }
        return row;
    };

    for (std::uint32_t y = firstRow; y < endRow; ++y) {
        // Output row y pairs with even row y/2. For example, row 5 is built from even rows 2 and 3
        // and high row 2. The last odd row repeats its upper even row when no lower one exists.
        const std::int64_t index = y / 2;
        if ((y & 1) == 0) {
            sink(y, evenRow(index));
            continue;
        }
        const std::int32_t* above = evenRow(index);
        const std::int32_t* below = index + 1 < lowRows ? evenRow(index + 1) : above;
        k.liftOddRow(highRow(index), above, below, output, width);
        sink(y, output);
    }
}

void JxsPictureSynthesis::synthesizeCoarse(std::uint8_t componentIndex, const JxsCoefficientStore& store,
                                           JxsSynthesisScratch& scratch) {
    Component& component = components_[componentIndex];
    // Runs from the coarsest level down to levels[1], because each level reads the output of the
    // next coarser one. levels[0] is left to synthesizeRows.
    for (std::size_t levelIndex = component.levels.size(); levelIndex-- > 1;) {
        Level& level = component.levels[levelIndex];
        runLevel(component, levelIndex, 0, level.height, store, scratch, [&](std::uint32_t y, const std::int32_t* row) {
            std::copy_n(row, level.width, outputs_.data() + level.outputOffset + std::size_t{y} * level.width);
        });
    }
}

void JxsPictureSynthesis::synthesizeRows(std::uint8_t componentIndex, std::uint32_t firstRow, std::uint32_t endRow,
                                         const JxsCoefficientStore& store, JxsSynthesisScratch& scratch,
                                         std::uint8_t* out, std::size_t strideBytes) const {
    const Component& component = components_[componentIndex];
    // With no levels, the LL band is the whole component, so it is only widened and scaled.
    if (component.levels.empty()) {
        const JxsBandPlane& plane = store.bands[component.lowLowBand];
        std::int32_t* wide = scratch.row(kSlotOutput);
        for (std::uint32_t y = firstRow; y < endRow; ++y) {
            kernels_->widenRow(plane.row(y), component.width, fractionBits_, wide);
            scaleRow_(scaling_, wide, component.width, out + std::size_t{y} * strideBytes);
        }
        return;
    }
    const std::uint32_t width = component.levels[0].width;
    // Rows are addressed from y, so out must point at row 0 of the plane even when firstRow is not
    // 0.
    runLevel(component, 0, firstRow, endRow, store, scratch, [&](std::uint32_t y, const std::int32_t* row) {
        scaleRow_(scaling_, row, width, out + std::size_t{y} * strideBytes);
    });
}

}  // namespace vexlor::xs
