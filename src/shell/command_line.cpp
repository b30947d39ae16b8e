/*
 * Shared command-line helpers: the usage text, lookup of a flag's value, and conversion of UTF-8
 * text to a path.
 */
#include "shell/command_line.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vexlor::xs {

int printUsage() {
    std::fputs(
        "Usage:\n"
        "  orvane-xs-worker.exe --version\n"
        "  orvane-xs-worker.exe publish --target-json <path>\n"
        "  orvane-xs-worker.exe publish-av --target-json <path>\n"
        "  orvane-xs-worker.exe receive --bootstrap-json <path>\n"
        "  orvane-xs-worker.exe receive-av --bootstrap-json <path>\n",
        stderr);
    std::fflush(stderr);
    return 64;
}

std::filesystem::path findRequiredFlag(int argc, const char* const* argv, std::string_view flagName) {
    // argv[0] is the program and argv[1] the command, so a flag plus its value needs at least four
    // arguments. With argc 4, only position 2 is tried and argv[3] is returned. The flag name
    // itself is never returned as a value.
    if (argc > 3) {
        for (int position = 2; position <= argc - 2; ++position) {
            if (std::string_view(argv[position]) == flagName) {
                return pathFromUtf8(argv[position + 1]);
            }
        }
    }
    throw std::runtime_error("Missing required flag: " + std::string(flagName));
}

std::filesystem::path pathFromUtf8(std::string_view utf8Text) { return std::filesystem::path(std::string(utf8Text)); }

}  // namespace vexlor::xs
