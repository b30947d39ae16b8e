/*
 * Converts one captured desktop frame into ten-bit 4:2:2 BT.709 planes, either from linear RGBA
 * floats or from packed 32-bit screen pixels read through a decode table. The constructor checks
 * the shape, works out each output row's and column's area-average taps, and sizes one transfer
 * cache per worker thread. A packed frame at its own size goes through a per-frame table of
 * encoded levels and a row kernel, scalar or AVX2 as chosen at construction. Any other frame goes
 * through convertAll, which splits rows into tasks that validate source rows and then call
 * convertRows to average, encode, quantize and store. One refused texel or sample fails the whole
 * frame.
 */
#include "capture/capture_color_conversion.h"

#include "platform/failure.h"
#include "platform/thread_budget.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vexlor::xs {
namespace {

// 64 MiB of four-byte pixels is 16,777,216 pixels: 3840 x 2160 (33,177,600 bytes) fits, but 7680 x
// 4320 (132,710,400 bytes) does not, even though both are within the per-axis limits.
constexpr std::uint64_t maxSurfaceBytes = 67'108'864;

// Opaque, finite and within [0, 1]: a NaN fails every comparison and an infinity the range, so the
// comparisons alone decide.
bool validTexelsScalar(const float* texels, std::size_t count) {
    // Folds every texel into one flag with &= instead of returning at the first bad one, so the
    // loop has no data-dependent exit; the result is the same.
    bool valid = true;
    for (std::size_t texel = 0; texel < count; ++texel) {
        const float* value = texels + texel * 4;
        valid &= value[0] >= 0.0F && value[0] <= 1.0F && value[1] >= 0.0F && value[1] <= 1.0F && value[2] >= 0.0F &&
                 value[2] <= 1.0F && value[3] == 1.0F;
    }
    return valid;
}

#if defined(__x86_64__)
// The same comparisons on two texels per vector: each lane against its channel's bounds, alpha's being
// [1, 1]; ordered comparisons fail on NaN.
__attribute__((target("avx2"))) bool validTexelsAvx2(const float* texels, std::size_t count) {
    const __m256 low = _mm256_setr_ps(0.0F, 0.0F, 0.0F, 1.0F, 0.0F, 0.0F, 0.0F, 1.0F);
    const __m256 high = _mm256_set1_ps(1.0F);
    // Starts as all-ones lanes; each comparison can only clear a lane, and a cleared lane stays
    // cleared.
    __m256 validA = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    __m256 validB = validA;
    std::size_t texel = 0;
    // Four texels per pass, as two eight-float loads: a holds texels t and t+1, b holds t+2 and
    // t+3. With count 10, the loop covers texels 0..7 and the scalar form checks texels 8 and 9.
    for (; texel + 4 <= count; texel += 4) {
        const __m256 a = _mm256_loadu_ps(texels + texel * 4);
        const __m256 b = _mm256_loadu_ps(texels + texel * 4 + 8);
        validA =
            _mm256_and_ps(validA, _mm256_and_ps(_mm256_cmp_ps(a, low, _CMP_GE_OQ), _mm256_cmp_ps(a, high, _CMP_LE_OQ)));
        validB =
            _mm256_and_ps(validB, _mm256_and_ps(_mm256_cmp_ps(b, low, _CMP_GE_OQ), _mm256_cmp_ps(b, high, _CMP_LE_OQ)));
    }
    // 0xFF means all eight lanes of both accumulators stayed set; the scalar tail must also pass.
    return _mm256_movemask_ps(_mm256_and_ps(validA, validB)) == 0xFF &&
           validTexelsScalar(texels + texel * 4, count - texel);
}

// Eight pixels at a time, with the scalar form's operations in its order (separate multiplies and adds,
// true division, floor of value + 0.5), so every sample has the same bits.
__attribute__((target("avx2"))) bool convertPackedRowAvx2(const PackedColorRow& row);
#endif

// Gamma-encoded luma in [0, 1] and the two colour differences, each scaled to about [-0.5, 0.5].
struct EncodedPixel {
    float luma;
    float blueDifference;
    float redDifference;
};

// The divisors of the colour differences, folded in float as written.
constexpr float blueScale = 2.0F * (1.0F - 0.0722F);
// blueScale is 1.8556 and redScale 1.5748. Pure blue (0, 0, 1) has luma 0.0722, so its blue
// difference is (1 - 0.0722) / 1.8556 = 0.5.
constexpr float redScale = 2.0F * (1.0F - 0.2126F);

// The linear segment below 0.018 has slope 4.5, so 0.01 encodes as 0.045. At 1.0 the power segment
// gives 1.099 - 0.099 = 1.0.
float bt709Encode(float linear) { return linear < 0.018F ? 4.5F * linear : 1.099F * powf(linear, 0.45F) - 0.099F; }

// The luma weights sum to 1, so a grey with r = g = b = v gives luma v and differences of 0.
EncodedPixel pixelOfEncoded(float red, float green, float blue) {
    const float luma = 0.2126F * red + 0.7152F * green + 0.0722F * blue;
    return {luma, (blue - luma) / blueScale, (red - luma) / redScale};
}

template <typename Transfer>
EncodedPixel encodePixel(const float* linearRgb, Transfer& transfer) {
    return pixelOfEncoded(transfer.encode(linearRgb[0]), transfer.encode(linearRgb[1]), transfer.encode(linearRgb[2]));
}

// Rounds halves up: 2.5 gives 3 and -0.5 gives 0. The vector kernel rounds with the same
// floor(value + 0.5).
std::int64_t quantize(float value) { return static_cast<std::int64_t>(std::floor(value + 0.5F)); }

// Stores sample `index` as a 16-bit little-endian word, low byte first, at byte index * 2.
void putSample(std::uint8_t* planes, std::size_t index, std::int64_t value) {
    planes[index * 2] = static_cast<std::uint8_t>(value & 0xFF);
    planes[index * 2 + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Ten-bit limited range: luma 64..940, chroma 64..960.
bool isLegalPair(std::int64_t luma0, std::int64_t luma1, std::int64_t blue, std::int64_t red) {
    return luma0 >= 64 && luma0 <= 940 && luma1 >= 64 && luma1 <= 940 && blue >= 64 && blue <= 960 && red >= 64 &&
           red <= 960;
}

// Needs an even firstX, because each step consumes pixels x and x + 1 and writes chroma sample x /
// 2. The width is even, so x + 1 is always inside the row.
bool convertPackedPairs(const PackedColorRow& row, std::uint32_t firstX) {
    const auto pixelAt = [&](std::uint32_t x) {
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, row.pixels + std::size_t{x} * 4, sizeof pixel);
        return pixelOfEncoded(row.encoded[(pixel >> row.redShift) & row.levelMask],
                              row.encoded[(pixel >> row.greenShift) & row.levelMask],
                              row.encoded[(pixel >> row.blueShift) & row.levelMask]);
    };
    for (std::uint32_t x = firstX; x < row.width; x += 2) {
        const EncodedPixel first = pixelAt(x);
        const EncodedPixel second = pixelAt(x + 1);
        // Luma 0 maps to 64 and luma 1 maps to 940.
        const std::int64_t luma0 = quantize(64.0F + 876.0F * first.luma);
        const std::int64_t luma1 = quantize(64.0F + 876.0F * second.luma);
        // 448 times the sum of two differences is 896 times their mean. A pair of pure-blue pixels
        // (0.5 each) gives 512 + 448 = 960, and a grey pair gives 512.
        const std::int64_t blue = quantize(512.0F + 448.0F * (first.blueDifference + second.blueDifference));
        const std::int64_t red = quantize(512.0F + 448.0F * (first.redDifference + second.redDifference));
        // Stops at the first illegal pair. Pairs already written stay in the buffer, but the
        // caller then refuses the whole frame.
        if (!isLegalPair(luma0, luma1, blue, red)) {
            return false;
        }
        putSample(row.luma, x, luma0);
        putSample(row.luma, x + 1, luma1);
        putSample(row.blue, x / 2, blue);
        putSample(row.red, x / 2, red);
    }
    return true;
}

bool convertPackedRowScalar(const PackedColorRow& row) { return convertPackedPairs(row, 0); }

#if defined(__x86_64__)
// Converts eight pixels per pass and leaves the remaining width % 8 pixels to convertPackedPairs.
// The loop stops on a multiple of 8, so the tail starts at an even x.
__attribute__((target("avx2"))) bool convertPackedRowAvx2(const PackedColorRow& row) {
    const __m256i mask = _mm256_set1_epi32(static_cast<int>(row.levelMask));
    const __m128i redShift = _mm_cvtsi32_si128(static_cast<int>(row.redShift));
    const __m128i greenShift = _mm_cvtsi32_si128(static_cast<int>(row.greenShift));
    const __m128i blueShift = _mm_cvtsi32_si128(static_cast<int>(row.blueShift));
    const __m256 lumaRed = _mm256_set1_ps(0.2126F);
    const __m256 lumaGreen = _mm256_set1_ps(0.7152F);
    const __m256 lumaBlue = _mm256_set1_ps(0.0722F);
    const __m256 half = _mm256_set1_ps(0.5F);
    const __m256 lumaOffset = _mm256_set1_ps(64.0F);
    const __m256 lumaRange = _mm256_set1_ps(876.0F);
    const __m256 chromaOffset = _mm256_set1_ps(512.0F);
    const __m256 chromaRange = _mm256_set1_ps(448.0F);
    const __m256i lumaLow = _mm256_set1_epi32(63);
    const __m256i lumaHigh = _mm256_set1_epi32(941);
    const __m256i chromaHigh = _mm256_set1_epi32(961);
    // After the pairwise sums: blue of pairs 0..3, then red of pairs 0..3.
    const __m256i chromaOrder = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);

    std::uint32_t x = 0;
    for (; x + 8 <= row.width; x += 8) {
        // Eight 32-bit pixels, 32 bytes, starting at pixel x.
        const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.pixels + std::size_t{x} * 4));
        // Each lane's index is (pixel >> shift) & levelMask, scaled by 4 bytes per float into
        // `encoded`.
        const __m256 red =
            _mm256_i32gather_ps(row.encoded, _mm256_and_si256(_mm256_srl_epi32(pixels, redShift), mask), 4);
        const __m256 green =
            _mm256_i32gather_ps(row.encoded, _mm256_and_si256(_mm256_srl_epi32(pixels, greenShift), mask), 4);
        const __m256 blue =
            _mm256_i32gather_ps(row.encoded, _mm256_and_si256(_mm256_srl_epi32(pixels, blueShift), mask), 4);
        const __m256 luma = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(lumaRed, red), _mm256_mul_ps(lumaGreen, green)),
                                          _mm256_mul_ps(lumaBlue, blue));
        const __m256 blueDifference = _mm256_div_ps(_mm256_sub_ps(blue, luma), _mm256_set1_ps(blueScale));
        const __m256 redDifference = _mm256_div_ps(_mm256_sub_ps(red, luma), _mm256_set1_ps(redScale));

        // Truncation after floor leaves the floor unchanged, so this equals quantize for every
        // lane.
        const __m256i lumaSamples = _mm256_cvttps_epi32(
            _mm256_floor_ps(_mm256_add_ps(_mm256_add_ps(lumaOffset, _mm256_mul_ps(lumaRange, luma)), half)));
        // Per 128-bit half: blue sums of its two pairs, then red sums of its two pairs.
        const __m256 pairSums = _mm256_hadd_ps(blueDifference, redDifference);
        // The low half holds blue sums of pairs 0 and 1, then red sums of pairs 0 and 1; the high
        // half holds the same for pairs 2 and 3. Indices 0, 1, 4, 5 gather blue pairs 0..3 into
        // the low half and 2, 3, 6, 7 gather red pairs 0..3 into the high half.
        const __m256i chromaSamples =
            _mm256_permutevar8x32_epi32(_mm256_cvttps_epi32(_mm256_floor_ps(_mm256_add_ps(
                                            _mm256_add_ps(chromaOffset, _mm256_mul_ps(chromaRange, pairSums)), half))),
                                        chromaOrder);

        const __m256i illegal = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpgt_epi32(lumaLow, lumaSamples), _mm256_cmpgt_epi32(lumaSamples, lumaHigh)),
            _mm256_or_si256(_mm256_cmpgt_epi32(lumaLow, chromaSamples), _mm256_cmpgt_epi32(chromaSamples, chromaHigh)));
        if (!_mm256_testz_si256(illegal, illegal)) {
            return false;
        }
        // Packing each lane with itself gives luma 0..3 in the low lane's first quadword and luma
        // 4..7 in the high lane's first quadword. Selector 0x08 moves quadwords 0 and 2 into the
        // low 128 bits, which holds all eight samples in order.
        const __m256i lumaWords = _mm256_permute4x64_epi64(_mm256_packus_epi32(lumaSamples, lumaSamples), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row.luma + std::size_t{x} * 2), _mm256_castsi256_si128(lumaWords));
        // After packing, the low lane starts with the four blue samples and the high lane with the
        // four red. Each 8-byte store writes four samples at chroma index x / 2, which is byte
        // offset x. For x = 8, that is sample 4 at byte 8.
        const __m256i chromaWords = _mm256_packus_epi32(chromaSamples, chromaSamples);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row.blue + std::size_t{x}), _mm256_castsi256_si128(chromaWords));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row.red + std::size_t{x}),
                         _mm256_extracti128_si256(chromaWords, 1));
    }
    return convertPackedPairs(row, x);
}
#endif

}  // namespace

