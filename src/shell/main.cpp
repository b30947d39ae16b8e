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

#if defined(__SANITIZE_ADDRESS__)
// SDL's D-Bus connection lives until the process ends. What it holds is reported as indirect leaks whose
// allocation stacks end inside the sanitizer runtime, since libdbus keeps no frame pointers.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libasan.so\n"; }
#endif

#if defined(__SANITIZE_THREAD__)
// Mesa's rasteriser and libsrt hand work between their own threads in code the race detector cannot see.
extern "C" const char* __tsan_default_suppressions() { return "race:_dri.so\nrace:libsrt\ndeadlock:libsrt\n"; }
#endif
