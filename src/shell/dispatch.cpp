/*
 * Maps the command word in argv[1] to its handler and turns any std::exception into an error line
 * on standard error with exit code 1. dispatchCommand installs the native log callback first and
 * answers a missing command with the usage text. runCommand then compares argv[1] against each
 * command name in turn. An unknown name falls through to the usage exit code 64, and so does
 * audio-devices or displays given extra arguments.
 */
#include "shell/dispatch.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "audio/audio_devices.h"
#include "avlink/program_av_publisher.h"
#include "avlink/program_av_receiver.h"
#include "capture/program_display.h"
#include "receiver/receive.h"
#include "relay/publish.h"
#include "shell/command_line.h"
#include "shell/native_log.h"
#include "transport/file_stream.h"
#include "wire/verify_av.h"

namespace vexlor::xs {

namespace {

int runCommand(int argc, const char* const* argv) {
    const std::string_view command = argv[1];
    if (command == "--version" || command == "-v") {
        std::string line = "orvane-xs-worker ";
        line += kWorkerVersion;
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (command == "publish") {
        return runPublish(findRequiredFlag(argc, argv, "--target-json"));
    }
    if (command == "receive") {
        return runReceive(findRequiredFlag(argc, argv, "--bootstrap-json"));
    }
    if (command == "audio-devices" && argc == 2) {
        return runAudioDevices();
    }
    if (command == "displays" && argc == 2) {
        return runDisplays();  // a companion of audio-devices for writing publish-av targets; not in the usage
    }
    if (command == "publish-av") {
        return runProgramAvPublisher(findRequiredFlag(argc, argv, "--target-json"));
    }
    if (command == "receive-av") {
        return runProgramAvReceiver(findRequiredFlag(argc, argv, "--bootstrap-json"));
    }
    if (command == "verify-av") {
        // Both flags must be present. The input reader is opened before the roundtrip writer, and
        // a missing flag throws out to dispatchCommand.
        const auto input = openFileReader(findRequiredFlag(argc, argv, "--input-file"));
        const auto roundtrip = openFileWriter(findRequiredFlag(argc, argv, "--roundtrip-file"));
        return runVerifyAv(*input, *roundtrip);
    }
    return printUsage();
}

}  // namespace

int dispatchCommand(int argc, const char* const* argv) {
    try {
        installNativeLogCallback();
        if (argc < 2) {
            return printUsage();
        }
        return runCommand(argc, argv);
    } catch (const std::exception& failure) {
        const NativeLogCounters counters = readNativeLogCounters();
        const std::string line = std::string("orvane-xs-worker error: ") + failure.what() +
                                 "; native warnings=" + std::to_string(counters.warnings) +
                                 "; native errors=" + std::to_string(counters.errors) + "\n";
        // Pending standard output is flushed before the error line goes to standard error. The
        // line carries the native warning and error counts as they stand at the time of the
        // failure.
        std::fflush(stdout);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return 1;
    }
}

}  // namespace vexlor::xs