// BT.709's transfer function. A captured desktop holds few distinct levels (an 8-bit source has 256
// per channel), so results are remembered by the input's bits: the same powf, far fewer calls.
class CaptureGpuColor::TransferCache {
public:
    // Marks every slot empty, so the first lookup in each slot computes its value.
    TransferCache() { keys_.fill(emptyKey); }

    float encode(float linear) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(linear);
        // A multiplicative hash whose top 12 bits pick one of 4096 slots. A collision overwrites
        // the slot and recomputes, so only speed depends on the hash, never the result.
        const std::size_t slot = (bits * 0x9E3779B1u) >> (32 - slotBits);
        if (keys_[slot] != bits) {
            keys_[slot] = bits;
            values_[slot] = bt709Encode(linear);
        }
        return values_[slot];
    }

private:
    static constexpr unsigned slotBits = 12;
    static constexpr std::size_t slots = std::size_t{1} << slotBits;
    static constexpr std::uint32_t emptyKey = 0xFFFFFFFFu;  // a NaN: validated input never has it
    std::array<std::uint32_t, slots> keys_{};
    std::array<float, slots> values_{};
};

// Level 0 maps to 0 and the top level to 1; with 8 bits, level 255 gives 255 / 255 = 1.0. The
// curve is evaluated in double and rounded to float once.
std::vector<float> srgbDecodeTable(unsigned bits) {
    const std::size_t levels = std::size_t{1} << bits;
    std::vector<float> table(levels);
    for (std::size_t level = 0; level < levels; ++level) {
        const double value = static_cast<double>(level) / static_cast<double>(levels - 1);
        table[level] = static_cast<float>(value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4));
    }
    return table;
}

