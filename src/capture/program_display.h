#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/display_server.h"

namespace vexlor::xs {

// The monitor the parent names, as the publish-av target carries it.
struct ProgramDisplaySelection {
    std::string windowsDeviceName;  // the output's name ("DP-1"; "screen" on Xvfb)
    std::string monitorDevicePath;  // the monitor's identity ("edid:..." or "output:...")
    std::int32_t displayLeft = 0;
    std::int32_t displayTop = 0;
    std::uint32_t captureWidth = 0;
    std::uint32_t captureHeight = 0;
};

// The platform's tables the selection compares: active display paths, their source modes, and the
// independent list of monitors.
struct DisplayPathRecord {
    std::string sourceName;
    std::string targetPath;
    std::uint32_t sourceModeIndex = 0;
    std::uint64_t outputId = 0;
    std::uint64_t crtcId = 0;
};

struct DisplayModeRecord {
    bool isSourceMode = true;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct DisplayMonitorRecord {
    std::string deviceName;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::size_t handle = 0;  // its place in the monitor list
};

struct DisplayInventory {
    std::vector<DisplayPathRecord> paths;
    std::vector<DisplayModeRecord> modes;
    std::vector<DisplayMonitorRecord> monitors;
    bool wcgComposition = false;  // the desktop composes as the capture's conversion expects
};

struct SelectedProgramMonitor {
    DisplayMonitorRecord monitor;
    DisplayPathRecord path;
};

// The desktop of the display server; failures carry the fixed messages and the platform's error code.
DisplayInventory readDisplayInventory(const DisplayServer& displays = sessionDisplayServer());

// Proves that the selection names exactly one active monitor at exactly its place and size.
SelectedProgramMonitor selectProgramMonitor(const ProgramDisplaySelection& selection,
                                            const DisplayInventory& inventory);
// The same, on the desktop as the display server shows it now.
SelectedProgramMonitor selectProgramMonitor(const ProgramDisplaySelection& selection,
                                            const DisplayServer& displays = sessionDisplayServer());

// Throws unless the desktop composes as the capture's conversion expects.
void verifyWcgComposition(const DisplayInventory& inventory);

// The displays document: every active monitor with the fields a publish-av target names, one JSON line.
std::string buildDisplaysDocument(const DisplayInventory& inventory);

// The displays command: the document of this desktop on standard output.
int runDisplays();

}  // namespace vexlor::xs
