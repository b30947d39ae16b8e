/*
 * Encodes one picture into a JPEG XS codestream of a fixed byte size. JxsPictureEncoder::Impl
 * builds the plan, picks kernel tables from the CPU's features, and splits the picture into runs
 * of whole slices, each coded by the SliceRunCoder of the pool thread that takes it. A coder reads
 * input rows into vertical lifters, whose sink callbacks lift rows horizontally into band rows.
 * Each band row becomes sign-magnitude coefficients, GCLIs and a rate table in the ring slot of
 * its precinct. Complete precincts are then coded in order through rate control and the packer,
 * which write slice headers and carry unused bytes forward within a slice. When the plan shares
 * the budget over the whole picture, one thread keeps every precinct and allocates the bytes once
 * the transform is done.
 */
#include "jpegxs/codec/picture_encoder.h"

#include "jpegxs/codec/forward_wavelet.h"
#include "jpegxs/codec/gcli.h"
#include "jpegxs/codec/packer.h"
#include "jpegxs/codec/rate_control.h"
#include "platform/cpu_features.h"
#include "platform/worker_pool.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vexlor::xs {
namespace {

// 128-bit intermediates for the byte-count helpers below, whose products can exceed 64 bits.
__extension__ using Wide = unsigned __int128;

constexpr std::size_t kRingSlots = 3;  // at most two precincts are ever in flight

// The kernel tables one encoder instance uses, chosen once when it is built.
struct EncoderKernels {
    const JxsAnalysisKernels* analysis;
    JxsGcliKernel computeGclis;
    JxsGcliAnalysisKernel analyseGclis;
    const JxsPackingKernels* packing;
};

// Rounds n up to a multiple: padTo(70, 32) = (70 + 31) / 32 * 32 = 96.
std::size_t padTo(std::size_t n, std::size_t multiple) { return (n + multiple - 1) / multiple * multiple; }

// The input is read once, row by row, straight from memory: asking for a row a few rows ahead hides the memory's
// latency, which the hardware's own prefetching leaves exposed on a large picture.
constexpr std::uint32_t kPrefetchRows = 2;
// One prefetch per 64-byte step, so a 200-byte row is prefetched at offsets 0, 64, 128 and 192.
void prefetchRow(const std::uint8_t* row, std::size_t bytes) {
    for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(row + offset);
}

// Holds one precinct's coefficients, GCLIs, significance maxima and per-line rate tables while its
// band lines arrive. precinct is -1 when the slot is free. linesExpected counts the plan lines
// that exist for this precinct and is recomputed whenever the slot is claimed.
struct PrecinctSlot {
    std::int64_t precinct = -1;
    std::size_t linesDone = 0;
    std::size_t linesExpected = 0;
    std::vector<std::uint16_t> coefficients;
    std::vector<std::uint8_t> gcli;
    std::vector<std::uint8_t> sigMax;
    std::vector<JxsLineRateTable> tables;
};

// Everything one thread needs to transform and code a run of consecutive slices.
class SliceRunCoder {
public:
    // wholePicture: every precinct is kept until the picture is transformed, then the budget is shared out over
    // all of them at once (the run must then be the whole picture).
    SliceRunCoder(const JxsEncodingPlan& plan, const EncoderKernels& kernels, bool wholePicture)
        : plan_(plan),
          kernels_(kernels),
          rateControl_(plan),
          wholePicture_(wholePicture),
          ring_(wholePicture ? plan.precinctCount : kRingSlots) {
        // Every scratch row and code buffer is sized from the luma width plus 64 entries; chroma
        // widths are the same or half.
        const std::size_t widest = plan.componentWidth[0] + 64;
        for (auto* row : {&inputRow_, &scratchLow_, &scratchHigh_, &cascadeLow_[0], &cascadeLow_[1], &cascadeHigh_}) {
            row->assign(widest, 0);
        }
        codes_.assign(widest, 0);
        // One merged code per significance group, sized from the coefficient count with one extra
        // entry for a partial last group.
        mergedCodes_.assign(widest / kJxsSignificanceGroup + 1, 0);
        mergedBits_.assign(widest / kJxsSignificanceGroup + 1, 0);
        groupScratch_.assign(widest, 0);
        std::uint64_t largestSlice = 0;
        for (std::uint64_t bytes : plan.sliceBytes) largestSlice = std::max(largestSlice, bytes);
        // The staging buffer holds the largest slice plus 64 bytes of slack for the bit writer's
        // overrun. The whole-picture path grows it further when needed.
        staging_.assign(largestSlice + 64, 0);
        // Each slot is sized for a full precinct of the plan, with one rate table per plan line.
        for (PrecinctSlot& slot : ring_) {
            slot.coefficients.assign(plan.coefficientsPerPrecinct, 0);
            slot.gcli.assign(plan.gcliBytesPerPrecinct, 0);
            slot.sigMax.assign(plan.sigMaxBytesPerPrecinct, 0);
            slot.tables.assign(plan.lines.size(), JxsLineRateTable{});
        }
    }