// Each static is built once on first use. The AVX2 set is chosen only when every feature in
// kCaptureColorVectorFeatures is present.
const CaptureColorKernels& captureColorKernels(CpuFeatureMask features) {
    static const CaptureColorKernels scalar{validTexelsScalar, convertPackedRowScalar};
#if defined(__x86_64__)
    static const CaptureColorKernels avx2{validTexelsAvx2, convertPackedRowAvx2};
    if (features.has(kCaptureColorVectorFeatures)) {
        return avx2;
    }
#endif
    return scalar;
}

// For example, 3840 x 2160 passes, with 33,177,600 bytes. Odd widths fail because each chroma
// sample covers two columns.
bool isBoundedPictureShape(std::uint32_t width, std::uint32_t height) {
    return width % 2 == 0 && width >= 2 && width <= 8192 && height >= 1 && height <= 4320 &&
           std::uint64_t{width} * height * 4 <= maxSurfaceBytes;
}

// The aspect ratio is compared by cross-multiplying in 64 bits. 3840 x 2160 to 1920 x 1080 gives
// 3840 * 1080 = 2160 * 1920 = 4,147,200, and 3840 is within 4 x 1920.
bool isExactCaptureShape(std::uint32_t sourceWidth, std::uint32_t sourceHeight, std::uint32_t width,
                         std::uint32_t height) {
    return isBoundedPictureShape(sourceWidth, sourceHeight) && isBoundedPictureShape(width, height) &&
           width <= sourceWidth && sourceWidth <= std::uint64_t{4} * width && height <= sourceHeight &&
           sourceHeight <= std::uint64_t{4} * height &&
           std::uint64_t{sourceWidth} * height == std::uint64_t{sourceHeight} * width;
}

