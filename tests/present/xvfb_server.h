#pragma once

#include <sys/types.h>
#include <memory>
#include <string>
#include <vector>

namespace vexlor::xs::test {

// A private headless X server for window tests, so no other test's windows overlap ours. Stopped by
// its pid when the owner goes.
class XvfbServer {
public:
    // Null when Xvfb cannot be started or does not report its display within a few seconds.
    // `extraArguments` go to Xvfb after ours (for example "-extension", "GLX" for a display without OpenGL).
    static std::unique_ptr<XvfbServer> start(int depth, int width = 1280, int height = 720,
                                             const std::vector<std::string>& extraArguments = {});

    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display() const { return display_; }
    int depth() const { return depth_; }
    pid_t pid() const { return pid_; }

private:
    XvfbServer(pid_t pid, std::string display, int depth) : pid_(pid), display_(std::move(display)), depth_(depth) {}

    pid_t pid_;
    std::string display_;
    int depth_;
};

}  // namespace vexlor::xs::test