    // Codes precincts [firstPrecinct, endPrecinct) into out at the plan's slice offsets. Slots are
    // freed first, so data from an earlier run is never taken for a precinct of this one.
    void run(const JxsPictureInput& input, std::uint32_t firstPrecinct, std::uint32_t endPrecinct, std::uint8_t* out) {
        out_ = out;
        firstPrecinct_ = firstPrecinct;
        endPrecinct_ = endPrecinct;
        nextToCode_ = firstPrecinct;
        for (PrecinctSlot& slot : ring_) slot.precinct = -1;
        const JxsEncoderSettings& s = plan_.settings;
        // Start two precincts early: the lifting state at the run's first precinct is then exactly what a
        // whole-picture transform would hold.
        const std::uint32_t firstRow = firstPrecinct >= 2 ? (firstPrecinct - 2) * plan_.precinctHeight : 0;
        // 4:2:0 chroma has half the rows, and one vertical level fewer so that its precincts span as many
        // picture lines as luma's.
        const std::uint32_t chromaRowStep = plan_.componentHeight[1] == s.height ? 1 : 2;
        // Resets each vertical level's lifter. Width halves rounding up per level (1921, then
        // 961), and the start row shifts right by one per level, because each level sees half the
        // rows of the one above.
        for (std::size_t c = 0; c < 3; ++c) {
            std::uint32_t width = plan_.componentWidth[c];
            const std::uint32_t componentFirstRow = c == 0 ? firstRow : firstRow / chromaRowStep;
            for (std::size_t level = 1; level <= plan_.componentVerticalLevels[c]; ++level) {
                lifters_[c][level - 1].reset(*kernels_.analysis, width, componentFirstRow >> (level - 1),
                                             lifterSink(c, level));
                width = (width + 1) / 2;
            }
        }
        // Reading stops once the run's last precinct is coded. In whole-picture mode nextToCode_
        // does not move until codeWholePicture, so every row is read.
        std::uint32_t row = firstRow;
        for (; row < s.height && nextToCode_ < endPrecinct_; ++row) {
            for (std::size_t c = 0; c < 3; ++c) {
                const std::uint32_t step = c == 0 ? 1 : chromaRowStep;
                // With a chroma step of 2, chroma rows are taken only on even picture rows;
                // picture row 6 reads chroma row 3.
                if (row % step != 0) continue;
                const std::uint32_t componentRow = row / step;
                const std::uint8_t* src = input.planes[c] + componentRow * input.strideBytes[c];
                const std::uint32_t width = plan_.componentWidth[c];
                // Prefetches only while the row two ahead still lies inside the plane.
                if (componentRow + kPrefetchRows < plan_.componentHeight[c]) {
                    prefetchRow(src + kPrefetchRows * input.strideBytes[c], std::size_t{width} * input.bytesPerSample);
                }
                // Components without vertical levels go straight to the horizontal cascade.
                // Otherwise the row enters the first lifter, whose sink calls onVerticalPair when
                // it has output.
                if (plan_.componentVerticalLevels[c] == 0) {
                    kernels_.analysis->loadRow(src, width, s.bitDepth, input.bytesPerSample, inputRow_.data());
                    horizontalCascade(c, componentRow, inputRow_.data(), width);
                } else {
                    JxsVerticalLifter& lifter = lifters_[c][0];
                    kernels_.analysis->loadRow(src, width, s.bitDepth, input.bytesPerSample, lifter.inputRow());
                    lifter.commitRow();
                }
            }
        }
        // Only a run that reached the bottom flushes the rows its lifters still hold. A run that
        // stopped early leaves them to the next run.
        if (row == s.height) {
            for (std::size_t c = 0; c < 3; ++c) {
                for (std::size_t level = 1; level <= plan_.componentVerticalLevels[c]; ++level) {
                    lifters_[c][level - 1].finish();
                }
            }
        }
        if (wholePicture_) codeWholePicture();
        // Every precinct of the run must have been coded by now, or the codestream would have
        // holes.
        if (nextToCode_ != endPrecinct_) throw std::logic_error("JPEG XS encoder left precincts of its run uncoded");
    }

private:
    // The callback captures this. The lifters holding it are members, so it never outlives the
    // coder.
    JxsVerticalLifter::Sink lifterSink(std::size_t c, std::size_t level) {
        return [this, c, level](std::size_t row, const std::int32_t* low, const std::int32_t* high) {
            onVerticalPair(c, level, row, low, high);
        };
    }