// The pool uses the hardware thread count clamped to 1..8. The kernels are fixed here for the
// object's lifetime.
CaptureGpuColor::CaptureGpuColor(std::uint32_t sourceWidth, std::uint32_t sourceHeight, std::uint32_t width,
                                 std::uint32_t height)
    : sourceWidth_(sourceWidth),
      sourceHeight_(sourceHeight),
      width_(width),
      height_(height),
      kernels_(&captureColorKernels(cpuFeatures())),
      pool_(std::clamp(std::thread::hardware_concurrency(), 1u, 8u), &processThreadBudget(), "xs-convert") {
    if (!isExactCaptureShape(sourceWidth, sourceHeight, width, height)) {
        fail("GPU color conversion requires a bounded exact FP16 surface.");
    }
    // The taps depend only on the shape, so they are built once and reused by every frame.
    columnTaps_ = areaTaps(sourceWidth, width);
    rowTaps_ = areaTaps(sourceHeight, height);
    // One cache per pool thread: convertAll indexes caches_ by the pool's thread number, so no
    // cache is shared between threads.
    caches_.resize(pool_.threadCount());
}

CaptureGpuColor::~CaptureGpuColor() = default;

std::vector<std::vector<CaptureGpuColor::Tap>> CaptureGpuColor::areaTaps(std::uint32_t sourceSize, std::uint32_t size) {
    // On a common integer grid output cell c spans [c * sourceSize, (c + 1) * sourceSize) and source
    // cell s spans [s * size, (s + 1) * size): overlaps are exact integers, divided only at the end.
    std::vector<std::vector<Tap>> taps(size);
    for (std::uint64_t cell = 0; cell < size; ++cell) {
        const std::uint64_t begin = cell * sourceSize;
        const std::uint64_t end = begin + sourceSize;
        // With sourceSize 3 and size 2, cell 0 spans [0, 3): source 0 ([0, 2)) overlaps by 2 and
        // source 1 ([2, 4)) by 1, giving weights 2/3 and 1/3. Cell 1 gets 1/3 and 2/3. Each cell's
        // weights sum to 1, and at equal sizes each cell has a single tap of weight 1.
        for (std::uint64_t source = begin / size; source <= (end - 1) / size; ++source) {
            const std::uint64_t overlap = std::min(end, (source + 1) * size) - std::max(begin, source * size);
            taps[cell].push_back(
                {static_cast<std::uint32_t>(source), static_cast<float>(overlap) / static_cast<float>(sourceSize)});
        }
    }
    return taps;
}

