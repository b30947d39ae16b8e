#include <gtest/gtest.h>

#include <thread>

#include "platform/cpu_features.h"

namespace vexlor::xs {
namespace {

TEST(CpuFeatures, ScopesWithholdFeaturesOnTheirThreadUntilTheyEnd) {
    const CpuFeatureMask detected = detectedCpuFeatures();
    EXPECT_EQ(cpuFeatures(), detected);
    {
        const CpuFeatureScope scalar(CpuFeatureMask{});
        EXPECT_TRUE(cpuFeatures().empty());
        {
            // An inner scope cannot give back what an outer one withholds.
            const CpuFeatureScope inner(CpuFeatureMask{CpuFeature::avx2});
            EXPECT_TRUE(cpuFeatures().empty());
        }
        CpuFeatureMask seenElsewhere;
        std::thread([&] { seenElsewhere = cpuFeatures(); }).join();
        EXPECT_EQ(seenElsewhere, detected);
    }
    {
        const CpuFeatureScope avx2Only(CpuFeatureMask{CpuFeature::avx2});
        EXPECT_EQ(cpuFeatures(), detected & CpuFeatureMask{CpuFeature::avx2});
    }
    EXPECT_EQ(cpuFeatures(), detected);
}

TEST(CpuFeatures, MasksCompareAsSets) {
    const CpuFeatureMask vector{CpuFeature::avx2, CpuFeature::bmi2};
    EXPECT_TRUE(vector.has(CpuFeatureMask{CpuFeature::avx2}));
    EXPECT_TRUE(vector.has(CpuFeatureMask{}));
    EXPECT_FALSE(vector.has(CpuFeatureMask{CpuFeature::avx2, CpuFeature::lzcnt}));
    EXPECT_FALSE(CpuFeatureMask{}.has(vector));
    EXPECT_EQ(vector | CpuFeatureMask{CpuFeature::lzcnt},
              (CpuFeatureMask{CpuFeature::avx2, CpuFeature::bmi2, CpuFeature::lzcnt}));
}

}  // namespace
}  // namespace vexlor::xs
