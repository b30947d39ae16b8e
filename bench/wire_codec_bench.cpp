#include <benchmark/benchmark.h>

#include "platform/memory.h"

#include <span>
#include <vector>

#include "wire/av_assembler.h"
#include "wire/crc32.h"
#include "wire/crc32_reference.h"
#include "wire/vxlf_scanner.h"
#include "wire_streams.h"

namespace vexlor::xs {
namespace {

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
        benchmark::DoNotOptimize(test::referenceCrc32(bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32ByteWise)->Arg(1 << 20);

constexpr std::size_t streamBytes = 64 << 20;

// Pushes the whole stream through a fresh consumer per iteration, chunkBytes at a time. Each result owns
// a fresh payload as it does in the product, so what the allocator charges for new large blocks (page
// faults after glibc trims the heap) is part of the figure.
template <class Consumer>
void pushStream(benchmark::State& state, const std::vector<std::uint8_t>& stream, const char* unit) {
    const auto chunkBytes = static_cast<std::size_t>(state.range(1));
    std::size_t results = 0;
    for (auto _ : state) {
        Consumer consumer;
        for (std::size_t at = 0; at < stream.size(); at += chunkBytes) {
            const auto out = consumer.push(std::span(stream).subspan(at, std::min(chunkBytes, stream.size() - at)));
            results += out.size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters[unit] = benchmark::Counter(static_cast<double>(results), benchmark::Counter::kIsRate);
}

// Arguments: frame bytes, chunk bytes.
void BM_VxlfScanner(benchmark::State& state) {
    pushStream<VxlfFrameScanner>(state, bench::vxlfStream(static_cast<std::size_t>(state.range(0)), streamBytes),
                                 "frames");
}
BENCHMARK(BM_VxlfScanner)
    ->Args({1'000'000, 4'096})
    ->Args({1'000'000, 65'536})
    ->Args({200, 4'096})
    ->Args({200, 65'536})
    ->Unit(benchmark::kMillisecond);

// Arguments: packet bytes, chunk bytes. The 200-byte packets are video with an 8-byte payload.
void BM_AvPacketAssembler(benchmark::State& state) {
    pushStream<AvPacketAssembler>(state, bench::avStream(static_cast<std::size_t>(state.range(0)), streamBytes, false),
                                  "packets");
}
BENCHMARK(BM_AvPacketAssembler)
    ->Args({1'000'000, 4'096})
    ->Args({1'000'000, 65'536})
    ->Args({200, 4'096})
    ->Args({200, 65'536})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexlor::xs

// Measured under the worker's own allocator policy, which it sets at start-up.
int main(int argc, char** argv) {
    vexlor::xs::retainFreedMemory();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