template <typename TexelAt, typename Check>
LargeBuffer<std::uint8_t> CaptureGpuColor::convertAll(const TexelAt& texelAt, const Check& check) {
    // The Y plane takes 2 bytes per pixel, and Cb and Cr take 1 byte per pixel each (half as many
    // samples, 2 bytes apiece): 4 bytes per pixel in all.
    LargeBuffer<std::uint8_t> planes(std::size_t{width_} * height_ * 4);
    std::atomic<bool> refused{false};
    // Each task checks its share of the source rows (all of them, also those no output covers) and
    // converts its share of the output rows.
    const std::size_t tasks = std::min<std::size_t>(height_, std::size_t{pool_.threadCount()} * 4);
    pool_.run(tasks, [&](std::size_t task, unsigned thread) {
        // The source rows are split in the same proportions, so the tasks' ranges cover every
        // source row exactly once.
        if (!check(sourceHeight_ * task / tasks, sourceHeight_ * (task + 1) / tasks)) {
            refused = true;
            return;
        }
        const auto firstRow = static_cast<std::uint32_t>(height_ * task / tasks);
        const auto endRow = static_cast<std::uint32_t>(height_ * (task + 1) / tasks);
        // A task whose check fails never converts, but the others keep going; refused is set from
        // any thread and read only after run returns.
        if (!convertRows(texelAt, firstRow, endRow, caches_[thread], planes.data())) {
            refused = true;
        }
    });
    // Any refusal discards the whole frame.
    if (refused) {
        fail("GPU capture refuses nonopaque, nonfinite or out-of-range SDR color.");
    }
    return planes;
}

