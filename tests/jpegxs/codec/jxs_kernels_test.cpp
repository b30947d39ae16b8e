// Every vector kernel against its scalar twin, on random and edge inputs: results must be identical. A twin
// test whose vector form this CPU cannot run is skipped rather than comparing the scalar form with itself.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jpegxs/codec/entropy_kernels.h"
#include "jpegxs/codec/inverse_wavelet.h"
#include "jpegxs/codec/output_scaling.h"
#include "support/kernel_tiers.h"

namespace vexlor::xs {
namespace {

// Fills count + 16 values, so a vector form that reads whole steps past count stays inside the
// buffer. The small range stays within 24 bits; extreme draws from the whole int32 range, where
// intermediate sums overflow 32 bits, so the two forms must agree there too.
std::vector<std::int32_t> randomValues(std::mt19937& random, std::size_t count, bool extreme) {
    std::uniform_int_distribution<std::int32_t> small(-(1 << 23), 1 << 23);
    std::uniform_int_distribution<std::int32_t> any(INT32_MIN, INT32_MAX);
    std::vector<std::int32_t> values(count + 16);
    for (auto& value : values) {
        value = extreme ? any(random) : small(random);
    }
    return values;
}

// The vector tiers that have a form needing `required`; skips the calling test when there is none.
#define XS_VECTOR_TIERS(tiers, required, name)                                                 \
    const std::vector<CpuFeatureTier> tiers = test::vectorKernelTiers(required);               \
    if (tiers.empty()) {                                                                       \
        GTEST_SKIP() << "this CPU cannot run the vector " name " kernels: nothing to compare"; \
    }

TEST(JxsKernels, SynthesisKernelsMatchTheirScalarTwins) {
    XS_VECTOR_TIERS(tiers, kJxsSynthesisVectorFeatures, "synthesis");
    const JxsSynthesisKernels& scalar = jxsSynthesisKernels(CpuFeatureMask{});
    for (const CpuFeatureTier& tier : tiers) {
        SCOPED_TRACE(tier.name);
        const JxsSynthesisKernels& fast = jxsSynthesisKernels(tier.features);
        std::mt19937 random(7);
        std::vector<std::size_t> lengths;
        // Every length from 2 to 80 covers each tail length a vector step can leave; 255, 256, 961
        // and 1920 add long odd and even rows.
        for (std::size_t n = 2; n <= 80; ++n) {
            lengths.push_back(n);
        }
        lengths.insert(lengths.end(), {255, 256, 961, 1920});
        for (const bool extreme : {false, true}) {
            for (const std::size_t n : lengths) {
                SCOPED_TRACE(n);
                const auto low = randomValues(random, (n + 1) / 2, extreme);
                const auto high = randomValues(random, n / 2, extreme);
                // Outputs are n + 8 long and prefilled with 0x5A5A5A5A, so comparing whole vectors
                // also catches a form that writes past n.
                std::vector<std::int32_t> expected(n + 8, 0x5A5A5A5A), actual(n + 8, 0x5A5A5A5A);
                scalar.liftRow(low.data(), high.data(), n, expected.data());
                fast.liftRow(low.data(), high.data(), n, actual.data());
                ASSERT_EQ(actual, expected);

                const auto a = randomValues(random, n, extreme);
                const auto b = randomValues(random, n, extreme);
                // liftEvenRow updates its row in place, so both forms start from identical copies;
                // the updated row then feeds liftOddRow.
                auto rowExpected = randomValues(random, n, extreme);
                auto rowActual = rowExpected;
                scalar.liftEvenRow(rowExpected.data(), a.data(), b.data(), n);
                fast.liftEvenRow(rowActual.data(), a.data(), b.data(), n);
                ASSERT_EQ(rowActual, rowExpected);
                scalar.liftOddRow(a.data(), b.data(), rowExpected.data(), expected.data(), n);
                fast.liftOddRow(a.data(), b.data(), rowExpected.data(), actual.data(), n);
                ASSERT_EQ(actual, expected);

                // Band rows are 16-bit with random contents, and each is tried with shifts 0, 6
                // and 8.
                std::vector<std::int16_t> band(n + 16), lowBand(n + 16);
                for (std::size_t i = 0; i < band.size(); ++i) {
                    band[i] = static_cast<std::int16_t>(random());
                    lowBand[i] = static_cast<std::int16_t>(random());
                }
                for (const unsigned shift : {0u, 6u, 8u}) {
                    scalar.widenRow(band.data(), n, shift, expected.data());
                    fast.widenRow(band.data(), n, shift, actual.data());
                    ASSERT_EQ(actual, expected);
                    // The band-reading lifts equal widening first and lifting after.
                    std::vector<std::int32_t> wideLow(n + 16), wideHigh(n + 16);
                    // The reference is built from scalar kernels only, and both forms' fused
                    // versions must match it, so the scalar fused form is checked as well.
                    scalar.widenRow(lowBand.data(), n, shift, wideLow.data());
                    scalar.widenRow(band.data(), n, shift, wideHigh.data());
                    scalar.liftRow(wideLow.data(), wideHigh.data(), n, expected.data());
                    for (const auto* kernels : {&scalar, &fast}) {
                        kernels->liftRowBands(lowBand.data(), band.data(), shift, n, actual.data());
                        ASSERT_EQ(actual, expected);
                    }
                    // liftRowBandHigh widens only the high band; its low input is already 32-bit.
                    scalar.liftRow(low.data(), wideHigh.data(), n, expected.data());
                    for (const auto* kernels : {&scalar, &fast}) {
                        kernels->liftRowBandHigh(low.data(), band.data(), shift, n, actual.data());
                        ASSERT_EQ(actual, expected);
                    }
                }
            }
        }
    }
}

// The forward step is high[k] = x[2k+1] - floor((x[2k] + x[2k+2]) / 2), then low[k] = x[2k] +
// floor((high[k-1] + high[k] + 2) / 4), with >> giving the floor.
TEST(JxsKernels, SynthesisInvertsTheForwardLiftingExactly) {
    // One level of forward 5/3 lifting written out here, then the kernels' inverse.
    std::mt19937 random(11);
    for (std::size_t n = 2; n <= 40; ++n) {
        std::vector<std::int32_t> x(n);
        for (auto& value : x) {
            value = static_cast<std::int32_t>(random() % 2048) - 1024;
        }
        const std::size_t lowCount = (n + 1) / 2, highCount = n / 2;
        std::vector<std::int32_t> low(lowCount + 8), high(highCount + 8);
        // Past the end, index n mirrors to n - 2: for n = 4, high[1] uses x[2] in place of x[4].
        const auto at = [&](std::size_t i) { return x[i < n ? i : n - 2]; };
        for (std::size_t k = 0; k < highCount; ++k) {
            high[k] = x[2 * k + 1] - ((x[2 * k] + at(2 * k + 2)) >> 1);
        }
        for (std::size_t k = 0; k < lowCount; ++k) {
            // At the left edge high[0] stands in for high[-1]; at the right, the last high value
            // is reused when an odd n makes low one longer: n = 5 gives lowCount 3, and k = 2
            // takes high[1].
            const std::int32_t left = high[k == 0 ? 0 : k - 1];
            const std::int32_t right = high[k < highCount ? k : highCount - 1];
            low[k] = x[2 * k] + ((left + right + 2) >> 2);
        }
        // Every tier runs here, scalar included, with no skip, since the result is checked against
        // x itself.
        for (const CpuFeatureTier& tier : cpuFeatureTiers()) {
            const JxsSynthesisKernels* kernels = &jxsSynthesisKernels(tier.features);
            std::vector<std::int32_t> back(n);
            kernels->liftRow(low.data(), high.data(), n, back.data());
            EXPECT_EQ(back, x) << n;
        }
    }
}

// 2^19 is half the 20-bit range and 512 is half of 2^10, the shift from Bw 20 to B 10, so results
// round to nearest; each output sample is two little-endian bytes.
TEST(JxsKernels, OutputScalingRoundsAndClamps) {
    // -196608 -> (-196608 + 2^19 + 512) >> 10 = 320; the ends clamp to 0 and 1023.
    const JxsOutputScaling scaling;  // Bw 20, B 10, linear
    const std::int32_t values[3] = {-196608, -600000, 600000};
    std::uint8_t out[6];
    jxsScaleRowScalar(scaling, values, 3, out);
    EXPECT_EQ(out[0] | out[1] << 8, 320);
    EXPECT_EQ(out[2] | out[3] << 8, 0);
    EXPECT_EQ(out[4] | out[5] << 8, 1023);
}

TEST(JxsKernels, OutputScalingMatchesItsScalarTwin) {
    XS_VECTOR_TIERS(tiers, kJxsScalingVectorFeatures, "output scaling");
    const JxsOutputScaling scaling;  // Bw 20, B 10, linear
    for (const CpuFeatureTier& tier : tiers) {
        SCOPED_TRACE(tier.name);
        std::mt19937 random(3);
        const JxsScaleRowKernel fast = jxsScaleRowKernel(scaling, tier.features);
        // A fast kernel equal to the scalar function would make the comparison below trivial.
        ASSERT_NE(fast, jxsScaleRowScalar);
        for (const bool extreme : {false, true}) {
            // n starts at 0, so an empty row must write nothing; the 0xEE padding up to 2n + 32
            // bytes shows any stray write.
            for (std::size_t n = 0; n <= 70; ++n) {
                const auto in = randomValues(random, n, extreme);
                std::vector<std::uint8_t> expected(2 * n + 32, 0xEE), actual(2 * n + 32, 0xEE);
                jxsScaleRowScalar(scaling, in.data(), n, expected.data());
                fast(scaling, in.data(), n, actual.data());
                ASSERT_EQ(actual, expected) << n;
            }
        }
    }
}

// Lines as a data sub-packet holds them: back to back, so a line may start mid-byte, and often running past
// the end of the bits (which read as zeros and count as an overrun). Full groups (15 planes and signs, 64 bits)
// at odd nibbles and windows longer than a vector step are among the random cases.
TEST(JxsKernels, LineDataKernelsMatchTheirScalarTwins) {
    XS_VECTOR_TIERS(tiers, kJxsLineDataVectorFeatures, "bit-plane data");
    const JxsEntropyKernels scalar = jxsEntropyKernels(CpuFeatureMask{});
    for (const CpuFeatureTier& tier : tiers) {
        SCOPED_TRACE(tier.name);
        const JxsEntropyKernels fast = jxsEntropyKernels(tier.features);
        std::mt19937 random(5);
        for (int round = 0; round < 600; ++round) {
            // A round's truncation T is 0..15. In a quarter of rounds every group has 15 planes;
            // in the rest, about a third of groups get a random count and the others count exactly
            // T.
            const unsigned truncation = random() % 16;
            const bool full = random() % 4 == 0;
            // Two lines of 1..70 and 1..140 groups are read back to back through one reader, so
            // the second line starts wherever the first stopped.
            std::vector<std::size_t> lineGroups{1 + random() % 70, 1 + random() % 140};
            std::vector<std::vector<std::uint8_t>> counts;
            for (const std::size_t groups : lineGroups) {
                // Counts carry kJxsCountPadding zero entries past the last group.
                counts.emplace_back(groups + kJxsCountPadding, 0);
                for (std::size_t g = 0; g < groups; ++g) {
                    const unsigned count = full ? 15 : random() % 16;
                    counts.back()[g] = static_cast<std::uint8_t>(random() % 3 == 0 || full ? count : truncation);
                }
            }
            // Up to two leading nibbles move the first line's start to the middle of a byte.
            const unsigned leadNibbles = random() % 3;
            // 0 to 899 random bytes; with few or none, the lines run past the end and the reader
            // overruns.
            std::vector<std::uint8_t> bits(random() % 900);
            for (auto& byte : bits) {
                byte = static_cast<std::uint8_t>(random());
            }
            for (int signs = 0; signs < 2; ++signs) {
                // The four variants lineData[signs][uniform] are each checked, each pair starting
                // from identical readers.
                for (int uniform = 0; uniform < 2; ++uniform) {
                    JxsBitReader expectedReader(bits.data(), bits.size());
                    JxsBitReader actualReader(bits.data(), bits.size());
                    for (unsigned lead = 0; lead < leadNibbles; ++lead) {
                        expectedReader.read(4);
                        actualReader.read(4);
                    }
                    for (std::size_t line = 0; line < lineGroups.size(); ++line) {
                        const std::size_t groups = lineGroups[line];
                        // Outputs hold groups * 4 coefficients plus 8 slots prefilled with 7, so
                        // any overwrite shows.
                        std::vector<std::int16_t> expected(groups * 4 + 8, 7), actual(groups * 4 + 8, 7);
                        scalar.lineData[signs][uniform](expectedReader, counts[line].data(), groups, truncation,
                                                        expected.data());
                        fast.lineData[signs][uniform](actualReader, counts[line].data(), groups, truncation,
                                                      actual.data());
                        ASSERT_EQ(actual, expected) << round << " " << signs << uniform << " line " << line;
                        // Bit position and overrun must match after each line, not only the
                        // decoded values.
                        ASSERT_EQ(actualReader.bitPosition(), expectedReader.bitPosition());
                        ASSERT_EQ(actualReader.overran(), expectedReader.overran());
                    }
                    // The reader goes on from where the kernel left it, past the end as well.
                    ASSERT_EQ(actualReader.read(7), expectedReader.read(7));
                    ASSERT_EQ(actualReader.overran(), expectedReader.overran());
                }
            }
        }
    }
}

TEST(JxsKernels, LineCountKernelsMatchTheirScalarTwins) {
    XS_VECTOR_TIERS(tiers, kJxsLineCountsVectorFeatures, "bit-plane count");
    const JxsEntropyKernels scalar = jxsEntropyKernels(CpuFeatureMask{});
    for (const CpuFeatureTier& tier : tiers) {
        SCOPED_TRACE(tier.name);
        const JxsEntropyKernels fast = jxsEntropyKernels(tier.features);
        std::mt19937 random(13);
        for (int round = 0; round < 400; ++round) {
            // Draws 1..130 groups, T in 0..11, significance groups of 1..8, and one random
            // insignificance flag per group, used only in the withFlags pass.
            const std::size_t groups = 1 + random() % 130;
            const unsigned truncation = random() % 12;
            const unsigned significanceGroup = 1 + random() % 8;
            std::vector<std::uint8_t> flags(groups);
            for (auto& flag : flags) {
                flag = static_cast<std::uint8_t>(random() % 2);
            }
            std::vector<std::uint8_t> bits(1 + random() % 200);
            for (auto& byte : bits) {
                // ANDing two random bytes makes each bit a one with probability 1/4.
                byte = static_cast<std::uint8_t>(random() & random());  // mostly short codes
            }
            for (const bool withFlags : {false, true}) {
                std::vector<std::uint8_t> expected(groups, 99), actual(groups, 99);
                JxsBitReader expectedReader(bits.data(), bits.size());
                JxsBitReader actualReader(bits.data(), bits.size());
                // nullptr passes no insignificance flags.
                const std::uint8_t* insignificant = withFlags ? flags.data() : nullptr;
                // Each form returns the largest count it read; that value is compared along with
                // the counts and the end position.
                const unsigned expectedLargest = scalar.lineCounts(expectedReader, expected.data(), groups, truncation,
                                                                   insignificant, significanceGroup);
                const unsigned actualLargest =
                    fast.lineCounts(actualReader, actual.data(), groups, truncation, insignificant, significanceGroup);
                ASSERT_EQ(actual, expected) << round;
                ASSERT_EQ(actualLargest, expectedLargest);
                ASSERT_EQ(actualReader.bitPosition(), expectedReader.bitPosition());
            }
        }
        // 32 ones in a row lose the stream's sync in both forms.
        const std::vector<std::uint8_t> ones(8, 0xFF);
        for (const auto* kernels : {&scalar, &fast}) {
            std::uint8_t counts[1];
            JxsBitReader reader(ones.data(), ones.size());
            EXPECT_THROW(kernels->lineCounts(reader, counts, 1, 0, nullptr, 8), JxsError);
        }
    }
}

// Codes that straddle the vector forms' windows: the longest legal code (31 ones) and one too long, at every bit
// offset, and a line whose codes run past the end of its bits. Every form gives the same counts and stops at the
// same bit, or throws the same error.
TEST(JxsKernels, LineCountKernelsAgreeOnLongCodesAndTheEnd) {
    struct Case {
        const char* label;
        unsigned longOnes;  // ones of the long code, after 9 short ones
        std::size_t bytes;  // of the sub-packet; the rest of the line's codes read past it
        bool throws;
    };
    const Case cases[] = {
        {"31 ones", 31, 64, false},
        {"32 ones", 32, 64, true},
        {"60 ones", 60, 64, true},
        {"31 ones to the end", 31, 9, false},
    };
    for (const Case& c : cases) {
        for (unsigned lead = 0; lead < 64; lead += 3) {
            SCOPED_TRACE(std::string(c.label) + " after " + std::to_string(lead) + " bits");
            // The buffer starts zeroed, so put writes only the ones and leaves the zero that ends
            // each code; bits at or past bytes are never set.
            std::vector<std::uint8_t> bits(c.bytes + 1, 0);
            std::size_t position = lead;
            const auto put = [&](unsigned ones) {
                for (unsigned one = 0; one < ones; ++one, ++position) {
                    if (position / 8 < c.bytes) bits[position / 8] |= static_cast<std::uint8_t>(0x80 >> position % 8);
                }
                ++position;
            };
            // Nine short codes of 0, 1, 2, 3, 0, 1, 2, 3 and 0 ones take 12 ones and 9 zeros, 21
            // bits in all, which makes the long code group 9.
            for (unsigned code = 0; code < 9; ++code) {
                put(code % 4);
            }
            put(c.longOnes);
            // True when the long code and its ending zero fit in the sub-packet: with 9 bytes (72
            // bits) and 31 ones, lead 0 ends at bit 53, but lead 21 ends at 74.
            const bool longCodeWhole = position <= 8 * c.bytes;
            put(2);
            // The spare byte is dropped, so the reader sees exactly bytes bytes, and the remaining
            // ones of the 40 groups read past the end.
            bits.resize(c.bytes);
            constexpr std::size_t kGroups = 40;
            std::vector<std::uint8_t> expected(kGroups, 99);
            JxsBitReader expectedReader(bits.data(), bits.size());
            expectedReader.seek(lead);
            bool thrown = false;
            try {
                // The scalar form is the reference: whether it throws must match the case, and
                // every tier must then match its counts and end position.
                jxsEntropyKernels(CpuFeatureMask{}).lineCounts(expectedReader, expected.data(), kGroups, 0, nullptr, 8);
            } catch (const JxsError&) {
                thrown = true;
            }
            ASSERT_EQ(thrown, c.throws);
            for (const CpuFeatureTier& tier : cpuFeatureTiers()) {
                SCOPED_TRACE(tier.name);
                std::vector<std::uint8_t> actual(kGroups, 99);
                JxsBitReader actualReader(bits.data(), bits.size());
                actualReader.seek(lead);
                const auto lineCounts = jxsEntropyKernels(tier.features).lineCounts;
                if (c.throws) {
                    EXPECT_THROW(lineCounts(actualReader, actual.data(), kGroups, 0, nullptr, 8), JxsError);
                    continue;
                }
                lineCounts(actualReader, actual.data(), kGroups, 0, nullptr, 8);
                EXPECT_EQ(actual, expected);
                if (longCodeWhole) {
                    // Group 9 holds the long code, and is checked only when that code fitted whole
                    // in the bits.
                    EXPECT_EQ(actual[9], c.longOnes);
                }
                EXPECT_EQ(actualReader.bitPosition(), expectedReader.bitPosition());
                // An overrun is expected exactly when the reader ended beyond the sub-packet's 8 *
                // bytes bits.
                EXPECT_EQ(actualReader.overran(), c.bytes * 8 < expectedReader.bitPosition());
            }
        }
    }
}

// Non-uniform expected values are (q << T) + (1 << (T - 1)) with the sign applied: T 9 turns 1, 2,
// 3 into 768, 1280, 1792, the first negative. With T 0 the magnitudes come back unchanged, and q 0
// stays 0.
TEST(JxsKernels, DequantizesToTheIntervalPoints) {
    // One group per case: M, T, the four magnitudes q (coefficient 0 negative), and the values expected.
    struct Case {
        bool uniform;
        unsigned count;
        unsigned truncation;
        std::uint32_t q[4];
        std::int16_t expected[4];
    };
    const Case cases[] = {
        {false, 11, 9, {1, 2, 3, 0}, {-768, 1280, 1792, 0}},
        {true, 12, 8, {3, 8, 1, 0}, {-792, 2114, 264, 0}},
        {true, 11, 8, {5, 0, 7, 1}, {-1365, 0, 1911, 273}},
        {false, 4, 0, {15, 1, 0, 9}, {-15, 1, 0, 9}},
    };
    for (const CpuFeatureTier& tier : cpuFeatureTiers()) {
        SCOPED_TRACE(tier.name);
        const JxsEntropyKernels tierKernels = jxsEntropyKernels(tier.features);
        const JxsEntropyKernels* kernels = &tierKernels;
        for (const Case& c : cases) {
            // Signs nibble 1000, then planes M-1 .. T, coefficient 0 in each nibble's top bit.
            std::vector<std::uint8_t> bits(16, 0);
            std::size_t position = 0;
            const auto put = [&](unsigned bit) {
                bits[position / 8] |= static_cast<std::uint8_t>(bit << (7 - position % 8));
                ++position;
            };
            // Only coefficient 0 has its sign bit set, so only its value comes back negative.
            put(1), put(0), put(0), put(0);
            // Plane bits run from M - 1 down to T; a coefficient's bit at plane p is bit p - T of
            // its q, so q counts in units of 2^T.
            for (unsigned plane = c.count; plane-- > c.truncation;) {
                for (unsigned index = 0; index < 4; ++index) {
                    put(c.q[index] >> (plane - c.truncation) & 1);
                }
            }
            std::vector<std::uint8_t> counts(1 + kJxsCountPadding, 0);
            counts[0] = static_cast<std::uint8_t>(c.count);
            std::int16_t out[4];
            JxsBitReader reader(bits.data(), bits.size());
            // Decodes one group with signs read, in the uniform or non-uniform variant as the case
            // selects.
            kernels->lineData[1][c.uniform ? 1 : 0](reader, counts.data(), 1, c.truncation, out);
            EXPECT_EQ(std::vector<std::int16_t>(out, out + 4), std::vector<std::int16_t>(c.expected, c.expected + 4));
            // The reader must stop right after the last plane: 4 sign bits plus 4 bits per plane,
            // which is 12 bits for M 11 and T 9.
            EXPECT_EQ(reader.bitPosition(), position);
        }
    }
}

}  // namespace
}  // namespace vexlor::xs
