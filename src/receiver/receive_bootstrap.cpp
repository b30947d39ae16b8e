/*
 * Reads a config document into a ReceiveBootstrap and checks it, throwing std::runtime_error when
 * a rule is broken. The rules are exactly one non-empty input source (a file path or a URL), and a
 * render window only when JPEG XS decoding is on. Optional keys fall back either to the defaults
 * given here or to the struct's own defaults. The returned struct is the only output; nothing is
 * opened or started.
 */
#include "receiver/receive_bootstrap.h"

#include <stdexcept>

#include "shell/command_line.h"
#include "shell/config_document.h"

namespace vexlor::xs {

ReceiveBootstrap readReceiveBootstrap(const std::filesystem::path& documentPath) {
    const ConfigDocument document = loadConfigDocument(documentPath);
    ReceiveBootstrap bootstrap;

    const std::optional<std::string> inputPath = document.getOptionalString("inputPath");
    const std::optional<std::string> inputUrl = document.getOptionalString("inputUrl");
    // Equal presence means both keys are set or neither is, and both cases are rejected.
    if (inputPath.has_value() == inputUrl.has_value()) {
        throw std::runtime_error("Receive bootstrap must include exactly one of inputPath or inputUrl.");
    }
    if (inputPath) {
        if (inputPath->empty()) {
            throw std::runtime_error("Receive input must not be empty.");
        }
        bootstrap.inputPath = pathFromUtf8(*inputPath);
    } else {
        if (inputUrl->empty()) {
            throw std::runtime_error("Receive input must not be empty.");
        }
        bootstrap.inputUrl = *inputUrl;
    }

    const std::string telemetryPath = document.getString("telemetryPath");
    // An empty telemetryPath leaves the field as a default (empty) path.
    if (!telemetryPath.empty()) {
        bootstrap.telemetryPath = pathFromUtf8(telemetryPath);
    }
    bootstrap.expectedFrames = document.getOptionalUint64("expectedFrames");
    bootstrap.decodeJpegXs = document.getBool("decodeJpegXs", false);
    bootstrap.renderWindow = document.getBool("renderWindow", false);
    // Strict timing stays on unless the document turns it off.
    bootstrap.strictTiming = document.getBool("strictTiming", true);
    bootstrap.timingWarmupFrames = document.getOptionalUint64("timingWarmupFrames").value_or(0);
    bootstrap.expectedDecodedFrames = document.getOptionalUint64("expectedDecodedFrames");
    bootstrap.expectedWidth = document.getOptionalUint32("expectedWidth");
    bootstrap.expectedHeight = document.getOptionalUint32("expectedHeight");
    bootstrap.expectedPixelFormat = document.getOptionalString("expectedPixelFormat").value_or("");
    // The title is replaced only when the key is present; otherwise the struct's default title
    // stays.
    if (auto title = document.getOptionalString("windowTitle")) {
        bootstrap.windowTitle = std::move(*title);
    }

    // This check runs after every field is read, so an otherwise well-formed document can still
    // fail here.
    if (bootstrap.renderWindow && !bootstrap.decodeJpegXs) {
        throw std::runtime_error("renderWindow requires decodeJpegXs=true.");
    }
    return bootstrap;
}

}  // namespace vexlor::xs