LargeBuffer<std::uint8_t> CaptureGpuColor::convertFrame(std::span<const float> rgba) {
    if (rgba.empty()) {
        fail("GPU color conversion has no captured surface.");
    }
    const std::size_t sourceTexels = std::size_t{sourceWidth_} * sourceHeight_;
    if (rgba.size() != sourceTexels * 4) {
        fail("GPU color source differs from selected FP16 shape.");
    }
    const std::size_t rowFloats = std::size_t{sourceWidth_} * 4;
    const auto texelAt = [&](std::uint32_t row, std::uint32_t column, float* rgb) {
        const float* texel = rgba.data() + row * rowFloats + std::size_t{column} * 4;
        rgb[0] = texel[0];
        rgb[1] = texel[1];
        rgb[2] = texel[2];
    };
    return convertAll(texelAt, [&](std::size_t firstRow, std::size_t endRow) {
        // A task's source rows are contiguous in `rgba`, so one kernel call checks them all.
        return kernels_->validTexels(rgba.data() + firstRow * rowFloats, (endRow - firstRow) * sourceWidth_);
    });
}

LargeBuffer<std::uint8_t> CaptureGpuColor::convertFrame(const PackedImage& image) {
    if (image.pixels == nullptr) {
        fail("GPU color conversion has no captured surface.");
    }
    // Bits must be 1..16 with exactly 2^bits decode entries, and the stride must hold at least
    // four bytes per source pixel. With 10 bits, there are 1,024 entries and the mask is 0x3FF.
    if (image.bits < 1 || image.bits > 16 || image.decode.size() != (std::size_t{1} << image.bits) ||
        image.strideBytes < std::size_t{sourceWidth_} * 4) {
        fail("GPU color source differs from selected FP16 shape.");
    }
    // Every texel is opaque and takes its channels from the table, so the table decides them all.
    const bool valid = std::all_of(image.decode.begin(), image.decode.end(),
                                   [](float level) { return level >= 0.0F && level <= 1.0F; });
    const std::uint32_t mask = (1u << image.bits) - 1;
    // At its own size, each pixel's encoding depends only on its levels, so the table-driven row
    // kernels apply.
    if (width_ == sourceWidth_ && height_ == sourceHeight_) {
        return convertPackedAtOwnSize(image, valid);
    }
    const auto texelAt = [&](std::uint32_t row, std::uint32_t column, float* rgb) {
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, image.pixels + row * image.strideBytes + std::size_t{column} * 4, sizeof pixel);
        rgb[0] = image.decode[(pixel >> image.redShift) & mask];
        rgb[1] = image.decode[(pixel >> image.greenShift) & mask];
        rgb[2] = image.decode[(pixel >> image.blueShift) & mask];
    };
    // Validity was decided once from the table, so every task's check returns the same answer
    // regardless of its rows.
    return convertAll(texelAt, [valid](std::size_t, std::size_t) { return valid; });
}

LargeBuffer<std::uint8_t> CaptureGpuColor::convertPackedAtOwnSize(const PackedImage& image, bool valid) {
    if (!valid) {
        fail("GPU capture refuses nonopaque, nonfinite or out-of-range SDR color.");
    }
    // At its own size every pixel is encoded on its own, so each channel level's encoded value is
    // computed once per frame, exactly as it would be per pixel.
    std::vector<float> encoded(image.decode.size());
    // With 8 bits this is 256 bt709Encode calls per frame instead of three per pixel.
    std::transform(image.decode.begin(), image.decode.end(), encoded.begin(), bt709Encode);
    LargeBuffer<std::uint8_t> planes(std::size_t{width_} * height_ * 4);
    const std::size_t plane = std::size_t{width_} * height_;
    std::atomic<bool> refused{false};
    const std::size_t tasks = std::min<std::size_t>(height_, std::size_t{pool_.threadCount()} * 4);
    pool_.run(tasks, [&](std::size_t task, unsigned) {
        for (std::size_t row = height_ * task / tasks; row < height_ * (task + 1) / tasks; ++row) {
            // The row's luma starts at byte row * width * 2. Cb starts after the 2 * plane bytes
            // of Y and Cr after a further plane bytes, with row * width bytes (width / 2 samples)
            // per chroma row, the same layout convertRows writes.
            const PackedColorRow packed{image.pixels + row * image.strideBytes,
                                        width_,
                                        image.redShift,
                                        image.greenShift,
                                        image.blueShift,
                                        static_cast<std::uint32_t>(encoded.size() - 1),
                                        encoded.data(),
                                        planes.data() + row * width_ * 2,
                                        planes.data() + plane * 2 + row * width_,
                                        planes.data() + plane * 3 + row * width_};
            if (!kernels_->convertPackedRow(packed)) {
                refused = true;
                // Abandons this task's remaining rows; the other tasks finish before the frame is
                // refused.
                return;
            }
        }
    });
    if (refused) {
        fail("GPU capture refuses nonopaque, nonfinite or out-of-range SDR color.");
    }
    return planes;
}

