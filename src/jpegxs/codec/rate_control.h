#pragma once

#include "jpegxs/codec/encoding_plan.h"
#include "jpegxs/codec/gcli.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vexlor::xs {

// Exact bit costs of one band line at every truncation position, built from its histograms alone.
struct JxsLineRateTable {
    std::array<std::uint32_t, 16> unaryBits{};    // bit-plane counts without significance coding
    std::array<std::uint32_t, 16> dataBits{};     // signs and bit planes
    std::array<std::uint32_t, 16> skippedBits{};  // unary bits that significance coding removes
    std::uint32_t flagBits = 0;
    std::uint32_t groups = 0;
    // Estimated squared coefficient error at each truncation; filled only for whole-picture shares.
    std::array<float, 16> distortion{};
};

void buildJxsLineRateTable(const JxsBandLineHistogram& histogram, std::uint32_t groups,
                           std::uint32_t significanceGroups, JxsLineRateTable& out);
// The distortion estimate of a band line (its sign-magnitude coefficients and their groups' GCLIs): a group
// truncated away loses its whole energy, and a coded coefficient keeps a uniform error of a twelfth of its step
// squared.
void estimateJxsLineDistortion(const std::uint16_t* coefficients, const std::uint8_t* gcli, std::uint32_t groups,
                               JxsLineRateTable& out);

struct JxsPacketSizes {
    bool present = false;
    bool raw = false;
    std::uint32_t significanceBytes = 0;
    std::uint32_t countBytes = 0;
    std::uint32_t dataBytes = 0;
};

struct JxsPrecinctDecision {
    std::uint8_t q = 0;
    std::uint8_t r = 0;
    std::vector<std::uint8_t> truncation;    // per band
    std::vector<std::uint8_t> significance;  // per band: 1 = significance flags used
    std::vector<JxsPacketSizes> packets;
    std::uint64_t packetBytes = 0;  // packet headers and bodies together
};

// Chooses quantisation Q and refinement R for a precinct: the finest step on the (Q, R) ladder whose exact
// size fits the precinct's byte budget.
class JxsRateControl {
public:
    explicit JxsRateControl(const JxsEncodingPlan& plan);

    // tables: one per plan line. Returns false when not even the coarsest step fits.
    bool choose(const JxsLineRateTable* tables, std::uint32_t precinct, std::uint64_t budgetBytes,
                JxsPrecinctDecision& out);

    // One budget for all precincts of a picture (tables[p]: precinct p's line tables, distortion included): each
    // precinct gets its own step of the ladder, so that the sizes add up to at most budgetBytes and the bytes go
    // where they remove the most estimated picture error. out[p] is precinct p's decision; its size is precinct
    // header plus packetBytes. Returns false when not even the coarsest step fits.
    bool allocatePicture(const std::vector<const JxsLineRateTable*>& tables, std::uint64_t budgetBytes,
                         std::vector<JxsPrecinctDecision>& out);

private:
    void prepare(const JxsLineRateTable* tables, std::uint32_t precinct);
    // Picture error of the precinct prepared last under this decision.
    double distortion(const JxsLineRateTable* tables, const JxsPrecinctDecision& decision) const;
    std::uint64_t evaluate(const JxsLineRateTable* tables, std::uint8_t q, std::uint8_t r,
                           JxsPrecinctDecision& out) const;
    // Size with headers of a precinct at ladder step `step` (0 the coarsest).
    std::uint64_t bytesAtStep(const JxsLineRateTable* tables, std::uint32_t precinct, unsigned step,
                              JxsPrecinctDecision& out);

    const JxsEncodingPlan& plan_;
    std::vector<std::uint8_t> lineExists_;
    std::vector<std::vector<std::uint16_t>> linesOfBand_;
    // Per band, over its lines present in the current precinct: significance flag bits, and unary bits the flags
    // would remove at each truncation.
    std::vector<std::uint32_t> bandFlagBits_;
    std::vector<std::array<std::uint32_t, 16>> bandSkippedBits_;
    std::uint8_t largestUsefulQ_ = 0;
    JxsPrecinctDecision scratch_;  // kept between precincts: the search allocates nothing
};

// The deepest decomposition, in jxsLargestDecomposition's order, at which every picture fits these settings'
// budget (their levels are ignored): each precinct's own share holds its headers and its bands at the coarsest
// step, whatever the content. None when no decomposition does.
std::optional<std::pair<std::uint8_t, std::uint8_t>> jxsDeepestDecompositionWithinBudget(
    const JxsEncoderSettings& settings);

}  // namespace vexlor::xs