    // Band type of the low band that a vertical level emits; the two high bands follow as type + 1
    // and type + 2. With nlx = 5 and nly = 2, level 2 gives types 4, 5 and 6, and level 1 gives 7,
    // 8 and 9. The horizontal-only levels then use types 3, 2 and 1, and LL uses 0.
    unsigned splitType(std::size_t level) const {
        const unsigned nlx = plan_.settings.horizontalLevels;
        const unsigned nly = plan_.settings.verticalLevels;
        return nlx - nly + 1 + 3 * (nly - static_cast<unsigned>(level));
    }

    // Handles one vertical output pair. high may be null, and then only the low row is processed.
    // Each row is lifted horizontally: the high row yields bands type + 1 and type + 2. The low
    // row's horizontal high yields band type, and its low half feeds either the next vertical
    // level or the horizontal cascade.
    void onVerticalPair(std::size_t c, std::size_t level, std::size_t row, const std::int32_t* low,
                        const std::int32_t* high) {
        const std::size_t width = lifters_[c][level - 1].width();
        const std::size_t lowWidth = (width + 1) / 2;
        const std::size_t highWidth = width / 2;
        const unsigned type = splitType(level);
        if (high != nullptr) {
            kernels_.analysis->liftRow(high, width, scratchLow_.data(), scratchHigh_.data());
            emitBandRow(c, type + 1, row, scratchLow_.data(), lowWidth);
            emitBandRow(c, type + 2, row, scratchHigh_.data(), highWidth);
        }
        if (level < plan_.componentVerticalLevels[c]) {
            JxsVerticalLifter& next = lifters_[c][level];
            // The low half is written straight into the next lifter's input. Band type is emitted
            // before commitRow because commitRow may re-enter onVerticalPair one level down, which
            // reuses scratchLow_ and scratchHigh_.
            kernels_.analysis->liftRow(low, width, next.inputRow(), scratchHigh_.data());
            emitBandRow(c, type, row, scratchHigh_.data(), highWidth);
            next.commitRow();
        } else {
            // The cascade works in its own buffers, so scratchLow_ stays intact while it is read.
            kernels_.analysis->liftRow(low, width, scratchLow_.data(), scratchHigh_.data());
            emitBandRow(c, type, row, scratchHigh_.data(), highWidth);
            horizontalCascade(c, row, scratchLow_.data(), lowWidth);
        }
    }

    // The horizontal-only levels on one row of the last vertical level's low band, then LL.
    void horizontalCascade(std::size_t c, std::size_t row, const std::int32_t* in, std::size_t width) {
        const unsigned nlx = plan_.settings.horizontalLevels;
        const std::int32_t* current = in;
        // cascadeLow_ alternates by level parity, so each level reads the previous level's output
        // from the buffer it is not writing. A width of 11 gives 5 high and 6 low values.
        for (unsigned level = plan_.componentVerticalLevels[c] + 1u; level <= nlx; ++level) {
            std::int32_t* low = cascadeLow_[level % 2].data();
            kernels_.analysis->liftRow(current, width, low, cascadeHigh_.data());
            emitBandRow(c, nlx + 1 - level, row, cascadeHigh_.data(), width / 2);
            width = (width + 1) / 2;
            current = low;
        }
        emitBandRow(c, 0, row, current, width);
    }