template <typename TexelAt>
bool CaptureGpuColor::convertRows(const TexelAt& texelAt, std::uint32_t firstRow, std::uint32_t endRow,
                                  TransferCache& transfer, std::uint8_t* planes) const {
    const std::size_t plane = std::size_t{width_} * height_;
    // At equal sizes each tap would be one source cell of weight 1, so the texel is read directly.
    const bool sameSize = width_ == sourceWidth_ && height_ == sourceHeight_;
    // Desktops are mostly runs of one colour: the same linear colour encodes the same, so a pixel equal
    // to the one before reuses its encoding.
    std::array<float, 3> previousLinear{-1.0F, -1.0F, -1.0F};
    EncodedPixel previousEncoded{};
    for (std::uint32_t row = firstRow; row < endRow; ++row) {
        for (std::uint32_t x = 0; x < width_; x += 2) {
            std::array<EncodedPixel, 2> pair{};
            for (std::uint32_t half = 0; half < 2; ++half) {
                const std::uint32_t column = x + half;
                std::array<float, 3> linear{};
                if (sameSize) {
                    texelAt(row, column, linear.data());
                } else {
                    std::array<float, 3> texel{};
                    for (const Tap& rowTap : rowTaps_[row]) {
                        for (const Tap& columnTap : columnTaps_[column]) {
                            // At a 2x downscale, an output pixel has two row taps and two column
                            // taps of 0.5 each, giving four texels weighted 0.25.
                            const float weight = columnTap.weight * rowTap.weight;
                            texelAt(rowTap.source, columnTap.source, texel.data());
                            linear[0] += weight * texel[0];
                            linear[1] += weight * texel[1];
                            linear[2] += weight * texel[2];
                        }
                    }
                }
                // The comparison is exact: only bit-equal inputs reuse an encoding, and those
                // would encode identically anyway.
                if (linear != previousLinear) {
                    previousLinear = linear;
                    previousEncoded = encodePixel(linear.data(), transfer);
                }
                pair[half] = previousEncoded;
            }
            const std::int64_t luma0 = quantize(64.0F + 876.0F * pair[0].luma);
            const std::int64_t luma1 = quantize(64.0F + 876.0F * pair[1].luma);
            const std::int64_t blue = quantize(512.0F + 448.0F * (pair[0].blueDifference + pair[1].blueDifference));
            const std::int64_t red = quantize(512.0F + 448.0F * (pair[0].redDifference + pair[1].redDifference));
            // The same limits as isLegalPair: luma 64..940, chroma 64..960.
            if (luma0 < 64 || luma0 > 940 || luma1 < 64 || luma1 > 940 || blue < 64 || blue > 960 || red < 64 ||
                red > 960) {
                return false;
            }
            const std::size_t at = std::size_t{row} * width_ + x;
            // A chroma row holds width / 2 samples.
            const std::size_t chroma = std::size_t{row} * (width_ / 2) + x / 2;
            putSample(planes, at, luma0);
            putSample(planes, at + 1, luma1);
            // In sample indices, Cb starts at plane and Cr at plane + plane / 2.
            putSample(planes, plane + chroma, blue);
            putSample(planes, plane + plane / 2 + chroma, red);
        }
    }
    return true;
}

}  // namespace vexlor::xs
