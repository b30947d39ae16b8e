// psnr: per plane and weighted (all samples of all planes together), per picture and over the whole file.
#include "picture_format.h"
#include "tool_command.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace vexlor::xs::tool {
namespace {

// Peak 2^B - 1; identical planes have no finite PSNR and print as null.
std::string psnrText(double squaredError, double samples, double peak) {
    // Compares two raw files picture by picture. Each picture's samples are read plane by plane in
    // file order, and squared differences are summed per plane. Each plane, and the three planes
    // pooled, are turned into PSNR against a peak of 2^bitDepth − 1. One JSON line per picture is
    // followed by a mean line built from the sums over the whole file. The mean is therefore the
    // PSNR of the total error, not an average of per-picture PSNRs.
    if (squaredError == 0.0) return "null";
    char text[32];
    // With peak 1023, 1000 samples and a squared-error sum of 1000 (mean 1), this gives
    // 10·log10(1023²) ≈ 60.198.
    std::snprintf(text, sizeof text, "%.3f", 10.0 * std::log10(peak * peak * samples / squaredError));
    return text;
}

// Per-plane squared-error sums and sample counts, in the order Y, Cb, Cr; the weighted figure
// pools them, so planes with more samples count more.
struct ErrorSums {
    double plane[3] = {};
    double samples[3] = {};

    std::string json(double peak) const {
        const double total = plane[0] + plane[1] + plane[2];
        const double count = samples[0] + samples[1] + samples[2];
        return "\"y\":" + psnrText(plane[0], samples[0], peak) + ",\"cb\":" + psnrText(plane[1], samples[1], peak) +
               ",\"cr\":" + psnrText(plane[2], samples[2], peak) + ",\"weighted\":" + psnrText(total, count, peak);
    }
};

int runPsnr(const std::vector<std::string>& arguments) {
    std::vector<std::string> optionArguments;
    std::vector<std::string> files;
    // Any argument starting with -- that has a following argument is taken as an option pair with
    // it; everything else, including a trailing --name, counts as a file.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i].starts_with("--") && i + 1 < arguments.size()) {
            optionArguments.push_back(arguments[i]);
            optionArguments.push_back(arguments[++i]);
        } else {
            files.push_back(arguments[i]);
        }
    }
    const ToolOptions options(optionArguments, {"--size", "--format"});
    const auto formatName = options.optional("--format");
    const PictureFormat format = parsePictureFormat(options.required("--size"), formatName ? &*formatName : nullptr);
    if (files.size() != 2) throw UsageError("give exactly two files");
    const std::vector<std::uint8_t> a = readWholeFile(files[0]);
    const std::vector<std::uint8_t> b = readWholeFile(files[1]);
    const std::size_t pictureBytes = format.pictureBytes();
    // The files must be equal in size, non-empty and a whole number of pictures; a partial
    // trailing picture is refused rather than ignored.
    if (a.size() != b.size() || a.empty() || a.size() % pictureBytes != 0) {
        throw std::runtime_error("the files must hold the same whole number of pictures of this size and format");
    }
    const std::size_t sampleBytes = format.bytesPerSample();
    // For 10 bits the mask is 1023. Two-byte samples are read little-endian and masked, so bits
    // above the depth are ignored.
    const int mask = (1 << format.bitDepth) - 1;
    const auto sampleAt = [&](const std::vector<std::uint8_t>& file, std::size_t offset) {
        return sampleBytes == 1 ? file[offset] : (file[offset] | file[offset + 1] << 8) & mask;
    };
    ErrorSums all;
    const std::size_t pictures = a.size() / pictureBytes;
    for (std::size_t p = 0; p < pictures; ++p) {
        ErrorSums sums;
        std::size_t offset = p * pictureBytes;
        for (int plane = 0; plane < 3; ++plane) {
            const std::size_t count = format.planeSamples(plane);
            double squared = 0;
            for (std::size_t i = 0; i < count; ++i, offset += sampleBytes) {
                const int va = sampleAt(a, offset);
                const int vb = sampleAt(b, offset);
                squared += static_cast<double>((va - vb) * (va - vb));
            }
            sums.plane[plane] = squared;
            sums.samples[plane] = static_cast<double>(count);
            all.plane[plane] += squared;
            all.samples[plane] += static_cast<double>(count);
        }
        // mask doubles as the peak 2^B − 1 passed to the PSNR.
        std::printf("{\"picture\":%zu,%s}\n", p, sums.json(mask).c_str());
    }
    std::printf("{\"pictures\":%zu,\"mean\":{%s}}\n", pictures, all.json(mask).c_str());
    return 0;
}

const ToolCommandRegistration registration({"psnr",
                                            "--size WxH [--format yuv422p10le|yuv444p|yuv420p12le|...] A.yuv B.yuv",
                                            runPsnr});

}  // namespace
}  // namespace vexlor::xs::tool