    // The band index interleaves components: type 2 of component 1 is band 7. Each row is
    // converted to sign-magnitude, its GCLIs and significance maxima are computed, and its rate
    // table is built in the slot of its precinct.
    void emitBandRow(std::size_t c, unsigned type, std::size_t row, const std::int32_t* values, std::size_t width) {
        const std::size_t band = type * 3 + c;
        const std::uint32_t linesPerPrecinct = plan_.bands[band].linesPerPrecinct;
        const auto precinct = static_cast<std::uint32_t>(row / linesPerPrecinct);
        // Drops rows of precincts outside the run, which includes the two lead precincts lifted
        // only to warm up the lifters.
        if (precinct < firstPrecinct_ || precinct >= endPrecinct_) return;
        const std::size_t k = row % linesPerPrecinct;
        // Slots are picked by precinct modulo the ring size. A precinct arriving in a slot held by
        // another precinct claims it and counts its lines anew.
        PrecinctSlot& slot = ring_[precinct % ring_.size()];
        if (slot.precinct != precinct) {
            slot.precinct = precinct;
            slot.linesDone = 0;
            slot.linesExpected = 0;
            for (std::size_t i = 0; i < plan_.lines.size(); ++i) slot.linesExpected += plan_.lineExists(i, precinct);
        }
        const std::size_t lineIndex = static_cast<std::size_t>(plan_.lineOfBand[k][band]);
        const JxsPlanLine& line = plan_.lines[lineIndex];
        std::uint16_t* coefficients = slot.coefficients.data() + line.coefficientOffset;
        std::uint8_t* gcli = slot.gcli.data() + line.gcliOffset;
        // The padded width is passed as well, rounded up to 32: a width of 70 gives 96.
        kernels_.analysis->toSignMagnitude(values, width, coefficients, padTo(width, 32));
        kernels_.computeGclis(coefficients, line.groups, gcli);
        JxsBandLineHistogram histogram;
        kernels_.analyseGclis(gcli, line.groups, slot.sigMax.data() + line.sigMaxOffset, histogram);
        buildJxsLineRateTable(histogram, line.groups, line.significanceGroups, slot.tables[lineIndex]);
        // Distortion estimates are needed only by the whole-picture allocation.
        if (wholePicture_) estimateJxsLineDistortion(coefficients, gcli, line.groups, slot.tables[lineIndex]);
        // In streaming mode the precinct's last line triggers coding. The whole-picture mode
        // defers all coding.
        if (++slot.linesDone == slot.linesExpected && !wholePicture_) codeReadyPrecincts();
    }

    // Codes strictly in precinct order and stops at the first incomplete one. carryBytes_ and
    // writeOffset_ chain consecutive precincts, so a precinct finished early waits for its
    // predecessors.
    void codeReadyPrecincts() {
        while (nextToCode_ < endPrecinct_) {
            PrecinctSlot& slot = ring_[nextToCode_ % ring_.size()];
            if (slot.precinct != nextToCode_ || slot.linesDone != slot.linesExpected) return;
            codePrecinct(slot);
            ++nextToCode_;
        }
    }

