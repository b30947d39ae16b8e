#include <benchmark/benchmark.h>

#include <array>
#include <span>
#include <vector>

#include "wire/av_assembler.h"
#include "wire/crc32.h"
#include "wire/vxlf_scanner.h"
#include "wire_streams.h"

namespace vexlor::xs {
namespace {

std::uint32_t byteWiseCrc32(std::span<const std::uint8_t> bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t index = 0; index < 256; ++index) {
            std::uint32_t value = index;
            for (int bit = 0; bit < 8; ++bit) {
                value = (value & 1) != 0 ? (value >> 1) ^ 0xEDB88320u : value >> 1;
            }
            entries[index] = value;
        }
        return entries;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t byte : bytes) {
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> randomBytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = 12345;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

void BM_Crc32(benchmark::State& state) {
    const auto bytes = randomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(4'096)->Arg(1 << 20);

void BM_Crc32ByteWise(benchmark::State& state) {
    const auto bytes = randomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(byteWiseCrc32(bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32ByteWise)->Arg(1 << 20);

constexpr std::size_t streamBytes = 64 << 20;

// Arguments: frame bytes, chunk bytes.
void BM_VxlfScanner(benchmark::State& state) {
    const auto stream = bench::vxlfStream(static_cast<std::size_t>(state.range(0)), streamBytes);
    const auto chunkBytes = static_cast<std::size_t>(state.range(1));
    std::size_t frames = 0;
    for (auto _ : state) {
        VxlfFrameScanner scanner;
        for (std::size_t at = 0; at < stream.size(); at += chunkBytes) {
            const auto results = scanner.push(std::span(stream).subspan(at, std::min(chunkBytes, stream.size() - at)));
            frames += results.size();
            benchmark::DoNotOptimize(results.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VxlfScanner)
    ->Args({1'000'000, 4'096})
    ->Args({1'000'000, 65'536})
    ->Args({200, 4'096})
    ->Args({200, 65'536})
    ->Unit(benchmark::kMillisecond);

// Arguments: packet bytes, chunk bytes. The 200-byte packets are video with an 8-byte payload.
void BM_AvPacketAssembler(benchmark::State& state) {
    const auto stream = bench::avStream(static_cast<std::size_t>(state.range(0)), streamBytes, false);
    const auto chunkBytes = static_cast<std::size_t>(state.range(1));
    std::size_t packets = 0;
    for (auto _ : state) {
        AvPacketAssembler assembler;
        for (std::size_t at = 0; at < stream.size(); at += chunkBytes) {
            const auto results = assembler.push(std::span(stream).subspan(at, std::min(chunkBytes, stream.size() - at)));
            packets += results.size();
            benchmark::DoNotOptimize(results.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["packets"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AvPacketAssembler)
    ->Args({1'000'000, 4'096})
    ->Args({1'000'000, 65'536})
    ->Args({200, 4'096})
    ->Args({200, 65'536})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexlor::xs

BENCHMARK_MAIN();
