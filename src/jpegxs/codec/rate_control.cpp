#include "jpegxs/codec/rate_control.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace vexlor::xs {
namespace {

// Luma error counts four times chroma's in the whole-picture share (one bit plane, as the 4:4:4 table's extra luma
// gain has it): the eye, and luma PSNR, see it first.
constexpr double kLumaErrorWeight = 4.0;

std::uint32_t bytesOf(std::uint64_t bits) { return static_cast<std::uint32_t>((bits + 7) / 8); }

// At the coarsest step no real coefficient survives truncation, so an all-zero picture costs exactly what any
// picture costs there; with fixed shares every precinct must afford that from its own, as it may inherit
// nothing, and a whole-picture share must afford it in all.
bool everyPictureFits(const JxsEncodingPlan& plan) {
    std::vector<JxsLineRateTable> tables(plan.lines.size());
    for (std::size_t i = 0; i < plan.lines.size(); ++i) {
        const JxsPlanLine& line = plan.lines[i];
        const std::vector<std::uint8_t> zeros(line.groups, 0);
        std::vector<std::uint8_t> sigMax(line.significanceGroups, 0);
        JxsBandLineHistogram histogram;
        jxsAnalyseGclis(zeros.data(), line.groups, sigMax.data(), histogram);
        buildJxsLineRateTable(histogram, line.groups, line.significanceGroups, tables[i]);
    }
    JxsRateControl rateControl(plan);
    if (jxsSharesWholePicture(plan)) {
        const std::uint64_t available =
            plan.settings.codestreamBytes - plan.mainHeader.size() - 2 - 6ull * plan.sliceCount;
        const std::vector<const JxsLineRateTable*> ofPrecinct(plan.precinctCount, tables.data());
        std::vector<JxsPrecinctDecision> decisions;
        return rateControl.allocatePicture(ofPrecinct, available, decisions);
    }
    JxsPrecinctDecision decision;
    for (std::uint32_t slice = 0; slice < plan.sliceCount; ++slice) {
        for (std::size_t k = 0; k < plan.precinctBudget[slice].size(); ++k) {
            const auto precinct = static_cast<std::uint32_t>(slice * plan.precinctsPerSlice + k);
            if (!rateControl.choose(tables.data(), precinct, plan.precinctBudget[slice][k], decision)) return false;
        }
    }
    return true;
}

}  // namespace

void buildJxsLineRateTable(const JxsBandLineHistogram& h, std::uint32_t groups, std::uint32_t significanceGroups,
                           JxsLineRateTable& out) {
    // Backward running sums: above[t] = groups with GCLI > t, planes[t] = their bit planes above t.
    std::uint32_t above = 0;
    std::uint32_t planes = 0;
    std::uint32_t skippableSigGroups = 0;
    std::array<std::uint32_t, 16> sigAtMost{};
    for (std::uint32_t t = 0; t < 16; ++t) {
        skippableSigGroups += h.significanceGroupsWithMax[t];
        sigAtMost[t] = skippableSigGroups;
    }
    for (int t = 15; t >= 0; --t) {
        if (t < 15) {
            above += h.groupsWithGcli[static_cast<std::size_t>(t) + 1];
            planes += above;
        }
        const auto i = static_cast<std::size_t>(t);
        out.unaryBits[i] = planes + groups;
        out.dataBits[i] = 4 * (planes + above);
        out.skippedBits[i] = 8 * sigAtMost[i] + (h.trailingMax <= t ? h.trailingGroups : 0);
    }
    out.flagBits = significanceGroups;
    out.groups = groups;
}

void estimateJxsLineDistortion(const std::uint16_t* coefficients, const std::uint8_t* gcli, std::uint32_t groups,
                               JxsLineRateTable& out) {
    // By the GCLI m of its group and its own bit length k: squared magnitudes and counts of the coefficients.
    std::array<std::array<double, 16>, 16> energy{};
    std::array<std::array<std::uint32_t, 16>, 16> count{};
    for (std::uint32_t g = 0; g < groups; ++g) {
        const std::uint8_t m = gcli[g];
        if (m == 0) continue;
        for (std::size_t i = 0; i < kJxsGroupSize; ++i) {
            const std::uint32_t magnitude = coefficients[g * kJxsGroupSize + i] & 0x7fffu;
            const auto k = static_cast<std::size_t>(std::bit_width(magnitude));
            energy[m][k] += static_cast<double>(magnitude) * magnitude;
            ++count[m][k];
        }
    }
    // At truncation t a group with m <= t is lost whole; in a coded group a coefficient below 2^t is lost and one
    // above keeps a uniform error of a twelfth of the step squared. Running sums over k make each t one pass over m.
    for (std::size_t m = 1; m < 16; ++m) {
        for (std::size_t k = 1; k < 16; ++k) {
            energy[m][k] += energy[m][k - 1];
            count[m][k] += count[m][k - 1];
        }
    }
    for (std::size_t t = 0; t < 16; ++t) {
        const double stepSquared = std::ldexp(1.0, 2 * static_cast<int>(t));
        double sum = 0;
        for (std::size_t m = 1; m < 16; ++m) {
            sum += m <= t ? energy[m][15]
                          : energy[m][t] + static_cast<double>(count[m][15] - count[m][t]) * stepSquared / 12.0;
        }
        out.distortion[t] = static_cast<float>(sum);
    }
}

