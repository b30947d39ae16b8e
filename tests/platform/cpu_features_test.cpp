/*
 * Checks how the effective CPU feature set is derived. Detection gives a base mask, and each
 * CpuFeatureScope narrows the current thread's mask until it ends, by intersection, so a nested
 * scope cannot restore features. Masks behave as sets, with has() meaning "contains". The dispatch
 * tiers run from the widest feature set down to a scalar tier with none, and every tier must be
 * supported by the detected features.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/cpu_features.h"

namespace vexlor::xs {
namespace {

TEST(CpuFeatures, ScopesWithholdFeaturesOnTheirThreadUntilTheyEnd) {
    const CpuFeatureMask detected = detectedCpuFeatures();
    // With no scope active, the effective set equals the detected one.
    EXPECT_EQ(cpuFeatures(), detected);
    {
        // An empty mask withholds every feature, leaving only scalar code.
        const CpuFeatureScope scalar(CpuFeatureMask{});
        EXPECT_TRUE(cpuFeatures().empty());
        {
            // An inner scope cannot give back what an outer one withholds.
            const CpuFeatureScope inner(CpuFeatureMask{CpuFeature::avx2});
            EXPECT_TRUE(cpuFeatures().empty());
        }
        CpuFeatureMask seenElsewhere;
        // A new thread sees the detected set, so scopes affect only the thread that made them.
        std::thread([&] { seenElsewhere = cpuFeatures(); }).join();
        EXPECT_EQ(seenElsewhere, detected);
    }
    {
        const CpuFeatureScope avx2Only(CpuFeatureMask{CpuFeature::avx2});
        // The scope keeps only the intersection, which is empty on a CPU without AVX2.
        EXPECT_EQ(cpuFeatures(), detected & CpuFeatureMask{CpuFeature::avx2});
    }
    EXPECT_EQ(cpuFeatures(), detected);
}

TEST(CpuFeatures, MasksCompareAsSets) {
    const CpuFeatureMask vector{CpuFeature::avx2, CpuFeature::bmi2};
    // has(x) is true when x is a subset, so the empty mask is contained in any mask.
    EXPECT_TRUE(vector.has(CpuFeatureMask{CpuFeature::avx2}));
    EXPECT_TRUE(vector.has(CpuFeatureMask{}));
    EXPECT_FALSE(vector.has(CpuFeatureMask{CpuFeature::avx2, CpuFeature::lzcnt}));
    EXPECT_FALSE(CpuFeatureMask{}.has(vector));
    EXPECT_EQ(vector | CpuFeatureMask{CpuFeature::lzcnt},
              (CpuFeatureMask{CpuFeature::avx2, CpuFeature::bmi2, CpuFeature::lzcnt}));
}

TEST(CpuFeatures, TiersRunOnThisCpuWidestFirstAndEndWithTheScalarForms) {
    const std::vector<CpuFeatureTier> tiers = cpuFeatureTiers();
    ASSERT_FALSE(tiers.empty());
    EXPECT_EQ(tiers.back().name, "scalar");
    EXPECT_TRUE(tiers.back().features.empty());
    for (std::size_t i = 0; i < tiers.size(); ++i) {
        EXPECT_TRUE(detectedCpuFeatures().has(tiers[i].features)) << tiers[i].name;
        if (i > 0) {
            // Each tier's features must contain the next tier's, so the tiers narrow as the list
            // goes on.
            EXPECT_TRUE(tiers[i - 1].features.has(tiers[i].features)) << tiers[i].name;
        }
    }
    // Checked only where the AVX-512 feature set is detected: the AVX2 tier must follow it and
    // exclude avx512f.
    if (detectedCpuFeatures().has(kAvx512Features)) {
        ASSERT_GE(tiers.size(), 3u);
        EXPECT_EQ(tiers[0].name, "avx512");
        EXPECT_EQ(tiers[1].name, "avx2");
        EXPECT_FALSE(tiers[1].features.has({CpuFeature::avx512f}));
    }
}

}  // namespace
}  // namespace vexlor::xs