    void codePrecinct(PrecinctSlot& slot) {
        const std::uint32_t p = nextToCode_;
        const std::uint32_t slice = p / plan_.precinctsPerSlice;
        const std::uint32_t indexInSlice = p % plan_.precinctsPerSlice;
        const std::vector<std::uint32_t>& budgets = plan_.precinctBudget[slice];
        const bool lastInSlice = indexInSlice + 1 == budgets.size();
        // A slice starts with six bytes: a two-byte marker, a length of 4, and the slice index as
        // two bytes, high byte first.
        if (indexInSlice == 0) {
            carryBytes_ = 0;
            writeOffset_ = plan_.sliceOffset[slice];
            std::uint8_t* slh = out_ + writeOffset_;
            slh[0] = 0xff;
            slh[1] = 0x20;
            slh[2] = 0;
            slh[3] = 4;
            slh[4] = static_cast<std::uint8_t>(slice >> 8);
            slh[5] = static_cast<std::uint8_t>(slice);
            writeOffset_ += 6;
        }
        // Adds the bytes the previous precinct of the slice left unused. With budgets 1000 and
        // 1000, a 10-byte header and 950 packet bytes, room is 990 and carry is 40. The second
        // budget becomes 1040, and as the last precinct it gets length 1030, padded out.
        const std::uint64_t budget = budgets[indexInSlice] + carryBytes_;
        if (!rateControl_.choose(slot.tables.data(), p, budget, decision_)) {
            throw JxsEncodeFailure("the bit rate is too low for this picture");
        }
        const std::uint64_t room = budget - plan_.precinctHeaderBytes;
        const auto length = static_cast<std::uint32_t>(lastInSlice ? room : decision_.packetBytes);
        carryBytes_ = lastInSlice ? 0 : room - decision_.packetBytes;
        const JxsPrecinctCoefficients data{slot.coefficients.data(),
                                           slot.gcli.data(),
                                           slot.sigMax.data(),
                                           {codes_.data(), mergedCodes_.data(), mergedBits_.data()},
                                           groupScratch_.data()};
        // Packed in a private buffer first: the branchless bit writer scribbles past its end, and the bytes after
        // this precinct may belong to a slice another thread is writing.
        const std::size_t written =
            packJxsPrecinct(*kernels_.packing, plan_, decision_, p, data, length, staging_.data());
        std::memcpy(out_ + writeOffset_, staging_.data(), written);
        writeOffset_ += written;
        // The slice, plus the end marker after the last slice, must land exactly on the planned
        // slice size.
        if (lastInSlice) {
            const bool lastSlice = slice + 1 == plan_.sliceCount;
            if (lastSlice) {
                out_[writeOffset_++] = 0xff;
                out_[writeOffset_++] = 0x11;
            }
            if (writeOffset_ != plan_.sliceOffset[slice] + plan_.sliceBytes[slice]) {
                throw std::logic_error("JPEG XS slice does not fill its budget exactly");
            }
        }
    }

    // Slice sizes follow the precincts' shares here, so the slices are written one after the other; the bytes no
    // finer step could use are spread as padding over all precincts.
    void codeWholePicture() {
        // The ring holds every precinct here, so slot p must hold precinct p, complete.
        const std::uint32_t precincts = plan_.precinctCount;
        std::vector<const JxsLineRateTable*> tables(precincts);
        for (std::uint32_t p = 0; p < precincts; ++p) {
            if (ring_[p].precinct != p || ring_[p].linesDone != ring_[p].linesExpected) {
                throw std::logic_error("JPEG XS encoder left precincts of its picture untransformed");
            }
            tables[p] = ring_[p].tables.data();
        }
        // The available bytes exclude the main header, the 2-byte end marker and each slice's
        // 6-byte header.
        const std::uint64_t available =
            plan_.settings.codestreamBytes - plan_.mainHeader.size() - 2 - 6ull * plan_.sliceCount;
        if (!rateControl_.allocatePicture(tables, available, pictureDecisions_)) {
            throw JxsEncodeFailure("the bit rate is too low for this picture");
        }
        std::uint64_t used = 0;
        for (const JxsPrecinctDecision& d : pictureDecisions_) used += plan_.precinctHeaderBytes + d.packetBytes;
        // The bytes the allocation left are spread evenly, with the first padding % precincts
        // precincts taking one more. Padding 10 over 4 precincts gives 3, 3, 2 and 2.
        const std::uint64_t padding = available - used;
        std::uint64_t offset = plan_.mainHeader.size();
        for (std::uint32_t p = 0; p < precincts; ++p) {
            if (p % plan_.precinctsPerSlice == 0) {
                const std::uint32_t slice = p / plan_.precinctsPerSlice;
                const std::uint8_t slh[6] = {
                    0xff, 0x20, 0, 4, static_cast<std::uint8_t>(slice >> 8), static_cast<std::uint8_t>(slice)};
                std::memcpy(out_ + offset, slh, sizeof slh);
                offset += sizeof slh;
            }
            const JxsPrecinctDecision& decision = pictureDecisions_[p];
            const std::uint64_t length = decision.packetBytes + padding / precincts + (p < padding % precincts ? 1 : 0);
            // The padded length may exceed what the staging buffer was sized for, so it grows to
            // the header, the length and 64 bytes of slack.
            if (staging_.size() < plan_.precinctHeaderBytes + length + 64) {
                staging_.resize(plan_.precinctHeaderBytes + length + 64);
            }
            const PrecinctSlot& slot = ring_[p];
            const JxsPrecinctCoefficients data{slot.coefficients.data(),
                                               slot.gcli.data(),
                                               slot.sigMax.data(),
                                               {codes_.data(), mergedCodes_.data(), mergedBits_.data()},
                                               groupScratch_.data()};
            const std::size_t written = packJxsPrecinct(*kernels_.packing, plan_, decision, p, data,
                                                        static_cast<std::uint32_t>(length), staging_.data());
            std::memcpy(out_ + offset, staging_.data(), written);
            offset += written;
        }
        out_[offset++] = 0xff;
        out_[offset++] = 0x11;
        if (offset != plan_.settings.codestreamBytes) {
            throw std::logic_error("JPEG XS picture does not fill its budget exactly");
        }
        // Marks the whole run coded so the check in run passes.
        nextToCode_ = endPrecinct_;
    }