JxsRateControl::JxsRateControl(const JxsEncodingPlan& plan)
    : plan_(plan),
      lineExists_(plan.lines.size()),
      linesOfBand_(plan.bands.size()),
      bandFlagBits_(plan.bands.size()),
      bandSkippedBits_(plan.bands.size()) {
    for (std::size_t i = 0; i < plan.lines.size(); ++i) {
        linesOfBand_[plan.lines[i].band].push_back(static_cast<std::uint16_t>(i));
    }
    std::uint8_t largestGain = 0;
    for (const JxsPlanBand& b : plan.bands) largestGain = std::max(largestGain, b.gain);
    // Beyond this Q every band is fully truncated at R = 0.
    largestUsefulQ_ = static_cast<std::uint8_t>(std::min<unsigned>(plan.maxQ, 14u + largestGain));
}

std::uint64_t JxsRateControl::evaluate(const JxsLineRateTable* tables, std::uint8_t q, std::uint8_t r,
                                       JxsPrecinctDecision& out) const {
    const std::size_t bandCount = plan_.bands.size();
    out.q = q;
    out.r = r;
    out.truncation.resize(bandCount);
    out.significance.resize(bandCount);
    for (std::size_t b = 0; b < bandCount; ++b) {
        const JxsPlanBand& band = plan_.bands[b];
        const int t = static_cast<int>(q) - band.gain - (band.priority < r ? 1 : 0);
        const auto truncation = static_cast<std::uint8_t>(std::clamp(t, 0, 15));
        out.truncation[b] = truncation;
        // Significance flags pay when they remove more unary bits than they cost.
        const std::uint8_t significance =
            plan_.settings.significanceCoding && bandFlagBits_[b] < bandSkippedBits_[b][truncation] ? 1 : 0;
        out.significance[b] = significance;
    }
    out.packets.resize(plan_.packets.size());
    std::uint64_t total = 0;
    for (std::size_t s = 0; s < plan_.packets.size(); ++s) {
        const JxsPlanPacket& packet = plan_.packets[s];
        JxsPacketSizes& layout = out.packets[s];
        std::uint64_t dataBits = 0;
        std::uint64_t unaryBits = 0;
        std::uint64_t flagBits = 0;
        std::uint64_t groups = 0;
        bool present = false;
        for (std::size_t i = packet.firstLine; i < packet.firstLine + packet.lineCount; ++i) {
            if (!lineExists_[i]) continue;
            present = true;
            const JxsLineRateTable& table = tables[i];
            const std::uint16_t band = plan_.lines[i].band;
            const std::uint8_t t = out.truncation[band];
            dataBits += table.dataBits[t];
            groups += table.groups;
            if (out.significance[band] != 0) {
                flagBits += table.flagBits;
                unaryBits += table.unaryBits[t] - table.skippedBits[t];
            } else {
                unaryBits += table.unaryBits[t];
            }
        }
        layout.present = present;
        if (!present) {
            layout = JxsPacketSizes{};
            continue;
        }
        layout.dataBytes = bytesOf(dataBits);
        layout.countBytes = bytesOf(unaryBits);
        layout.significanceBytes = bytesOf(flagBits);
        const std::uint32_t rawBytes = bytesOf(4 * groups);
        layout.raw = layout.significanceBytes + layout.countBytes > rawBytes;
        if (layout.raw) {
            layout.countBytes = rawBytes;
            layout.significanceBytes = 0;
        }
        total += 5 + layout.significanceBytes + layout.countBytes + layout.dataBytes;
    }
    out.packetBytes = total;
    return total;
}

