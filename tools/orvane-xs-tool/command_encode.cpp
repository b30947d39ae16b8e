// encode: raw 10-bit planar pictures in, concatenated constant-rate codestreams out.
#include "jpegxs/codec/picture_encoder.h"
#include "picture_format.h"
#include "tool_command.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <tuple>

namespace vexlor::xs::tool {
namespace {

// "3", "2.25": bits per pixel as an exact fraction, so the byte budget has no rounding of its own.
std::pair<std::uint64_t, std::uint64_t> parseBitsPerPixel(const std::string& text) {
    std::uint64_t numerator = 0;
    std::uint64_t denominator = 1;
    bool point = false;
    bool digits = false;
    for (char c : text) {
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9' && numerator < 100'000'000 && denominator < 1'000'000) {
            numerator = numerator * 10 + static_cast<std::uint64_t>(c - '0');
            if (point) denominator *= 10;
            digits = true;
        } else {
            throw UsageError("--bpp must be a positive decimal number");
        }
    }
    if (!digits || numerator == 0) throw UsageError("--bpp must be a positive decimal number");
    return {numerator, denominator};
}

std::pair<std::uint32_t, std::uint32_t> parseFrameRate(const std::string& text) {
    const std::size_t slash = text.find('/');
    try {
        const auto numerator = std::stoul(text.substr(0, slash));
        const auto denominator = slash == std::string::npos ? 1ul : std::stoul(text.substr(slash + 1));
        if (numerator >= 1 && numerator <= 120'000 && denominator >= 1 && denominator <= 10'000) {
            return {static_cast<std::uint32_t>(numerator), static_cast<std::uint32_t>(denominator)};
        }
    } catch (const std::exception&) {
    }
    throw UsageError("--fps must be N/D with N in 1..120000 and D in 1..10000");
}

int runEncode(const std::vector<std::string>& arguments) {
    const ToolOptions options(arguments, {"-i", "-o", "--size", "--format", "--bpp", "--bitrate", "--fps", "--frames",
                                          "--quantizer", "--threads", "--levels", "--slice-height"});
    const std::string inputPath = options.required("-i");
    const std::string outputPath = options.required("-o");
    const auto formatName = options.optional("--format");
    const PictureFormat format = parsePictureFormat(options.required("--size"), formatName ? &*formatName : nullptr);

    JxsEncoderSettings settings;
    settings.width = format.width;
    settings.height = format.height;
    settings.chroma = format.chroma;
    const auto bpp = options.optional("--bpp");
    const auto bitRate = options.optional("--bitrate");
    if (bpp.has_value() == bitRate.has_value()) throw UsageError("give either --bpp or --bitrate with --fps");
    if (bpp) {
        const auto [numerator, denominator] = parseBitsPerPixel(*bpp);
        settings.codestreamBytes = jxsCodestreamBytesForBpp(format.width, format.height, numerator, denominator);
    } else {
        const auto rate = options.integer("--bitrate", 0, 1, 1'000'000'000'000);
        const auto [fpsNumerator, fpsDenominator] = parseFrameRate(options.required("--fps"));
        settings.codestreamBytes =
            jxsCodestreamBytesForBitRate(static_cast<std::uint64_t>(rate), fpsNumerator, fpsDenominator);
    }
    const std::string quantizer = options.optional("--quantizer").value_or("uniform");
    if (quantizer == "deadzone") {
        settings.quantizer = JxsQuantizer::deadzone;
    } else if (quantizer != "uniform") {
        throw UsageError("--quantizer must be uniform or deadzone");
    }
    settings.threadCount = static_cast<unsigned>(options.integer("--threads", 1, 1, 64));
    // Five horizontal and two vertical levels unless the picture is too small to have every band.
    std::tie(settings.horizontalLevels, settings.verticalLevels) =
        jxsLargestDecomposition(format.width, format.height, format.chroma);
    if (const auto levels = options.optional("--levels")) {
        if (levels->size() != 3 || levels->at(1) != ',' || levels->at(0) < '1' || levels->at(0) > '5' ||
            levels->at(2) < '0' || levels->at(2) > '2') {
            throw UsageError("--levels must be H,V with H in 1..5 and V in 0..2");
        }
        settings.horizontalLevels = static_cast<std::uint8_t>(levels->at(0) - '0');
        settings.verticalLevels = static_cast<std::uint8_t>(levels->at(2) - '0');
    }
    settings.sliceHeightLines = static_cast<std::uint32_t>(options.integer("--slice-height", 16, 1, 4320));

    JxsPictureEncoder encoder = [&]() -> JxsPictureEncoder {
        try {
            return JxsPictureEncoder(settings);
        } catch (const std::invalid_argument& error) {
            throw std::runtime_error(std::string("cannot encode these settings: ") + error.what());
        }
    }();
    const std::vector<std::uint8_t> file = readWholeFile(inputPath);
    const std::size_t pictureBytes = format.pictureBytes();
    const std::size_t available = file.size() / pictureBytes;
    const auto frames =
        static_cast<std::size_t>(options.integer("--frames", static_cast<std::int64_t>(available), 1, 1'000'000));
    if (available == 0 || frames > available) {
        throw std::runtime_error(inputPath + " holds " + std::to_string(available) + " whole pictures of this size");
    }
    std::ofstream output(outputPath, std::ios::binary | std::ios::trunc);
    if (!output) throw std::runtime_error("cannot open " + outputPath);
    std::vector<std::uint8_t> codestream(encoder.codestreamBytes());
    for (std::size_t index = 0; index < frames; ++index) {
        const std::uint8_t* picture = file.data() + index * pictureBytes;
        const JxsPictureInput input = jxsPackedPicture(picture, format.width, format.height, format.chroma);
        const auto started = std::chrono::steady_clock::now();
        encoder.encode(input, codestream.data());
        const double encodeMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        output.write(reinterpret_cast<const char*>(codestream.data()), static_cast<std::streamsize>(codestream.size()));
        std::printf("{\"picture\":%zu,\"bytes\":%zu,\"encodeMs\":%.3f}\n", index, codestream.size(), encodeMs);
    }
    output.close();
    if (!output) throw std::runtime_error("cannot write " + outputPath);
    return 0;
}

const ToolCommandRegistration registration(
    {"encode",
     "-i IN.yuv -o OUT.jxs --size WxH [--format yuv422p10le|yuv444p10le] (--bpp X | --bitrate BPS --fps N/D) "
     "[--frames N] [--quantizer uniform|deadzone] [--threads N] [--levels H,V] [--slice-height LINES]",
     runEncode});

}  // namespace
}  // namespace vexlor::xs::tool