    // Both references point into Impl, which owns the plan and kernels and outlives its coders.
    const JxsEncodingPlan& plan_;
    const EncoderKernels& kernels_;
    JxsRateControl rateControl_;
    JxsPrecinctDecision decision_;
    // Room for up to two vertical levels per component.
    JxsVerticalLifter lifters_[3][2];
    std::vector<std::int32_t> inputRow_;
    std::vector<std::int32_t> scratchLow_;
    std::vector<std::int32_t> scratchHigh_;
    // Two low buffers, alternated by level in horizontalCascade.
    std::vector<std::int32_t> cascadeLow_[2];
    std::vector<std::int32_t> cascadeHigh_;
    std::vector<std::uint64_t> codes_;
    std::vector<std::uint64_t> mergedCodes_;
    std::vector<std::uint16_t> mergedBits_;
    std::vector<std::uint8_t> groupScratch_;
    std::vector<std::uint8_t> staging_;
    bool wholePicture_;
    std::vector<PrecinctSlot> ring_;  // a few precincts in flight, or all of them for a whole-picture share
    std::vector<JxsPrecinctDecision> pictureDecisions_;
    std::uint8_t* out_ = nullptr;
    std::uint32_t firstPrecinct_ = 0;
    std::uint32_t endPrecinct_ = 0;
    std::uint32_t nextToCode_ = 0;
    // Bytes left unused by the previous precinct of the current slice; reset at each slice start.
    std::uint64_t carryBytes_ = 0;
    // Next byte in out_ for the slice being written in streaming mode.
    std::uint64_t writeOffset_ = 0;
};

}  // namespace

// Owns the plan, the worker pool, the kernel table the coders reference, one coder per pool
// thread, and the runs as half-open precinct ranges.
struct JxsPictureEncoder::Impl {
    explicit Impl(const JxsEncoderSettings& settings)
        : plan(makeJxsEncodingPlan(settings)),
          wholePicture(jxsSharesWholePicture(plan)),
          pool(wholePicture ? 1u : std::max(1u, settings.threadCount), settings.threadBudget, "xs-encode") {
        const CpuFeatureMask features = cpuFeatures();
        kernels = {&jxsAnalysisKernels(features), jxsGcliKernel(features), jxsGcliAnalysisKernel(features),
                   &jxsPackingKernels(features)};
        if (wholePicture) {
            coders.push_back(std::make_unique<SliceRunCoder>(plan, kernels, true));
            runs.push_back({0, plan.precinctCount});
            return;
        }
        const unsigned threads = pool.threadCount();
        for (unsigned i = 0; i < threads; ++i) coders.push_back(std::make_unique<SliceRunCoder>(plan, kernels, false));
        // Runs of whole slices: one per picture on one thread, a few per thread otherwise for load balance
        // (each run re-lifts two precincts above it).
        const std::uint32_t runCount = threads == 1 ? 1 : std::min<std::uint32_t>(plan.sliceCount, threads * 2);
        for (std::uint32_t r = 0; r < runCount; ++r) {
            // Splits the slices evenly by integer division: 10 slices in 4 runs start at slices 0,
            // 2, 5 and 7. The precinct end is clamped because the last slice may hold fewer
            // precincts.
            const std::uint32_t firstSlice = plan.sliceCount * r / runCount;
            const std::uint32_t endSlice = plan.sliceCount * (r + 1) / runCount;
            if (firstSlice == endSlice) continue;
            runs.push_back(
                {firstSlice * plan.precinctsPerSlice, std::min(endSlice * plan.precinctsPerSlice, plan.precinctCount)});
        }
    }

