/*
 * Each trap swaps in a handler that records the X error code, holding one shared mutex so that
 * only one trap at a time owns the recorded code.
 */
#include "platform/linux/x_error_trap.h"

namespace vexlor::xs {
namespace {

std::mutex trapMutex;
int trappedErrorCode = 0;

int recordError(Display*, XErrorEvent* event) {
    trappedErrorCode = event->error_code;
    return 0;
}

}  // namespace

XErrorTrap::XErrorTrap() : lock_(trapMutex) {
    // Cleared under the lock, so an error that an earlier trap recorded does not show up as this
    // trap's error.
    trappedErrorCode = 0;
    previous_ = XSetErrorHandler(&recordError);
}

XErrorTrap::~XErrorTrap() { XSetErrorHandler(previous_); }

bool XErrorTrap::failed() const { return trappedErrorCode != 0; }

int XErrorTrap::code() const { return trappedErrorCode != 0 ? trappedErrorCode : -1; }

}  // namespace vexlor::xs
