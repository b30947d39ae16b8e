#pragma once

#include <X11/Xlib.h>

#include <mutex>

namespace vexlor::xs {

// While one lives, X errors are recorded instead of reaching Xlib's default handler, which would end
// the process. The handler is process-wide, so traps on different threads take turns.
class XErrorTrap {
public:
    XErrorTrap();
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    bool failed() const;
    // The last recorded error code, or -1 when the server reported none.
    int code() const;

private:
    std::lock_guard<std::mutex> lock_;
    XErrorHandler previous_ = nullptr;
};

}  // namespace vexlor::xs
