// decode: concatenated codestreams in, each picture's planes out in order: one byte a sample for 8-bit
// codestreams, 16-bit little-endian words for deeper ones.
#include <chrono>
#include <cstdio>
#include <fstream>

#include "codestream_list.h"
#include "tool_command.h"

namespace vexlor::xs::tool {
namespace {

// Reads the whole input, then decodes one codestream after another. Each decode reads from the
// current offset onward, and the header's codestreamBytes gives where the next codestream begins.
// The loop ends once the offset reaches the file's end.
int runDecode(const std::vector<std::string>& arguments) {
    const ToolOptions options(arguments, {"-i", "-o", "--threads"});
    const std::string inputPath = options.required("-i");
    const std::string outputPath = options.required("-o");
    const auto threads = static_cast<unsigned>(options.integer("--threads", 1, 1, 64));

    const std::vector<std::uint8_t> file = readWholeFile(inputPath);
    // This check runs before -o is opened, so if it throws, the output file is never created or
    // truncated.
    requireCodestreamStart(file);
    std::ofstream output(outputPath, std::ios::binary | std::ios::trunc);
    if (!output) {
        throw std::runtime_error("cannot open " + outputPath);
    }
    // One decoder and one JxsPicture serve every picture, so their buffers are reused across the
    // file.
    JxsDecoder decoder(JxsDecoderSettings{.threadCount = threads});
    JxsPicture picture;
    std::vector<std::uint8_t> narrowed;
    std::size_t offset = 0;
    for (std::size_t index = 0; offset < file.size(); ++index) {
        const auto started = std::chrono::steady_clock::now();
        try {
            decoder.decode(std::span(file).subspan(offset), picture);
        } catch (const std::exception& error) {
            // Rethrows with the position of the picture, for example "picture 3 at byte 48000: "
            // followed by the decoder's message.
            throw std::runtime_error("picture " + std::to_string(index) + " at byte " + std::to_string(offset) + ": " +
                                     error.what());
        }
        const double decodeMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        for (std::size_t component = 0; component < picture.info.componentCount; ++component) {
            const std::size_t bytes = picture.info.components[component].byteSize;
            const std::uint8_t* plane = picture.planes[component].data();
            if (picture.info.bitDepth == 8) {
                // The decoder hands out 16-bit words; an 8-bit sample is their low byte.
                narrowed.resize(bytes / 2);
                for (std::size_t i = 0; i < narrowed.size(); ++i) narrowed[i] = plane[2 * i];
                output.write(reinterpret_cast<const char*>(narrowed.data()),
                             static_cast<std::streamsize>(narrowed.size()));
            } else {
                output.write(reinterpret_cast<const char*>(plane), static_cast<std::streamsize>(bytes));
            }
        }
        std::printf(
            "{\"picture\":%zu,\"offset\":%zu,\"bytes\":%zu,\"width\":%u,\"height\":%u,\"format\":\"%s\","
            "\"decodeMs\":%.3f}\n",
            index, offset, picture.info.codestreamBytes, picture.info.width, picture.info.height,
            planarFormatName(picture.info).c_str(), decodeMs);
        // Advances by the length the header declared, so the next decode starts right after this
        // codestream.
        offset += picture.info.codestreamBytes;
    }
    // The stream is closed before its state is checked, so a failure in the final flush is also
    // reported.
    output.close();
    if (!output) {
        throw std::runtime_error("cannot write " + outputPath);
    }
    return 0;
}

const ToolCommandRegistration registration({"decode", "-i IN.jxs -o OUT.yuv [--threads N]", runDecode});

}  // namespace
}  // namespace vexlor::xs::tool
