/*
 * Checks the fast crc32 against the standard check value for "123456789" and against the byte-wise
 * referenceCrc32 over many lengths and start offsets of one random buffer.
 */
#include "wire/crc32.h"
#include "wire/crc32_reference.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace vexlor::xs {
namespace {

using test::referenceCrc32;

std::span<const std::uint8_t> asBytes(std::string_view text) {
    // Reinterprets the characters as unsigned bytes without copying, so the span stays valid only
    // while the viewed characters live; string literals always do.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Crc32, KnownValues) {
    EXPECT_EQ(crc32(asBytes("123456789")), 0xCBF43926u);
    EXPECT_EQ(referenceCrc32(asBytes("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32({}), 0u);
}

TEST(Crc32, MatchesByteWiseTableOnRandomData) {
    std::mt19937 random(20261213);
    std::vector<std::uint8_t> data(70'000);
    for (auto& byte : data) {
        byte = static_cast<std::uint8_t>(random());
    }
    // Every small length and misalignment, then the long runs where the vector paths take over.
    for (std::size_t offset = 0; offset < 16; ++offset) {
        // Lengths up to 299 at each of 16 start offsets reach at most byte 314 of the 70,000-byte
        // buffer.
        for (std::size_t length = 0; length < 300; ++length) {
            const std::span<const std::uint8_t> slice(data.data() + offset, length);
            ASSERT_EQ(crc32(slice), referenceCrc32(slice)) << "offset " << offset << " length " << length;
        }
    }
    // Starting at offset 3 keeps the long runs misaligned as well; 69,984 + 3 = 69,987 still fits
    // in the buffer.
    for (const std::size_t length : {1'000u, 4'096u, 65'537u, 69'984u}) {
        const std::span<const std::uint8_t> slice(data.data() + 3, length);
        EXPECT_EQ(crc32(slice), referenceCrc32(slice)) << "length " << length;
    }
}

}  // namespace
}  // namespace vexlor::xs
