/*
 * Checks the large-buffer allocator and the LargeBuffer vector built on it. A released block is
 * cached and handed back for the next request of the same size, while a request made while it is
 * still held gets a different block. In non-sanitizer builds such blocks start on 2 MiB
 * boundaries. The vector must keep its contents whether it starts empty, small or large and then
 * grows.
 */
#include "platform/large_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vexlor::xs {
namespace {

// 2 << 20 = 2,097,152 bytes, one 2 MiB huge page.
constexpr std::size_t hugePageBytes = std::size_t{2} << 20;

// Detects AddressSanitizer and ThreadSanitizer through GCC's macros, and also MemorySanitizer
// through clang's __has_feature.
bool sanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

TEST(LargeBuffer, PictureSizedBuffersStartOnHugePagesAndAreReusedAfterRelease) {
    if (sanitizerBuild()) {
        GTEST_SKIP() << "sanitizer builds keep every buffer on the checked heap";
    }
    // 4,147,200 + 12,345 = 4,159,545 bytes, not a multiple of 4 KiB or 2 MiB.
    const std::size_t bytes = 1920 * 1080 * 2 + 12345;  // not a whole number of pages
    void* first = allocateLargeBuffer(bytes);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % hugePageBytes, 0U);
    // Writes the last requested byte to show that the whole size is usable.
    static_cast<std::uint8_t*>(first)[bytes - 1] = 1;
    releaseLargeBuffer(first, bytes);
    void* again = allocateLargeBuffer(bytes);
    EXPECT_EQ(again, first);  // the freed block waited in the cache
    void* other = allocateLargeBuffer(bytes);
    EXPECT_NE(other, again);
    releaseLargeBuffer(other, bytes);
    releaseLargeBuffer(again, bytes);
}

TEST(LargeBuffer, VectorsOfAnySizeKeepTheirContents) {
    // As 32-bit values, 300,000 is 1.2 MB and 3,000,000 is 12 MB.
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{300'000}, std::size_t{3'000'000}}) {
        LargeBuffer<std::int32_t> samples(count, 7);
        samples.push_back(-1);  // grows across the small and large paths
        ASSERT_EQ(samples.size(), count + 1);
        // With a count of 0, the only element is the pushed -1.
        EXPECT_EQ(samples.front(), count == 0 ? -1 : 7);
        EXPECT_EQ(samples.back(), -1);
    }
}

}  // namespace
}  // namespace vexlor::xs
