#include <cstdio>
#include <exception>
#include <string_view>

#include "platform/memory.h"
#include "shell/dispatch.h"
#include "text/utf8.h"

namespace {

// Linux receives the command line as bytes; each argument must be text the parent could have sent as UTF-16.
constexpr std::size_t kMaxArgumentUtf16Units = 32'767;

bool isAcceptableArgument(std::string_view argument) {
    const auto units = vexlor::xs::utf16LengthOfUtf8(argument);
    return units.has_value() && *units <= kMaxArgumentUtf16Units;
}

}  // namespace

int main(int argc, char** argv) {
    for (int index = 0; index < argc; ++index) {
        if (!isAcceptableArgument(argv[index])) {
            std::fputs("orvane-xs-worker error: Invalid native worker command line.\n", stderr);
            return 1;
        }
    }
    // Frames allocate and free megabyte buffers many times a second; faulting them in anew each time
    // costs more than the frame's work on virtual machines.
    vexlor::xs::retainFreedMemory();
    return vexlor::xs::dispatchCommand(argc, argv);
}
