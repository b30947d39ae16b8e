#include "platform/large_buffer.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>

namespace vexlor::xs {
namespace {

constexpr std::size_t hugePageBytes = std::size_t{2} << 20;
// Below this a request is not worth whole huge pages.
constexpr std::size_t smallestLargeBytes = std::size_t{1} << 20;
// What the cache may hold back from the system: a few 8K pictures' worth of planes.
constexpr std::size_t cachedBytesLimit = std::size_t{512} << 20;
constexpr std::size_t cachedBlocksLimit = 32;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool useHeapOnly = true;  // keep every buffer visible to the sanitizer's bounds checks
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool useHeapOnly = true;
#else
constexpr bool useHeapOnly = false;
#endif
#else
constexpr bool useHeapOnly = false;
#endif

std::size_t blockBytesFor(std::size_t bytes) { return (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes; }

void* mapBlock(std::size_t blockBytes) {
    // One spare huge page lets the block start on a huge-page boundary; the ends are unmapped again.
    const std::size_t mappedBytes = blockBytes + hugePageBytes;
    void* mapped = mmap(nullptr, mappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
    if (aligned > start) {
        munmap(mapped, aligned - start);
    }
    const std::uintptr_t end = start + mappedBytes;
    if (end > aligned + blockBytes) {
        munmap(reinterpret_cast<void*>(aligned + blockBytes), end - (aligned + blockBytes));
    }
    void* block = reinterpret_cast<void*>(aligned);
    // Only advice: without transparent huge pages the block is ordinary memory.
    madvise(block, blockBytes, MADV_HUGEPAGE);
    return block;
}

struct CachedBlock {
    void* data = nullptr;
    std::size_t bytes = 0;
};

class BlockCache {
public:
    void* take(std::size_t blockBytes) {
        std::lock_guard lock(mutex_);
        for (std::size_t index = 0; index < count_; ++index) {
            if (blocks_[index].bytes == blockBytes) {
                void* data = blocks_[index].data;
                cachedBytes_ -= blockBytes;
                blocks_[index] = blocks_[--count_];
                return data;
            }
        }
        return nullptr;
    }

    bool keep(void* data, std::size_t blockBytes) {
        std::lock_guard lock(mutex_);
        if (count_ == blocks_.size() || cachedBytes_ + blockBytes > cachedBytesLimit) {
            return false;
        }
        blocks_[count_++] = {data, blockBytes};
        cachedBytes_ += blockBytes;
        return true;
    }

private:
    std::mutex mutex_;
    std::array<CachedBlock, cachedBlocksLimit> blocks_{};
    std::size_t count_ = 0;
    std::size_t cachedBytes_ = 0;
};

BlockCache& blockCache() {
    // Never destroyed: buffers of static objects may be released after the cache would be.
    static auto* cache = new BlockCache();
    return *cache;
}

}  // namespace

void* allocateLargeBuffer(std::size_t bytes) {
    if (useHeapOnly || bytes < smallestLargeBytes) {
        return ::operator new(bytes);
    }
    const std::size_t blockBytes = blockBytesFor(bytes);
    if (void* cached = blockCache().take(blockBytes)) {
        return cached;
    }
    return mapBlock(blockBytes);
}

void releaseLargeBuffer(void* data, std::size_t bytes) noexcept {
    if (data == nullptr) {
        return;
    }
    if (useHeapOnly || bytes < smallestLargeBytes) {
        ::operator delete(data);
        return;
    }
    const std::size_t blockBytes = blockBytesFor(bytes);
    if (!blockCache().keep(data, blockBytes)) {
        munmap(data, blockBytes);
    }
}

}  // namespace vexlor::xs
