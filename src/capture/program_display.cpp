/*
 * Reads the desktop through a DisplayServer into an inventory of output paths, their source modes
 * and monitors, mapping each read failure stage to its own message. selectProgramMonitor requires
 * the requested device name and path to match exactly one output, case-insensitively in ASCII,
 * with matching geometry. It also requires exactly one monitor of that name at that geometry, and
 * then checks the inventory's WCG composition flag. buildDisplaysDocument and runDisplays list
 * every output as JSON on standard output.
 */
#include "capture/program_display.h"

#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "platform/failure.h"
#include "text/json_string.h"
#include "text/utf8.h"

namespace vexlor::xs {
namespace {

constexpr std::size_t maxActivePaths = 128;
constexpr std::size_t maxModes = 512;

// The platform's error code in the suffix the parent already knows from the other platform.
[[noreturn]] void failWithCode(const char* message, int code) {
    fail(std::string(message) + " (Win32 " + std::to_string(code) + ").");
}

// Counts UTF-16 code units, not bytes. Text that cannot be measured, or that measures zero units,
// fails.
bool withinUnits(const std::string& text, std::size_t maxUnits) {
    const auto units = utf16LengthOfUtf8(text);
    return units && *units >= 1 && *units <= maxUnits;
}

// Folds ASCII letters only; every other byte, including each byte of a multibyte UTF-8 character,
// must match exactly.
char foldCase(char character) {
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

bool sameName(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t index = 0; index < left.size(); ++index) {
        if (foldCase(left[index]) != foldCase(right[index])) {
            return false;
        }
    }
    return true;
}

}  // namespace

DisplayInventory readDisplayInventory(const DisplayServer& displays) {
    Desktop desktop;
    try {
        desktop = displays.readDesktop();
    } catch (const DesktopReadFailure& failure) {
        // Every listed stage ends in a call that does not return; a stage outside the list is
        // rethrown unchanged.
        switch (failure.stage()) {
            case DesktopReadStage::Connection: failWithCode("Cannot bound selected monitor inventory", failure.code());
            case DesktopReadStage::Resources: failWithCode("Cannot read selected monitor inventory", failure.code());
            case DesktopReadStage::Output: failWithCode("Cannot read active display source identity", failure.code());
            case DesktopReadStage::Identity: failWithCode("Cannot read selected monitor identity", failure.code());
            case DesktopReadStage::Monitors: fail("Selected monitor handle or geometry could not be confirmed.");
        }
        throw;
    }
    DisplayInventory inventory;
    for (const DesktopOutput& output : desktop.outputs) {
        // Each active output has exactly one source mode: its CRTC's rectangle.
        inventory.paths.push_back({output.name, output.identity, static_cast<std::uint32_t>(inventory.modes.size()),
                                   output.outputId, output.crtcId});
        inventory.modes.push_back({true, output.x, output.y, output.width, output.height});
    }
    for (std::size_t index = 0; index < desktop.monitors.size(); ++index) {
        const DesktopMonitor& monitor = desktop.monitors[index];
        // The right and bottom edges are summed in 64 bits and narrowed to 32. `index` records the
        // monitor's position in desktop.monitors.
        inventory.monitors.push_back({monitor.outputName, monitor.x, monitor.y,
                                      static_cast<std::int32_t>(monitor.x + static_cast<std::int64_t>(monitor.width)),
                                      static_cast<std::int32_t>(monitor.y + static_cast<std::int64_t>(monitor.height)),
                                      index});
    }
    inventory.wcgComposition = desktop.standardDynamicRange;
    return inventory;
}

SelectedProgramMonitor selectProgramMonitor(const ProgramDisplaySelection& selection,
                                            const DisplayInventory& inventory) {
    // The name needs 1..32 UTF-16 units and the path 1..2048. The width must be even, from 2 to
    // 8192, and the height from 1 to 4320.
    if (!withinUnits(selection.windowsDeviceName, 32) || !withinUnits(selection.monitorDevicePath, 2048) ||
        selection.captureWidth % 2 != 0 || selection.captureWidth < 2 || selection.captureWidth > 8192 ||
        selection.captureHeight < 1 || selection.captureHeight > 4320) {
        fail("An exact supported program display selection is required.");
    }
    if (inventory.paths.empty() || inventory.paths.size() > maxActivePaths || inventory.modes.size() > maxModes) {
        fail("Active monitor inventory exceeds its bound.");
    }
    const DisplayPathRecord* matched = nullptr;
    std::size_t matches = 0;
    // Scanning continues after a match so that a duplicate is counted. A matching path whose mode
    // disagrees fails at once, before the duplicate count.
    for (const DisplayPathRecord& path : inventory.paths) {
        if (!sameName(path.sourceName, selection.windowsDeviceName) ||
            !sameName(path.targetPath, selection.monitorDevicePath)) {
            continue;
        }
        if (path.sourceModeIndex >= inventory.modes.size()) {
            fail("Selected monitor has no captured source mode.");
        }
        const DisplayModeRecord& mode = inventory.modes[path.sourceModeIndex];
        if (!mode.isSourceMode || mode.width != selection.captureWidth || mode.height != selection.captureHeight ||
            mode.x != selection.displayLeft || mode.y != selection.displayTop) {
            fail("Selected monitor geometry changed before capture.");
        }
        matched = &path;
        ++matches;
    }
    // Both zero matches and more than one match are refused.
    if (matches != 1) {
        fail("Selected monitor identity is absent or ambiguous.");
    }

    const DisplayMonitorRecord* monitor = nullptr;
    std::size_t monitorMatches = 0;
    // Only the device name is matched here. Geometry is then required, and a mismatch ends the
    // search with no match.
    for (const DisplayMonitorRecord& candidate : inventory.monitors) {
        if (!sameName(candidate.deviceName, selection.windowsDeviceName)) {
            continue;
        }
        const std::int64_t width = std::int64_t{candidate.right} - candidate.left;
        const std::int64_t height = std::int64_t{candidate.bottom} - candidate.top;
        if (candidate.left != selection.displayLeft || candidate.top != selection.displayTop ||
            width != selection.captureWidth || height != selection.captureHeight) {
            monitorMatches = 0;  // the named monitor is elsewhere: the enumeration stops here
            break;
        }
        monitor = &candidate;
        ++monitorMatches;
    }
    if (monitorMatches != 1) {
        fail("Selected monitor handle or geometry could not be confirmed.");
    }
    // WCG composition is checked only after both identities and geometries are confirmed.
    verifyWcgComposition(inventory);
    return {*monitor, *matched};
}

SelectedProgramMonitor selectProgramMonitor(const ProgramDisplaySelection& selection, const DisplayServer& displays) {
    return selectProgramMonitor(selection, readDisplayInventory(displays));
}

void verifyWcgComposition(const DisplayInventory& inventory) {
    if (!inventory.wcgComposition) {
        fail("Native SDR capture requires active FP16 Advanced Color WCG composition.");
    }
}

// Entries are separated by commas, and an empty inventory gives {"displays":[]}. The names are
// escaped before they are embedded.
std::string buildDisplaysDocument(const DisplayInventory& inventory) {
    std::string document = "{\"displays\":[";
    for (std::size_t index = 0; index < inventory.paths.size(); ++index) {
        const DisplayPathRecord& path = inventory.paths[index];
        const DisplayModeRecord& mode = inventory.modes[path.sourceModeIndex];
        if (index > 0) {
            document += ',';
        }
        document += "{\"windowsDeviceName\":\"" + escapeJsonString(path.sourceName) + "\",\"monitorDevicePath\":\"" +
                    escapeJsonString(path.targetPath) + "\",\"displayLeft\":" + std::to_string(mode.x) +
                    ",\"displayTop\":" + std::to_string(mode.y) + ",\"captureWidth\":" + std::to_string(mode.width) +
                    ",\"captureHeight\":" + std::to_string(mode.height) + "}";
    }
    document += "]}\n";
    return document;
}

int runDisplays() {
    const std::string document = buildDisplaysDocument(readDisplayInventory());
    // A short write and a failed flush are both refused, so a partial list never counts as
    // success.
    if (std::fwrite(document.data(), 1, document.size(), stdout) != document.size() || std::fflush(stdout) != 0) {
        fail("Display list could not be written.");
    }
    return 0;
}

}  // namespace vexlor::xs
