#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace vexlor::xs {

// Memory for picture-sized buffers: whole 2 MiB pages that the kernel may back with huge pages, and a
// small cache of freed blocks so that a buffer released after one frame serves the next. On virtual
// machines the first write to every 4 KiB page traps into the hypervisor (about 3 ms per megabyte
// here); with huge pages the first picture of a stream is no slower than the ones after it.
// Small requests go to the ordinary heap.
void* allocateLargeBuffer(std::size_t bytes);
void releaseLargeBuffer(void* data, std::size_t bytes) noexcept;

template <class T>
class LargeBufferAllocator {
public:
    using value_type = T;

    LargeBufferAllocator() noexcept = default;
    template <class U>
    LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(allocateLargeBuffer(count * sizeof(T)));
    }
    void deallocate(T* data, std::size_t count) noexcept { releaseLargeBuffer(data, count * sizeof(T)); }

    friend bool operator==(const LargeBufferAllocator&, const LargeBufferAllocator&) noexcept { return true; }
};

template <class T>
using LargeBuffer = std::vector<T, LargeBufferAllocator<T>>;

}  // namespace vexlor::xs
