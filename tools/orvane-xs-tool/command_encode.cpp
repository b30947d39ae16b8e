// encode: raw planar pictures in (8 to 12 bits, 4:2:2, 4:4:4 or 4:2:0), concatenated constant-rate codestreams out.
// --allow-partial accepts a file that ends with part of a picture, which is left out with a warning.
#include "jpegxs/codec/picture_encoder.h"
#include "jpegxs/codec/rate_control.h"
#include "picture_format.h"
#include "tool_command.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <tuple>
#include <vector>

namespace vexlor::xs::tool {
namespace {

// "3", "2.25": bits per pixel as an exact fraction, so the byte budget has no rounding of its own.
std::pair<std::uint64_t, std::uint64_t> parseBitsPerPixel(const std::string& text) {
    // All digits accumulate into the numerator whether or not a point was seen, and each digit
    // after the point multiplies the denominator by 10: "2.25" gives 225/100 and "3" gives 3/1.
    std::uint64_t numerator = 0;
    std::uint64_t denominator = 1;
    bool point = false;
    bool digits = false;
    for (char c : text) {
        // Only the first point is accepted; a second one falls to the error branch.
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
    // Catches ".", an empty string and values such as "0.0".
    if (!digits || numerator == 0) throw UsageError("--bpp must be a positive decimal number");
    return {numerator, denominator};
}

std::pair<std::uint32_t, std::uint32_t> parseFrameRate(const std::string& text) {
    // With no slash, find returns npos, so substr takes the whole text and the denominator is 1:
    // "60" gives 60/1 and "60000/1001" gives 60000/1001.
    const std::size_t slash = text.find('/');
    // stoul throws on text that does not start with a number. The empty catch makes that fall
    // through to the same usage error as an out-of-range value.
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

// Five horizontal and two vertical levels unless the picture is too small to have every band, or the budget too
// small to hold that many bands' headers: then the deepest decomposition that always fits, said on stderr.
void chooseLevels(JxsEncoderSettings& settings) {
    // Starts from the largest decomposition that the picture size and chroma allow.
    std::tie(settings.horizontalLevels, settings.verticalLevels) =
        jxsLargestDecomposition(settings.width, settings.height, settings.chroma);
    const auto fitting = jxsDeepestDecompositionWithinBudget(settings);
    // When there is no fitting result, or it equals the levels already chosen, those levels are
    // kept without a message.
    if (!fitting || *fitting == std::pair{settings.horizontalLevels, settings.verticalLevels}) return;
    std::fprintf(stderr,
                 "orvane-xs-tool encode: levels %u,%u cannot always fit %llu bytes a picture; using levels %u,%u\n",
                 settings.horizontalLevels, settings.verticalLevels,
                 static_cast<unsigned long long>(settings.codestreamBytes), fitting->first, fitting->second);
    std::tie(settings.horizontalLevels, settings.verticalLevels) = *fitting;
}

// Input pictures read one at a time into one buffer, so memory stays at one picture whatever the file holds.
class PictureReader {
public:
    // Opening with ios::ate puts the read position at the end, so tellg gives the file size;
    // seekg(0) then rewinds for reading.
    PictureReader(const std::string& path, std::size_t pictureBytes) : path_(path), buffer_(pictureBytes) {
        input_.open(path, std::ios::binary | std::ios::ate);
        if (!input_) throw std::runtime_error("cannot open " + path);
        const std::streamoff size = input_.tellg();
        input_.seekg(0);
        // tellg returns -1 when it fails, which is caught here.
        if (size < 0) throw std::runtime_error("cannot read " + path);
        fileBytes_ = static_cast<std::uint64_t>(size);
    }

    // For example, a 10,000,000-byte file of 4,000,000-byte pictures has 2 whole pictures and
    // 2,000,000 trailing bytes.
    std::uint64_t wholePictures() const { return fileBytes_ / buffer_.size(); }
    std::uint64_t trailingBytes() const { return fileBytes_ % buffer_.size(); }

    // Each call overwrites the one buffer, so the pointer returned by the previous call now sees
    // the new picture. A short read throws instead of returning a partial picture.
    const std::uint8_t* next() {
        if (!input_.read(reinterpret_cast<char*>(buffer_.data()), static_cast<std::streamsize>(buffer_.size()))) {
            throw std::runtime_error("cannot read " + path_);
        }
        return buffer_.data();
    }

private:
    std::string path_;
    std::ifstream input_;
    std::uint64_t fileBytes_ = 0;
    std::vector<std::uint8_t> buffer_;
};

int runEncode(const std::vector<std::string>& arguments) {
    const ToolOptions options(arguments,
                              {"-i", "-o", "--size", "--format", "--bpp", "--bitrate", "--fps", "--frames",
                               "--quantizer", "--threads", "--levels", "--slice-height", "--allocation"},
                              {"--allow-partial"});
    const std::string inputPath = options.required("-i");
    const std::string outputPath = options.required("-o");
    const auto formatName = options.optional("--format");
    // --format is optional: a pointer to its text is passed, or nullptr when it is absent.
    const PictureFormat format = parsePictureFormat(options.required("--size"), formatName ? &*formatName : nullptr);

    JxsEncoderSettings settings;
    settings.width = format.width;
    settings.height = format.height;
    settings.chroma = format.chroma;
    settings.bitDepth = format.bitDepth;
    const auto bpp = options.optional("--bpp");
    const auto bitRate = options.optional("--bitrate");
    // Exactly one of --bpp and --bitrate must be given; both or neither is a usage error.
    if (bpp.has_value() == bitRate.has_value()) throw UsageError("give either --bpp or --bitrate with --fps");
    if (bpp) {
        const auto [numerator, denominator] = parseBitsPerPixel(*bpp);
        settings.codestreamBytes = jxsCodestreamBytesForBpp(format.width, format.height, numerator, denominator);
    } else {
        // The bit rate is in 1..10^12. --fps is required only on this branch, to turn the bit rate
        // into bytes per picture.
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
    // "auto" leaves the settings' default rate allocation.
    const std::string allocation = options.optional("--allocation").value_or("auto");
    if (allocation == "fixed-slices") {
        settings.rateAllocation = JxsRateAllocation::fixedSlices;
    } else if (allocation == "whole-picture") {
        settings.rateAllocation = JxsRateAllocation::wholePicture;
    } else if (allocation != "auto") {
        throw UsageError("--allocation must be auto, fixed-slices or whole-picture");
    }
    settings.threadCount = static_cast<unsigned>(options.integer("--threads", 1, 1, 64));
    // --slice-height defaults to 16 lines within 1..4320.
    settings.sliceHeightLines = static_cast<std::uint32_t>(options.integer("--slice-height", 16, 1, 4320));
    if (const auto levels = options.optional("--levels")) {
        // Accepts exactly three characters, as in "5,2". "6,1" fails the range check, while "5;2"
        // and "10,2" fail the separator or the length.
        if (levels->size() != 3 || levels->at(1) != ',' || levels->at(0) < '0' || levels->at(0) > '5' ||
            levels->at(2) < '0' || levels->at(2) > '2') {
            throw UsageError("--levels must be H,V with H in 0..5 and V in 0..2");
        }
        settings.horizontalLevels = static_cast<std::uint8_t>(levels->at(0) - '0');
        settings.verticalLevels = static_cast<std::uint8_t>(levels->at(2) - '0');
    } else {
        // Without --levels, chooseLevels may lower the levels to fit the byte budget.
        chooseLevels(settings);
    }

    // Turns the constructor's invalid_argument into a runtime_error that names the settings; any
    // other exception passes through unchanged.
    JxsPictureEncoder encoder = [&]() -> JxsPictureEncoder {
        try {
            return JxsPictureEncoder(settings);
        } catch (const std::invalid_argument& error) {
            throw std::runtime_error(std::string("cannot encode these settings: ") + error.what());
        }
    }();
    // The input is opened only after the encoder accepts the settings, so bad settings fail before
    // any file is touched.
    PictureReader reader(inputPath, format.pictureBytes());
    const std::uint64_t available = reader.wholePictures();
    const auto frames =
        static_cast<std::uint64_t>(options.integer("--frames", static_cast<std::int64_t>(available), 1, 1'000'000));
    // An empty or too-short file is an error even when --frames is given.
    if (available == 0 || frames > available) {
        throw std::runtime_error(inputPath + " holds " + std::to_string(available) + " whole pictures of " +
                                 format.name() + " at this size");
    }
    // A partial picture at the end is reached only when every whole one is encoded; it usually means a wrong
    // --size or --format, so it is an error unless asked for.
    if (frames == available && reader.trailingBytes() != 0) {
        // Reached only when every whole picture is encoded, for example frames 2 out of 2
        // available with 2,000,000 trailing bytes.
        const std::string partial = inputPath + " ends with a partial picture of " +
                                    std::to_string(reader.trailingBytes()) + " bytes (a picture is " +
                                    std::to_string(format.pictureBytes()) + ")";
        if (!options.has("--allow-partial")) {
            throw std::runtime_error(partial + "; give --allow-partial to encode the whole ones");
        }
        std::fprintf(stderr, "orvane-xs-tool encode: %s, left out\n", partial.c_str());
    }
    std::ofstream output(outputPath, std::ios::binary | std::ios::trunc);
    if (!output) throw std::runtime_error("cannot open " + outputPath);
    // One buffer of the constant codestream size is reused for every picture.
    std::vector<std::uint8_t> codestream(encoder.codestreamBytes());
    for (std::uint64_t index = 0; index < frames; ++index) {
        // bytesPerSample tells the encoder how wide each input sample is in the buffer that
        // reader.next() returns.
        const JxsPictureInput input = jxsPackedPicture(reader.next(), format.width, format.height, format.chroma,
                                                       static_cast<std::uint8_t>(format.bytesPerSample()));
        const auto started = std::chrono::steady_clock::now();
        encoder.encode(input, codestream.data());
        const double encodeMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        // The whole buffer is written each time, so the output holds frames × codestreamBytes
        // bytes.
        output.write(reinterpret_cast<const char*>(codestream.data()), static_cast<std::streamsize>(codestream.size()));
        std::printf("{\"picture\":%llu,\"bytes\":%zu,\"encodeMs\":%.3f}\n", static_cast<unsigned long long>(index),
                    codestream.size(), encodeMs);
    }
    // Closing before the check makes a failed final flush show up as a write error.
    output.close();
    if (!output) throw std::runtime_error("cannot write " + outputPath);
    return 0;
}

const ToolCommandRegistration registration(
    {"encode",
     "-i IN.yuv -o OUT.jxs --size WxH [--format yuv422p10le|yuv444p12le|yuv420p|...] (--bpp X | --bitrate BPS "
     "--fps N/D) [--frames N] [--allow-partial] [--quantizer uniform|deadzone] [--threads N] [--levels H,V] "
     "[--slice-height LINES] [--allocation auto|fixed-slices|whole-picture]",
     runEncode});

}  // namespace
}  // namespace vexlor::xs::tool
