// Every vector kernel of the encoder, in every tier this CPU runs, against its plain scalar twin, and the forward
// transform against the decoder's inverse. A twin test with no vector tier on this CPU is skipped rather than
// comparing the scalar form with itself.
#include "jpegxs/codec/forward_wavelet.h"
#include "jpegxs/codec/gcli.h"
#include "jpegxs/codec/inverse_wavelet.h"
#include "jpegxs/codec/packer.h"

#include <gtest/gtest.h>

#include "support/kernel_tiers.h"

#include <random>
#include <vector>

namespace vexlor::xs {
namespace {

// Values near the 20-bit working range and plain corner cases.
std::vector<std::int32_t> liftingInput(std::size_t n, std::mt19937& random, int shape) {
    std::vector<std::int32_t> x(n);
    std::uniform_int_distribution<std::int32_t> wide(-(1 << 19), (1 << 19) - 1);
    for (std::size_t i = 0; i < n; ++i) {
        switch (shape) {
            case 0: x[i] = wide(random); break;
            case 1: x[i] = (i % 2 == 0) ? (1 << 19) - 1 : -(1 << 19); break;  // Nyquist at full swing
            case 2: x[i] = -524288; break;
            default: x[i] = static_cast<std::int32_t>(i * 1024) - 524288; break;
        }
    }
    return x;
}

// The vector tiers that have a form needing `required`; skips the calling test when there is none.
#define XS_VECTOR_TIERS(tiers, required, name)                                                 \
    const std::vector<CpuFeatureTier> tiers = test::vectorKernelTiers(required);               \
    if (tiers.empty()) {                                                                       \
        GTEST_SKIP() << "this CPU cannot run the vector " name " kernels: nothing to compare"; \
    }

// The analysis kernels of every tier, the scalar forms first.
std::vector<const JxsAnalysisKernels*> everyAnalysisForm() {
    std::vector<const JxsAnalysisKernels*> forms;
    for (const CpuFeatureTier& tier : cpuFeatureTiers())
        forms.insert(forms.begin(), &jxsAnalysisKernels(tier.features));
    return forms;
}

// Both forms of the row lift against the mirrored reference (the plain form is a restructured loop, not the
// reference itself), each undone exactly by the decoder's synthesis.
TEST(ForwardWaveletTest, RowLiftMatchesMirroredReferenceAndIsUndoneByTheDecoder) {
    std::mt19937 random(7);
    for (const JxsAnalysisKernels* kernels : everyAnalysisForm()) {
        for (std::size_t n = 2; n <= 140; ++n) {
            for (int shape = 0; shape < 4; ++shape) {
                const auto x = liftingInput(n, random, shape);
                std::vector<std::int32_t> low(n), high(n), lowRef(n), highRef(n), back(n);
                kernels->liftRow(x.data(), n, low.data(), high.data());
                jxsForwardLiftRowScalar(x.data(), n, lowRef.data(), highRef.data());
                ASSERT_EQ(std::vector(low.begin(), low.begin() + (n + 1) / 2),
                          std::vector(lowRef.begin(), lowRef.begin() + (n + 1) / 2))
                    << n;
                ASSERT_EQ(std::vector(high.begin(), high.begin() + n / 2),
                          std::vector(highRef.begin(), highRef.begin() + n / 2))
                    << n;
                jxsSynthesisKernels(CpuFeatureMask{}).liftRow(low.data(), high.data(), n, back.data());
                ASSERT_EQ(back, x) << "length " << n << " shape " << shape;
            }
        }
    }
}

// The streaming vertical step gives, column by column, exactly the one-dimensional step over the column,
// whatever the height's parity.
TEST(ForwardWaveletTest, VerticalLifterMatchesColumnLiftForEveryHeight) {
    std::mt19937 random(11);
    constexpr std::size_t kWidth = 37;
    for (const JxsAnalysisKernels* kernels : everyAnalysisForm()) {
        for (std::size_t height = 2; height <= 21; ++height) {
            std::vector<std::vector<std::int32_t>> rows;
            for (std::size_t r = 0; r < height; ++r) rows.push_back(liftingInput(kWidth, random, 0));
            std::vector<std::vector<std::int32_t>> low((height + 1) / 2), high(height / 2);
            JxsVerticalLifter lifter;
            lifter.reset(*kernels, kWidth, 0, [&](std::size_t row, const std::int32_t* l, const std::int32_t* h) {
                low[row].assign(l, l + kWidth);
                if (h != nullptr) high[row].assign(h, h + kWidth);
            });
            for (const auto& row : rows) {
                std::copy(row.begin(), row.end(), lifter.inputRow());
                lifter.commitRow();
            }
            lifter.finish();
            for (std::size_t x = 0; x < kWidth; ++x) {
                std::vector<std::int32_t> column(height), l(height), h(height);
                for (std::size_t r = 0; r < height; ++r) column[r] = rows[r][x];
                jxsForwardLiftRowScalar(column.data(), height, l.data(), h.data());
                for (std::size_t k = 0; k < low.size(); ++k) ASSERT_EQ(low[k][x], l[k]) << height << " " << k;
                for (std::size_t k = 0; k < high.size(); ++k) ASSERT_EQ(high[k][x], h[k]) << height << " " << k;
            }
        }
    }
}

TEST(EncoderKernelTest, SignMagnitudeRoundingMatchesTheReferenceInEveryForm) {
    std::vector<std::int32_t> v = {0,    1,   -1,   127,           -127,           128, -128, 129, -129, 383,
                                   -383, 384, -384, (1 << 22) - 1, -(1 << 22) + 1, 255, -255, 256, -256};
    std::mt19937 random(3);
    std::uniform_int_distribution<std::int32_t> wide(-(1 << 22), (1 << 22));
    for (int i = 0; i < 1000; ++i) v.push_back(wide(random));
    std::vector<std::uint16_t> scalar(v.size() + 40, 0xeeee);
    jxsToSignMagnitudeScalar(v.data(), v.size(), scalar.data(), v.size() + 32);
    for (const JxsAnalysisKernels* kernels : everyAnalysisForm()) {
        std::vector<std::uint16_t> rounded(v.size() + 40, 0xeeee);
        kernels->toSignMagnitude(v.data(), v.size(), rounded.data(), v.size() + 32);
        EXPECT_EQ(rounded, scalar);
    }
    EXPECT_EQ(scalar[2], 0);       // -1 rounds to zero, never to a negative zero
    EXPECT_EQ(scalar[6], 0x8001);  // -128 rounds away from zero
}

TEST(EncoderKernelTest, GclisMatchScalarForEveryLengthAndSignPattern) {
    XS_VECTOR_TIERS(tiers, kJxsGcliVectorFeatures, "GCLI");
    for (const CpuFeatureTier& tier : tiers) {
        SCOPED_TRACE(tier.name);
        const JxsGcliKernel vector = jxsGcliKernel(tier.features);
        std::mt19937 random(5);
        for (std::size_t groups = 0; groups <= 70; ++groups) {
            std::vector<std::uint16_t> c(4 * groups + 64);
            for (auto& value : c) {
                const unsigned bits = random() % 16;
                value = static_cast<std::uint16_t>((random() & ((1u << bits) - 1)) | (random() % 2 ? 0x8000 : 0));
            }
            std::vector<std::uint8_t> fast(groups + 16, 0xee), scalar(groups + 16, 0xee);
            vector(c.data(), groups, fast.data());
            jxsComputeGclisScalar(c.data(), groups, scalar.data());
            ASSERT_EQ(fast, scalar) << groups;
        }
    }
    const std::uint16_t signsOnly[4] = {0x8000, 0x8000, 0, 0x8000};
    const std::uint16_t top[4] = {0, 0x7fff, 1, 0};
    std::uint8_t gcli[2];
    jxsComputeGclisScalar(signsOnly, 1, gcli);
    jxsComputeGclisScalar(top, 1, gcli + 1);
    EXPECT_EQ(gcli[0], 0);
    EXPECT_EQ(gcli[1], 15);
}

// Histograms and significance maxima of every form against the plain loops, for every line length across the
// vector steps; nothing is written past the line's significance groups.
TEST(EncoderKernelTest, GcliAnalysisMatchesThePlainLoopsForEveryLength) {
    XS_VECTOR_TIERS(tiers, kAvx512Features, "GCLI analysis");
    std::mt19937 random(21);
    for (const CpuFeatureTier& tier : tiers) {
        const JxsGcliAnalysisKernel analyse = jxsGcliAnalysisKernel(tier.features);
        for (std::size_t groups = 0; groups <= 200; ++groups) {
            std::vector<std::uint8_t> gcli(groups);
            for (auto& value : gcli) value = static_cast<std::uint8_t>(random() % 16);
            const std::size_t significanceGroups = (groups + 7) / 8;
            std::vector<std::uint8_t> fastMax(significanceGroups + 16, 0xee), plainMax(significanceGroups + 16, 0xee);
            JxsBandLineHistogram fast, plain;
            analyse(gcli.data(), groups, fastMax.data(), fast);
            jxsAnalyseGclis(gcli.data(), groups, plainMax.data(), plain);
            ASSERT_EQ(fastMax, plainMax) << tier.name << " " << groups;
            ASSERT_EQ(fast.groupsWithGcli, plain.groupsWithGcli) << tier.name << " " << groups;
            ASSERT_EQ(fast.significanceGroupsWithMax, plain.significanceGroupsWithMax) << tier.name << " " << groups;
            ASSERT_EQ(fast.trailingGroups, plain.trailingGroups) << tier.name << " " << groups;
            ASSERT_EQ(fast.trailingMax, plain.trailingMax) << tier.name << " " << groups;
        }
    }
}

// Planes above T and data field lengths of every form, for every GCLI against every T and line lengths across the
// vector steps; nothing is written past the line.
TEST(EncoderKernelTest, PlaneCountsAndFieldLengthsMatchTheirDefinitionInEveryForm) {
    std::mt19937 random(23);
    for (const std::size_t groups :
         {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{65}, std::size_t{200}}) {
        std::vector<std::uint8_t> gcli(groups);
        for (auto& value : gcli) value = static_cast<std::uint8_t>(random() % 16);
        for (unsigned t = 0; t <= 15; ++t) {
            std::vector<std::uint8_t> planes(groups + 8, 0xee), bits(groups + 8, 0xee);
            for (std::size_t g = 0; g < groups; ++g) {
                planes[g] = static_cast<std::uint8_t>(gcli[g] > t ? gcli[g] - t : 0);
                bits[g] = static_cast<std::uint8_t>(gcli[g] > t ? 4 * (gcli[g] - t) + 4 : 0);
            }
            for (const CpuFeatureTier& tier : cpuFeatureTiers()) {
                std::vector<std::uint8_t> actualPlanes(groups + 8, 0xee), actualBits(groups + 8, 0xee);
                jxsPackingKernels(tier.features).planesAbove(gcli.data(), groups, t, actualPlanes.data());
                jxsPackingKernels(tier.features).fieldBits(gcli.data(), groups, t, actualBits.data());
                ASSERT_EQ(actualPlanes, planes) << tier.name << " " << groups << " T " << t;
                ASSERT_EQ(actualBits, bits) << tier.name << " " << groups << " T " << t;
            }
        }
    }
}

// Every form's group codes against the coefficient-by-coefficient quantiser and the bit-by-bit interleave, with
// GCLIs from 0 to 15 in every group position and a line whose last steps are partial.
TEST(EncoderKernelTest, QuantizedGroupCodesMatchTheReferenceForBothKindsAndEveryTruncation) {
    std::mt19937 random(9);
    constexpr std::size_t kGroups = 45;
    std::vector<std::uint16_t> c(4 * kGroups + 32, 0);
    for (std::size_t g = 0; g < kGroups; ++g) {
        const unsigned bits = random() % 16;
        for (std::size_t i = 0; i < 4; ++i) {
            c[4 * g + i] = static_cast<std::uint16_t>((random() & ((1u << bits) - 1)) | (random() % 2 ? 0x8000 : 0));
        }
    }
    c[0] = 0x8000;  // a negative zero magnitude stays unsigned
    std::vector<std::uint8_t> gcli(kGroups + 16);
    jxsComputeGclisScalar(c.data(), kGroups, gcli.data());
    for (const JxsQuantizer quantizer : {JxsQuantizer::deadzone, JxsQuantizer::uniform}) {
        for (unsigned t = 0; t <= 15; ++t) {
            std::vector<std::uint16_t> words(4 * kGroups);
            jxsQuantizeLineScalar(c.data(), gcli.data(), kGroups, t, quantizer, words.data());
            std::vector<std::uint64_t> expected(kGroups);
            for (std::size_t g = 0; g < kGroups; ++g) {
                for (std::size_t i = 0; i < 4; ++i) {
                    const unsigned m = gcli[g];
                    ASSERT_LT(words[4 * g + i], m > t ? (2u << (m - t)) : 1u);  // its M - T planes, the sign above
                }
                expected[g] =
                    jxsInterleaveGroupScalar(words[4 * g], words[4 * g + 1], words[4 * g + 2], words[4 * g + 3]);
            }
            for (const CpuFeatureTier& tier : cpuFeatureTiers()) {
                std::vector<std::uint64_t> codes(kGroups + 8, 0xeeee), merged(kGroups / 8 + 1);
                std::vector<std::uint16_t> mergedBits(kGroups / 8 + 1);
                jxsPackingKernels(tier.features)
                    .quantizeLine(c.data(), gcli.data(), kGroups, t, quantizer,
                                  {codes.data(), merged.data(), mergedBits.data()}, nullptr);
                codes.resize(kGroups);
                ASSERT_EQ(codes, expected) << tier.name << " quantizer " << static_cast<int>(quantizer) << " T " << t;
            }
        }
    }
}

// A line's data sub-packet as each tier quantises and writes it, against the scalar tier's bytes: lines whose
// significance groups carry from nothing to 64 bits and more, and some without data (skipped by the writer).
TEST(EncoderKernelTest, LineDataIsWrittenIdenticallyByEveryTier) {
    std::mt19937 random(31);
    for (const std::size_t groups : {std::size_t{8}, std::size_t{45}, std::size_t{200}}) {
        std::vector<std::uint16_t> c(4 * groups + 32, 0);
        for (std::size_t g = 0; g < groups; ++g) {
            const unsigned bits = (g / 8) % 3 == 0 ? random() % 4 : random() % 16;  // some quiet significance groups
            for (std::size_t i = 0; i < 4; ++i) {
                c[4 * g + i] =
                    static_cast<std::uint16_t>((random() & ((1u << bits) - 1)) | (random() % 2 ? 0x8000 : 0));
            }
        }
        std::vector<std::uint8_t> gcli(groups + 16), sigMax(groups / 8 + 16);
        jxsComputeGclisScalar(c.data(), groups, gcli.data());
        JxsBandLineHistogram histogram;
        jxsAnalyseGclis(gcli.data(), groups, sigMax.data(), histogram);
        const auto written = [&](const JxsPackingKernels& kernels, unsigned t) {
            std::vector<std::uint64_t> codes(groups + 8), merged(groups / 8 + 1);
            std::vector<std::uint16_t> mergedBits(groups / 8 + 1);
            std::vector<std::uint8_t> bits(groups + 64);
            const JxsLineCodes lineCodes{codes.data(), merged.data(), mergedBits.data()};
            kernels.fieldBits(gcli.data(), groups, t, bits.data());
            kernels.quantizeLine(c.data(), gcli.data(), groups, t, JxsQuantizer::uniform, lineCodes, sigMax.data());
            std::vector<std::uint8_t> out(groups * 8 + 64, 0);
            JxsBitWriter writer(out.data());
            writer.put(5, 3);  // start off a byte boundary
            kernels.writeGroupCodes(writer, lineCodes, bits.data(), sigMax.data(), groups, t);
            writer.alignAndFlush();
            out.resize(writer.bytesWritten());
            return out;
        };
        for (unsigned t = 0; t <= 15; ++t) {
            const std::vector<std::uint8_t> expected = written(jxsPackingKernels(CpuFeatureMask{}), t);
            for (const CpuFeatureTier& tier : test::vectorKernelTiers()) {
                ASSERT_EQ(written(jxsPackingKernels(tier.features), t), expected)
                    << tier.name << " " << groups << " groups, T " << t;
            }
        }
    }
}

// A line's bit-plane counts as each tier writes them, with and without significance flags, against the scalar
// tier's bytes: runs of small counts (appended a significance group at once) and large ones.
TEST(EncoderKernelTest, LineCountsAreWrittenIdenticallyByEveryTier) {
    std::mt19937 random(37);
    for (const std::uint32_t groups : {8u, 45u, 200u}) {
        std::vector<std::uint8_t> gcli(groups + 16), sigMax(groups / 8 + 16);
        for (std::uint32_t g = 0; g < groups; ++g) {
            gcli[g] = static_cast<std::uint8_t>((g / 8) % 3 == 0 ? random() % 3 : random() % 16);
        }
        JxsBandLineHistogram histogram;
        jxsAnalyseGclis(gcli.data(), groups, sigMax.data(), histogram);
        const std::uint32_t significanceGroups = (groups + 7) / 8;
        const auto written = [&](const JxsPackingKernels& kernels, unsigned t, bool significance) {
            std::vector<std::uint8_t> planes(groups + 64);
            kernels.planesAbove(gcli.data(), groups, t, planes.data());
            std::vector<std::uint8_t> out(groups * 4 + 64, 0);
            JxsBitWriter writer(out.data());
            writer.put(3, 5);  // start off a byte boundary
            kernels.writeCounts(writer, planes.data(), sigMax.data(), groups, significanceGroups, t, significance);
            writer.alignAndFlush();
            out.resize(writer.bytesWritten());
            return out;
        };
        for (unsigned t = 0; t <= 15; ++t) {
            for (const bool significance : {false, true}) {
                const std::vector<std::uint8_t> expected =
                    written(jxsPackingKernels(CpuFeatureMask{}), t, significance);
                for (const CpuFeatureTier& tier : test::vectorKernelTiers()) {
                    ASSERT_EQ(written(jxsPackingKernels(tier.features), t, significance), expected)
                        << tier.name << " " << groups << " groups, T " << t << " significance " << significance;
                }
            }
        }
    }
}

TEST(EncoderKernelTest, GroupInterleaveMatchesScalar) {
    std::mt19937 random(13);
    for (int i = 0; i < 2000; ++i) {
        const auto q0 = static_cast<std::uint32_t>(random() & 0xffff),
                   q1 = static_cast<std::uint32_t>(random() & 0xffff);
        const auto q2 = static_cast<std::uint32_t>(random() & 0xffff),
                   q3 = static_cast<std::uint32_t>(random() & 0xffff);
        ASSERT_EQ(jxsInterleaveGroup(q0, q1, q2, q3), jxsInterleaveGroupScalar(q0, q1, q2, q3));
    }
    EXPECT_EQ(jxsInterleaveGroupScalar(1, 0, 0, 0), 0x8u);  // plane 0 of the first coefficient is its nibble's top bit
    EXPECT_EQ(jxsInterleaveGroupScalar(0, 0, 0, 2), 0x10u);
}

}  // namespace
}  // namespace vexlor::xs
