// Writes a clean VXLF stream of numbered frames with filler payloads, for demos and benchmarks of the
// relay (the relay never looks inside a payload).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "wire/vxlf_frame.h"

namespace {

// 64 is the sysexits usage-error code.
int usage() {
    std::fputs("usage: vxlf-sample <output> [--frames N] [--fps NUM/DEN] [--payload-bytes N] [--first-id N]\n", stderr);
    return 64;
}

// Accepts decimal digits only, with no sign or spaces, and fails on empty text. The bound is
// checked before each multiply, so value * 10 + digit cannot wrap.
bool parseUnsigned(std::string_view text, std::uint64_t& value) {
    if (text.empty()) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    std::uint64_t frames = 120;
    std::uint64_t fpsNumerator = 60;
    std::uint64_t fpsDenominator = 1;
    std::uint64_t payloadBytes = 4096;
    std::uint64_t firstId = 1;
    // After the output path, arguments come in flag/value pairs. A trailing flag with no value, an
    // unknown flag or an unparsable value ends in usage().
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string_view flag = argv[i];
        const std::string_view value = argv[i + 1];
        bool parsed = false;
        if (flag == "--frames") {
            parsed = parseUnsigned(value, frames);
        } else if (flag == "--payload-bytes") {
            parsed = parseUnsigned(value, payloadBytes);
        } else if (flag == "--first-id") {
            parsed = parseUnsigned(value, firstId);
        } else if (flag == "--fps") {
            // "30000/1001" splits at the first slash. A bare "60" has no slash and fails. Both
            // parts must be nonzero and fit the 32-bit header fields.
            const std::size_t slash = value.find('/');
            parsed = slash != std::string_view::npos && parseUnsigned(value.substr(0, slash), fpsNumerator) &&
                     parseUnsigned(value.substr(slash + 1), fpsDenominator) && fpsNumerator != 0 &&
                     fpsDenominator != 0 && fpsNumerator <= UINT32_MAX && fpsDenominator <= UINT32_MAX;
        }
        if (!parsed) {
            return usage();
        }
    }

    std::ofstream output(argv[1], std::ios::binary | std::ios::trunc);
    if (!output) {
        std::fprintf(stderr, "vxlf-sample: cannot create %s\n", argv[1]);
        return 1;
    }
    vexlor::xs::VxlfFrameHeader header;
    header.profileId = "vexlor-sample";
    header.fpsNumerator = static_cast<std::uint32_t>(fpsNumerator);
    header.fpsDenominator = static_cast<std::uint32_t>(fpsDenominator);
    header.width = 1920;
    header.height = 1080;
    header.bitDepth = 10;
    header.chromaCode = 1;
    header.pixelFormatCode = 1;
    header.colorPrimariesCode = 1;
    header.transferCode = 1;
    header.matrixCode = 1;
    header.colorRangeCode = 1;
    // The payload buffer is allocated once and refilled for every frame.
    std::vector<std::uint8_t> payload(payloadBytes);
    // The fixed seed makes every run write the same bytes. The state carries across frames, so
    // each frame's payload differs. Only the top byte is kept because the low bits of this
    // recurrence repeat quickly.
    std::uint32_t noise = 0x9E3779B9u;
    for (std::uint64_t index = 0; index < frames; ++index) {
        for (auto& byte : payload) {
            noise = noise * 1664525u + 1013904223u;
            byte = static_cast<std::uint8_t>(noise >> 24);
        }
        // The timestamp derives from the id, not the index. At 60/1 the frame with id 1 gets
        // 10,000,000 * 1 / 60 = 166666, not 0.
        header.frameId = firstId + index;
        // 100-ns media time of the frame, as a parent would stamp it.
        header.timestamp = header.frameId * 10'000'000 * fpsDenominator / fpsNumerator;
        const std::vector<std::uint8_t> frame = vexlor::xs::encodeVxlfFrame(header, payload);
        output.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
    // Stream errors are sticky, so this single check after the flush catches a failed write of any
    // frame.
    output.flush();
    if (!output) {
        std::fprintf(stderr, "vxlf-sample: writing %s failed\n", argv[1]);
        return 1;
    }
    return 0;
}