    // Two-byte samples are always accepted, one-byte samples only at a bit depth of 8. The main
    // header goes in first. The runs then write disjoint slice ranges of out, each through the
    // coder of the pool thread that takes it.
    void encode(const JxsPictureInput& input, std::uint8_t* out) {
        if (input.bytesPerSample != 2 && (input.bytesPerSample != 1 || plan.settings.bitDepth != 8)) {
            throw std::invalid_argument("samples of more than 8 bits need two bytes each");
        }
        std::memcpy(out, plan.mainHeader.data(), plan.mainHeader.size());
        pool.run(runs.size(), [&](std::size_t r, unsigned thread) {
            coders[thread]->run(input, runs[r].first, runs[r].second, out);
        });
    }

    JxsEncodingPlan plan;
    bool wholePicture;
    WorkerPool pool;
    EncoderKernels kernels{};
    std::vector<std::unique_ptr<SliceRunCoder>> coders;  // one per thread of the pool
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
};

JxsPictureEncoder::JxsPictureEncoder(const JxsEncoderSettings& settings) : impl_(std::make_unique<Impl>(settings)) {}
JxsPictureEncoder::~JxsPictureEncoder() = default;

const JxsEncodingPlan& JxsPictureEncoder::plan() const { return impl_->plan; }
std::size_t JxsPictureEncoder::codestreamBytes() const { return impl_->plan.settings.codestreamBytes; }
unsigned JxsPictureEncoder::threadCount() const { return impl_->pool.threadCount(); }

void JxsPictureEncoder::encode(const JxsPictureInput& input, std::uint8_t* out) { impl_->encode(input, out); }

// Describes one contiguous buffer holding Y, then Cb, then Cr. Chroma width halves for 4:2:2 and
// 4:2:0, and height halves only for 4:2:0, rounding down. For 1920x1080 4:2:0 at two bytes, chroma
// starts at byte 4,147,200 with a stride of 1920.
JxsPictureInput jxsPackedPicture(const std::uint8_t* picture, std::uint32_t width, std::uint32_t height,
                                 JxsChroma chroma, std::uint8_t bytesPerSample) {
    const std::size_t chromaWidth = chroma == JxsChroma::yuv444 ? width : width / 2;
    const std::size_t chromaHeight = chroma == JxsChroma::yuv420 ? height / 2 : height;
    JxsPictureInput input;
    input.bytesPerSample = bytesPerSample;
    input.planes[0] = picture;
    input.strideBytes[0] = std::size_t{width} * bytesPerSample;
    input.planes[1] = picture + std::size_t{width} * height * bytesPerSample;
    input.strideBytes[1] = chromaWidth * bytesPerSample;
    input.planes[2] = input.planes[1] + chromaWidth * chromaHeight * bytesPerSample;
    input.strideBytes[2] = chromaWidth * bytesPerSample;
    return input;
}

// Bytes per picture, truncated at each division. 1,000,000,000 bit/s at 60/1 gives 16,666,666
// bits, then 2,083,333 bytes.
std::uint64_t jxsCodestreamBytesForBitRate(std::uint64_t bitRate, std::uint32_t fpsNumerator,
                                           std::uint32_t fpsDenominator) {
    return static_cast<std::uint64_t>(static_cast<Wide>(bitRate) * fpsDenominator / fpsNumerator / 8);
}

// Rounds up to whole bytes. 1920x1080 at 3/1 bpp gives 6,220,800 bits, which is 777,600 bytes.
std::uint64_t jxsCodestreamBytesForBpp(std::uint32_t width, std::uint32_t height, std::uint64_t bppNumerator,
                                       std::uint64_t bppDenominator) {
    const auto bits = static_cast<Wide>(width) * height * bppNumerator / bppDenominator;
    return static_cast<std::uint64_t>((bits + 7) / 8);
}

}  // namespace vexlor::xs
