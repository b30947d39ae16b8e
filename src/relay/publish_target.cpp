/*
 * Turns a target document into a PublishTarget, checking keys in a fixed order and throwing on the
 * first rule that is broken. Input and output are each taken from a path/URL key pair by
 * chooseOne. The flags and numbers are then read with their defaults. framePacing and the output
 * URL are settled before the chunk size because the default chunk size depends on both, and the
 * byte-rate check depends on framePacing.
 */
#include "relay/publish_target.h"

#include <optional>
#include <stdexcept>

#include "shell/command_line.h"
#include "shell/config_document.h"

namespace vexlor::xs {

namespace {

// These bounds are inclusive: 1048576 chunk bytes and 5000 ms of close delay are still accepted.
constexpr std::uint64_t kMaxChunkBytes = 1'048'576;
constexpr std::uint64_t kMaxCloseDelayMs = 5'000;
// An SRT live packet carries 1316 bytes (seven transport-stream packets); chunks of that size map 1:1.
constexpr std::uint64_t kSrtChunkBytes = 1'316;
constexpr std::uint64_t kDefaultChunkBytes = 65'536;

// The value of the one key of a path/URL pair that is present; it must not be empty.
struct ChosenEnd {
    bool isPath = false;
    std::string value;
};

// If both keys are present, or both are absent, the result is exactlyOneMessage. A present key
// whose value is not a string fails earlier, inside getOptionalString, with the generic
// invalid-configuration error.
ChosenEnd chooseOne(const ConfigDocument& document, const char* pathKey, const char* urlKey,
                    const char* exactlyOneMessage, const char* emptyMessage) {
    const std::optional<std::string> path = document.getOptionalString(pathKey);
    const std::optional<std::string> url = document.getOptionalString(urlKey);
    if (path.has_value() == url.has_value()) {
        throw std::runtime_error(exactlyOneMessage);
    }
    // Exactly one optional is set at this point, so value is whichever key was present.
    const std::string& value = path ? *path : *url;
    if (value.empty()) {
        throw std::runtime_error(emptyMessage);
    }
    return ChosenEnd{path.has_value(), value};
}

}  // namespace

PublishTarget readPublishTarget(const std::filesystem::path& targetJsonPath) {
    const ConfigDocument document = loadConfigDocument(targetJsonPath);
    PublishTarget target;

    const ChosenEnd input = chooseOne(document, "inputPath", "inputUrl",
                                      "Publish target must include exactly one of inputPath or inputUrl.",
                                      "Publish input must not be empty.");
    if (input.isPath) {
        target.inputPath = pathFromUtf8(input.value);
    } else {
        target.inputUrl = input.value;
    }
    const ChosenEnd output = chooseOne(document, "outputPath", "outputUrl",
                                       "Publish target must include exactly one of outputPath or outputUrl.",
                                       "Publish output must not be empty.");
    if (output.isPath) {
        target.outputPath = pathFromUtf8(output.value);
    } else {
        target.outputUrl = output.value;
    }

    // An empty telemetryPath string is accepted and leaves the path empty, which is the same as
    // leaving the key out.
    if (const std::optional<std::string> telemetry = document.getOptionalString("telemetryPath")) {
        target.telemetryPath = pathFromUtf8(*telemetry);
    }
    target.framePacing = document.getBool("framePacing", false);
    // flushEveryFrame defaults to true, unlike framePacing.
    target.flushEveryFrame = document.getBool("flushEveryFrame", true);
    target.timingWarmupFrames = document.getOptionalUint64("timingWarmupFrames").value_or(0);

    // An explicit chunkBytes takes precedence over both defaults; 0 and 1048577 are refused.
    if (const std::optional<std::uint64_t> chunkBytes = document.getOptionalUint64("chunkBytes")) {
        if (*chunkBytes < 1 || *chunkBytes > kMaxChunkBytes) {
            throw std::runtime_error("Publish target chunkBytes must be between 1 and 1048576.");
        }
        target.chunkBytes = *chunkBytes;
    } else if (!target.framePacing && target.outputUrl.starts_with("srt://")) {
        target.chunkBytes = kSrtChunkBytes;
    } else {
        target.chunkBytes = kDefaultChunkBytes;
    }

    // Byte pacing and frame pacing exclude each other. An explicit 0 is refused, while leaving the
    // key out keeps the struct's 0, meaning unlimited.
    if (const std::optional<std::uint64_t> rate = document.getOptionalUint64("maxBytesPerSecond")) {
        if (target.framePacing) {
            throw std::runtime_error(
                "Publish target cannot combine framePacing=true with maxBytesPerSecond byte pacing.");
        }
        if (*rate == 0) {
            throw std::runtime_error("Publish target maxBytesPerSecond must be greater than 0.");
        }
        target.maxBytesPerSecond = *rate;
    }

    if (const std::optional<std::uint64_t> delay = document.getOptionalUint64("closeDelayMs")) {
        if (*delay > kMaxCloseDelayMs) {
            throw std::runtime_error("Publish closeDelayMs exceeds the 5 s transport-test bound.");
        }
        target.closeDelayMs = *delay;
    }
    return target;
}

}  // namespace vexlor::xs