void JxsRateControl::prepare(const JxsLineRateTable* tables, std::uint32_t precinct) {
    for (std::size_t i = 0; i < plan_.lines.size(); ++i) lineExists_[i] = plan_.lineExists(i, precinct) ? 1 : 0;
    for (std::size_t b = 0; b < plan_.bands.size(); ++b) {
        bandFlagBits_[b] = 0;
        bandSkippedBits_[b] = {};
        for (std::uint16_t line : linesOfBand_[b]) {
            if (!lineExists_[line]) continue;
            bandFlagBits_[b] += tables[line].flagBits;
            for (std::size_t t = 0; t < 16; ++t) bandSkippedBits_[b][t] += tables[line].skippedBits[t];
        }
    }
}

bool JxsRateControl::choose(const JxsLineRateTable* tables, std::uint32_t precinct, std::uint64_t budgetBytes,
                            JxsPrecinctDecision& out) {
    prepare(tables, precinct);
    if (budgetBytes < plan_.precinctHeaderBytes) return false;
    const std::uint64_t room = budgetBytes - plan_.precinctHeaderBytes;
    // The last candidate that fits is always the one the search ends on, so it is kept rather than redone.
    const auto fits = [&](std::uint8_t q, std::uint8_t r) {
        if (evaluate(tables, q, r, scratch_) > room) return false;
        std::swap(scratch_, out);
        return true;
    };

    // Size falls as Q grows and rises with R: binary searches for the smallest Q at R = 0, then the largest R.
    if (!fits(largestUsefulQ_, 0)) return false;
    unsigned lo = 0;
    unsigned hi = largestUsefulQ_;
    while (lo < hi) {
        const unsigned mid = (lo + hi) / 2;
        if (fits(static_cast<std::uint8_t>(mid), 0)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    const auto q = static_cast<std::uint8_t>(lo);
    unsigned rLo = 0;
    unsigned rHi = plan_.maxR;
    while (rLo < rHi) {
        const unsigned mid = (rLo + rHi + 1) / 2;
        if (fits(q, static_cast<std::uint8_t>(mid))) {
            rLo = mid;
        } else {
            rHi = mid - 1;
        }
    }
    return true;
}

std::uint64_t JxsRateControl::bytesAtStep(const JxsLineRateTable* tables, std::uint32_t precinct, unsigned step,
                                          JxsPrecinctDecision& out) {
    const unsigned perQ = plan_.maxR + 1u;
    const auto q = static_cast<std::uint8_t>(largestUsefulQ_ - step / perQ);
    const auto r = static_cast<std::uint8_t>(step % perQ);
    prepare(tables, precinct);
    return plan_.precinctHeaderBytes + evaluate(tables, q, r, out);
}

double JxsRateControl::distortion(const JxsLineRateTable* tables, const JxsPrecinctDecision& decision) const {
    double sum = 0;
    for (std::size_t i = 0; i < plan_.lines.size(); ++i) {
        if (!lineExists_[i]) continue;
        const std::uint16_t band = plan_.lines[i].band;
        sum += (plan_.bands[band].component == 0 ? kLumaErrorWeight : 1.0) * plan_.bands[band].energy *
               tables[i].distortion[decision.truncation[band]];
    }
    return sum;
}

bool JxsRateControl::allocatePicture(const std::vector<const JxsLineRateTable*>& tables, std::uint64_t budgetBytes,
                                     std::vector<JxsPrecinctDecision>& out) {
    const std::size_t precincts = tables.size();
    const unsigned stepsPerQ = plan_.maxR + 1u;
    const unsigned steps = (largestUsefulQ_ + 1u) * stepsPerQ;
    out.resize(precincts);
    const auto totalAt = [&](unsigned step) {
        std::uint64_t total = 0;
        for (std::size_t p = 0; p < precincts; ++p) {
            total += bytesAtStep(tables[p], static_cast<std::uint32_t>(p), step, scratch_);
        }
        return total;
    };
    // Sizes grow along the ladder: a binary search for the finest step the whole picture affords.
    if (totalAt(0) > budgetBytes) return false;
    unsigned lo = 0;
    unsigned hi = steps - 1;
    while (lo < hi) {
        const unsigned mid = (lo + hi + 1) / 2;
        if (totalAt(mid) <= budgetBytes) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    // Around that step every precinct may go its own way: the steps that minimise estimated picture error plus
    // lambda times bytes, with lambda the smallest whose choices fit (sizes and errors are known exactly for each
    // step, so the search runs on tables). Then what is left buys the best single moves that still fit.
    const unsigned first = lo >= stepsPerQ ? lo - stepsPerQ : 0;
    const unsigned last = std::min(steps - 1, lo + stepsPerQ / 2);
    const unsigned window = last - first + 1;
    std::vector<std::uint64_t> bytesAt(precincts * window);
    std::vector<double> errorAt(precincts * window);
    for (std::size_t p = 0; p < precincts; ++p) {
        prepare(tables[p], static_cast<std::uint32_t>(p));
        for (unsigned k = 0; k < window; ++k) {
            const unsigned step = first + k;
            const auto q = static_cast<std::uint8_t>(largestUsefulQ_ - step / stepsPerQ);
            const auto r = static_cast<std::uint8_t>(step % stepsPerQ);
            bytesAt[p * window + k] = plan_.precinctHeaderBytes + evaluate(tables[p], q, r, scratch_);
            errorAt[p * window + k] = distortion(tables[p], scratch_);
            // A share that follows the content may grow past what a short packet header can announce.
            for (const JxsPacketSizes& packet : scratch_.packets) {
                if (packet.dataBytes >= (1u << 15) || packet.countBytes >= (1u << 13)) {
                    bytesAt[p * window + k] = budgetBytes + 1;
                }
            }
        }
    }
    std::vector<unsigned> choice(precincts);
    const auto chooseFor = [&](double lambda) {
        std::uint64_t total = 0;
        for (std::size_t p = 0; p < precincts; ++p) {
            unsigned best = 0;
            double bestCost = errorAt[p * window] + lambda * static_cast<double>(bytesAt[p * window]);
            for (unsigned k = 1; k < window; ++k) {
                const double cost = errorAt[p * window + k] + lambda * static_cast<double>(bytesAt[p * window + k]);
                if (cost < bestCost) {
                    bestCost = cost;
                    best = k;
                }
            }
            choice[p] = best;
            total += bytesAt[p * window + best];
        }
        return total;
    };
    // Bisection on log lambda: the total falls as lambda grows; the coarsest end of the window always fits.
    double fitting = 1e30;
    double overflowing = 1e-30;
    for (int i = 0; i < 100 && fitting / overflowing > 1.0001; ++i) {
        const double mid = std::sqrt(fitting * overflowing);
        (chooseFor(mid) <= budgetBytes ? fitting : overflowing) = mid;
    }
    std::uint64_t used = chooseFor(fitting);
    if (used > budgetBytes) {
        std::fill(choice.begin(), choice.end(), lo - first);
        used = totalAt(lo);
    }
    for (bool moved = true; moved;) {
        moved = false;
        double bestRatio = 0;
        std::size_t bestPrecinct = 0;
        unsigned bestStep = 0;
        for (std::size_t p = 0; p < precincts; ++p) {
            const std::uint64_t current = bytesAt[p * window + choice[p]];
            for (unsigned k = choice[p] + 1; k < window; ++k) {
                const std::uint64_t bytes = bytesAt[p * window + k];
                if (used - current + bytes > budgetBytes) continue;
                const double gain = errorAt[p * window + choice[p]] - errorAt[p * window + k];
                const double ratio =
                    gain / static_cast<double>(std::max<std::uint64_t>(bytes > current ? bytes - current : 0, 1));
                if (gain > 0 && ratio > bestRatio) {
                    bestRatio = ratio;
                    bestPrecinct = p;
                    bestStep = k;
                }
            }
        }
        if (bestRatio > 0) {
            const std::size_t p = bestPrecinct;
            used = used - bytesAt[p * window + choice[p]] + bytesAt[p * window + bestStep];
            choice[p] = bestStep;
            moved = true;
        }
    }
    for (std::size_t p = 0; p < precincts; ++p) {
        bytesAtStep(tables[p], static_cast<std::uint32_t>(p), first + choice[p], out[p]);
    }
    return true;
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> jxsDeepestDecompositionWithinBudget(
    const JxsEncoderSettings& settings) {
    const int leastVertical = settings.chroma == JxsChroma::yuv420 ? 1 : 0;
    for (int vertical = 2; vertical >= leastVertical; --vertical) {
        for (int horizontal = 5; horizontal >= vertical; --horizontal) {
            JxsEncoderSettings candidate = settings;
            candidate.horizontalLevels = static_cast<std::uint8_t>(horizontal);
            candidate.verticalLevels = static_cast<std::uint8_t>(vertical);
            try {
                if (everyPictureFits(makeJxsEncodingPlan(candidate))) {
                    return std::pair{candidate.horizontalLevels, candidate.verticalLevels};
                }
            } catch (const std::invalid_argument&) {
                // Too small for this decomposition, or its headers alone exceed the budget.
            }
        }
    }
    return std::nullopt;
}

}  // namespace vexlor::xs
