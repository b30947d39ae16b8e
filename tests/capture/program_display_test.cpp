/*
 * Checks how the program monitor is chosen and proved, and how the monitor inventory is read.
 * selectProgramMonitor matches a selection (device name, device path, left, top and capture size)
 * against the inventory's paths, their source modes and the monitor list, giving each unprovable
 * condition its own message. readDisplayInventory builds that inventory from a simulated display
 * server, or through RandR from a private Xvfb when no server is passed. The tests also check the
 * JSON displays document, identities derived from EDID blocks, and the worker's displays command.
 */
#include "capture/program_display.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <functional>

#include "platform/linux/randr_displays.h"
#include "platform/sim/sim_display_server.h"
#include "support/failure.h"
#include "support/process.h"
#include "xvfb_server.h"

namespace vexlor::xs {
namespace {

using test::failureOf;

// Each message names the class of check that failed. Several refusal cases below differ only in
// which of these messages they expect.
constexpr const char* selectionMessage = "An exact supported program display selection is required.";
constexpr const char* boundMessage = "Active monitor inventory exceeds its bound.";
constexpr const char* absentMessage = "Selected monitor identity is absent or ambiguous.";
constexpr const char* geometryMessage = "Selected monitor geometry changed before capture.";
constexpr const char* handleMessage = "Selected monitor handle or geometry could not be confirmed.";
constexpr const char* wcgMessage = "Native SDR capture requires active FP16 Advanced Color WCG composition.";

// Two monitors cloning DP-1 (one source, two targets) and HDMI-1 to their right.
DisplayInventory desk() {
    DisplayInventory inventory;
    // Path fields are source name, target path, source-mode index, output id and CRTC id. The two
    // DP-1 paths share source mode 0 and CRTC 10.
    inventory.paths = {{"DP-1", "edid:AAA-0001-00000001", 0, 1, 10},
                       {"DP-1", "edid:BBB-0002-00000002", 1, 2, 10},
                       {"HDMI-1", "edid:CCC-0003-00000003", 2, 3, 11}};
    // Mode fields are whether it is a source mode, x, y, width and height.
    inventory.modes = {{true, 0, 0, 1920, 1080}, {true, 0, 0, 1920, 1080}, {true, 1920, -200, 1280, 720}};
    // Monitors store left, top, right, bottom and handle. HDMI-1's right edge is 1920 + 1280 =
    // 3200 and its bottom is -200 + 720 = 520.
    inventory.monitors = {{"DP-1", 0, 0, 1920, 1080, 0}, {"HDMI-1", 1920, -200, 3200, 520, 1}};
    inventory.wcgComposition = true;
    return inventory;
}

// This selects the second DP-1 clone, which is told apart from the first only by its device path.
ProgramDisplaySelection secondClone() { return {"DP-1", "edid:BBB-0002-00000002", 0, 0, 1920, 1080}; }

TEST(SelectProgramMonitor, FindsTheNamedMonitorWhateverTheLetterCase) {
    const SelectedProgramMonitor clone =
        selectProgramMonitor({"dp-1", "EDID:bbb-0002-00000002", 0, 0, 1920, 1080}, desk());
    EXPECT_EQ(clone.path.targetPath, "edid:BBB-0002-00000002");
    EXPECT_EQ(clone.monitor.handle, 0u);
    const SelectedProgramMonitor right =
        selectProgramMonitor({"HDMI-1", "edid:CCC-0003-00000003", 1920, -200, 1280, 720}, desk());
    EXPECT_EQ(right.path.outputId, 3u);
    EXPECT_EQ(right.monitor.handle, 1u);
}

TEST(SelectProgramMonitor, RefusesEverySelectionItCannotProve) {
    const struct {
        const char* label;
        std::function<void(ProgramDisplaySelection&, DisplayInventory&)> change;
        const char* message;
    } cases[] = {
        {"odd width", [](auto& s, auto&) { s.captureWidth = 1921; }, selectionMessage},
        {"width above 8192", [](auto& s, auto&) { s.captureWidth = 8194; }, selectionMessage},
        {"height 0", [](auto& s, auto&) { s.captureHeight = 0; }, selectionMessage},
        {"height above 4320", [](auto& s, auto&) { s.captureHeight = 4321; }, selectionMessage},
        {"empty device name", [](auto& s, auto&) { s.windowsDeviceName.clear(); }, selectionMessage},
        {"device name of 33 units", [](auto& s, auto&) { s.windowsDeviceName.assign(33, 'D'); }, selectionMessage},
        {"device name of 32 units passes the bounds", [](auto& s, auto&) { s.windowsDeviceName.assign(32, 'D'); },
         absentMessage},
        {"path of 2049 units", [](auto& s, auto&) { s.monitorDevicePath.assign(2049, 'p'); }, selectionMessage},
        {"no active path", [](auto&, auto& d) { d.paths.clear(); }, boundMessage},
        {"129 active paths", [](auto&, auto& d) { d.paths.resize(129, d.paths[2]); }, boundMessage},
        {"513 modes", [](auto&, auto& d) { d.modes.resize(513); }, boundMessage},
        {"unknown monitor", [](auto& s, auto&) { s.monitorDevicePath = "edid:ZZZ-0000-00000000"; }, absentMessage},
        {"two paths with both names", [](auto&, auto& d) { d.paths.push_back(d.paths[1]); }, absentMessage},
        {"mode index out of range", [](auto&, auto& d) { d.paths[1].sourceModeIndex = 3; },
         "Selected monitor has no captured source mode."},
        {"moved by one pixel", [](auto& s, auto&) { s.displayLeft = 1; }, geometryMessage},
        {"other size", [](auto& s, auto&) { s.captureHeight = 1200; }, geometryMessage},
        {"mode that is not a source mode", [](auto&, auto& d) { d.modes[1].isSourceMode = false; }, geometryMessage},
        {"monitor list without it", [](auto&, auto& d) { d.monitors.erase(d.monitors.begin()); }, handleMessage},
        {"monitor elsewhere", [](auto&, auto& d) { d.monitors[0].right = 1918; }, handleMessage},
        {"two monitors of that name", [](auto&, auto& d) { d.monitors.push_back(d.monitors[0]); }, handleMessage},
        {"desktop not composed as expected", [](auto&, auto& d) { d.wcgComposition = false; }, wcgMessage},
    };
    // Each case starts from fresh copies, so every case changes exactly one thing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ProgramDisplaySelection selection = secondClone();
        DisplayInventory inventory = desk();
        c.change(selection, inventory);
        EXPECT_EQ(failureOf([&] { selectProgramMonitor(selection, inventory); }), c.message);
    }
}

// Two outputs as the platform lists them, the monitor list in the other order, and a monitor with no
// output.
Desktop twoOutputs() {
    Desktop desktop;
    // Output fields are name, identity, output id, CRTC id, x, y, width and height.
    desktop.outputs = {{"DP-1", "edid:AAA-0001-00000001", 71, 81, 0, 0, 1920, 1080},
                       {"HDMI-1", "output:HDMI-1", 72, 82, 1920, -200, 1280, 720}};
    // The monitor list gives x, y, width and height. Its first entry is HDMI-1, and the second has
    // no name.
    desktop.monitors = {{"HDMI-1", 1920, -200, 1280, 720}, {"", 0, 0, 1920, 1080}};
    desktop.standardDynamicRange = true;
    return desktop;
}

TEST(ReadDisplayInventory, GivesEachOutputItsOwnSourceModeAndNumbersTheMonitors) {
    ManualClock clock;
    const SimDisplayServer displays(clock, twoOutputs());
    const DisplayInventory inventory = readDisplayInventory(displays);
    ASSERT_EQ(inventory.paths.size(), 2u);
    EXPECT_EQ(inventory.paths[1].sourceName, "HDMI-1");
    EXPECT_EQ(inventory.paths[1].targetPath, "output:HDMI-1");
    // Each output gets its own mode, so HDMI-1, the second output, points at mode 1.
    EXPECT_EQ(inventory.paths[1].sourceModeIndex, 1u);
    EXPECT_EQ(inventory.paths[1].outputId, 72u);
    EXPECT_EQ(inventory.paths[1].crtcId, 82u);
    ASSERT_EQ(inventory.modes.size(), 2u);
    EXPECT_EQ(inventory.modes[1].x, 1920);
    EXPECT_EQ(inventory.modes[1].y, -200);
    EXPECT_EQ(inventory.modes[1].width, 1280u);
    ASSERT_EQ(inventory.monitors.size(), 2u);
    EXPECT_EQ(inventory.monitors[0].deviceName, "HDMI-1");
    // Monitor sizes become right and bottom edges: 1920 + 1280 = 3200 and -200 + 720 = 520.
    EXPECT_EQ(inventory.monitors[0].right, 3200);
    EXPECT_EQ(inventory.monitors[0].bottom, 520);
    // Handles follow the order of the monitor list, not the order of the outputs: HDMI-1 is listed
    // first and gets handle 0.
    EXPECT_EQ(inventory.monitors[1].handle, 1u);
    // The desktop's standard-dynamic-range flag is what the inventory reports as the expected
    // composition.
    EXPECT_TRUE(inventory.wcgComposition);
    // This overload reads the inventory from the server itself before selecting.
    EXPECT_EQ(selectProgramMonitor({"HDMI-1", "output:HDMI-1", 1920, -200, 1280, 720}, displays).monitor.handle, 0u);
}

TEST(ReadDisplayInventory, NamesTheStageThatFailedWithThePlatformsCode) {
    const struct {
        DesktopReadStage stage;
        const char* message;
    } cases[] = {
        {DesktopReadStage::Connection, "Cannot bound selected monitor inventory (Win32 7)."},
        {DesktopReadStage::Resources, "Cannot read selected monitor inventory (Win32 7)."},
        {DesktopReadStage::Output, "Cannot read active display source identity (Win32 7)."},
        {DesktopReadStage::Identity, "Cannot read selected monitor identity (Win32 7)."},
        {DesktopReadStage::Monitors, handleMessage},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        SimDisplayServer displays(clock, twoOutputs());
        // Every desktop read from the first one on fails at the given stage with code 7.
        displays.failDesktopReadsFrom(0, c.stage, 7);
        EXPECT_EQ(failureOf([&] { readDisplayInventory(displays); }), c.message);
    }
}

TEST(DisplaysDocument, EscapesNamesAsEventLinesDo) {
    Desktop desktop = twoOutputs();
    // The explicit length of 15 keeps the embedded control byte in the name. The expected document
    // shows quote, backslash and tab escaped, while the remaining bytes pass through unchanged.
    desktop.outputs[1].name = std::string("odd \"name\"\\\t\x01\xc3\xa9", 15);
    desktop.outputs[1].identity = "output:odd";
    ManualClock clock;
    // The document is a single JSON line ending in a newline, with one object per path in
    // inventory order.
    EXPECT_EQ(buildDisplaysDocument(readDisplayInventory(SimDisplayServer(clock, desktop))),
              "{\"displays\":[{\"windowsDeviceName\":\"DP-1\",\"monitorDevicePath\":\"edid:AAA-0001-00000001\","
              "\"displayLeft\":0,\"displayTop\":0,\"captureWidth\":1920,\"captureHeight\":1080},"
              "{\"windowsDeviceName\":\"odd \\\"name\\\"\\\\\\t\x01\xc3\xa9\",\"monitorDevicePath\":\"output:odd\","
              "\"displayLeft\":1920,\"displayTop\":-200,\"captureWidth\":1280,\"captureHeight\":720}]}\n");
}

// This builds a 128-byte block with the fixed 8-byte header, maker, product, serial and checksum
// filled in, and every other byte zero.
std::vector<std::uint8_t> edidBlock(const char* maker, std::uint16_t product, std::uint32_t serial) {
    std::vector<std::uint8_t> edid(128, 0);
    const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), edid.begin());
    // Each maker letter takes 5 bits with A = 1. For "DEL": 4<<10 | 5<<5 | 12 = 0x10AC, stored
    // high byte first.
    const unsigned code = static_cast<unsigned>(maker[0] - 'A' + 1) << 10 |
                          static_cast<unsigned>(maker[1] - 'A' + 1) << 5 | static_cast<unsigned>(maker[2] - 'A' + 1);
    edid[8] = static_cast<std::uint8_t>(code >> 8);
    edid[9] = static_cast<std::uint8_t>(code);
    // Product and serial are stored low byte first.
    edid[10] = static_cast<std::uint8_t>(product);
    edid[11] = static_cast<std::uint8_t>(product >> 8);
    for (int byte = 0; byte < 4; ++byte) {
        edid[12 + byte] = static_cast<std::uint8_t>(serial >> (8 * byte));
    }
    unsigned sum = 0;
    for (std::size_t index = 0; index < 127; ++index) {
        sum += edid[index];
    }
    // The last byte makes all 128 bytes sum to 0 mod 256. The outer % 256 turns a remainder of 0
    // into 0 rather than 256.
    edid[127] = static_cast<std::uint8_t>((256 - sum % 256) % 256);
    return edid;
}

TEST(EdidIdentity, NamesMakerProductAndSerialOfAValidBlockOnly) {
    // The identity is the maker letters, the product as 4 hex digits and the serial as 8 hex
    // digits.
    EXPECT_EQ(edidIdentity(edidBlock("DEL", 0xA0B1, 0x89ABCDEF)), "edid:DEL-A0B1-89ABCDEF");
    std::vector<std::uint8_t> damaged = edidBlock("DEL", 1, 2);
    // Flipping one bit breaks the checksum, and a 64-byte block is too short. Both give an empty
    // identity.
    damaged[20] ^= 1;
    EXPECT_EQ(edidIdentity(damaged), "");
    EXPECT_EQ(edidIdentity(std::vector<std::uint8_t>(64, 0)), "");
}

// A private Xvfb per test: one RandR output, "screen", without an EDID until the test gives it one.
class PrivateDesktop : public ::testing::Test {
protected:
    // GTEST_SKIP only leaves this helper, so each test checks server_ itself afterwards and
    // returns.
    void startDesktop(int depth) {
        server_ = test::XvfbServer::start(depth, 1280, 720);
        if (!server_) {
            GTEST_SKIP() << "Xvfb could not be started";
        }
        // The inventory overload that takes no server, and the worker process, both find the Xvfb
        // through DISPLAY.
        setenv("DISPLAY", server_->display().c_str(), 1);
    }
    void giveScreenAnEdid(const std::vector<std::uint8_t>& edid) const {
        Display* display = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(display, nullptr);
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
        ASSERT_NE(resources, nullptr);
        ASSERT_GE(resources->noutput, 1);
        // The EDID is written as an 8-bit integer property on the first output. XSync makes sure
        // the server has applied it before the test reads the inventory.
        XRRChangeOutputProperty(display, resources->outputs[0], XInternAtom(display, "EDID", False), XA_INTEGER, 8,
                                PropModeReplace, edid.data(), static_cast<int>(edid.size()));
        XSync(display, False);
        XRRFreeScreenResources(resources);
        XCloseDisplay(display);
    }
    std::unique_ptr<test::XvfbServer> server_;
};

TEST_F(PrivateDesktop, XvfbsScreenIsSelectedAndListedByTheDisplaysCommand) {
    // A depth-30 desktop is reported as the expected composition, while depth 16 below is not.
    startDesktop(30);
    if (!server_) return;
    const DisplayInventory inventory = readDisplayInventory();
    ASSERT_EQ(inventory.paths.size(), 1u);
    EXPECT_EQ(inventory.paths[0].sourceName, "screen");
    // Without an EDID, the identity falls back to "output:" followed by the output name.
    EXPECT_EQ(inventory.paths[0].targetPath, "output:screen");
    EXPECT_TRUE(inventory.wcgComposition);
    const SelectedProgramMonitor selected = selectProgramMonitor({"screen", "output:screen", 0, 0, 1280, 720});
    EXPECT_EQ(selected.path.sourceName, "screen");
    // The selection is two pixels taller than the mode, so it fails as a geometry change.
    EXPECT_EQ(failureOf([] { selectProgramMonitor({"screen", "output:screen", 0, 0, 1280, 722}); }), geometryMessage);

    // The worker's displays command prints the same document as buildDisplaysDocument, on stdout.
    const auto listed = test::runProcess({test::workerBinary(), "displays"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "{\"displays\":[{\"windowsDeviceName\":\"screen\",\"monitorDevicePath\":\"output:screen\","
              "\"displayLeft\":0,\"displayTop\":0,\"captureWidth\":1280,\"captureHeight\":720}]}\n");
}

TEST_F(PrivateDesktop, AnEdidOnTheOutputBecomesItsIdentity) {
    startDesktop(24);
    if (!server_) return;
    giveScreenAnEdid(edidBlock("VXL", 0x0102, 0x0A0B0C0D));
    const DisplayInventory inventory = readDisplayInventory();
    ASSERT_EQ(inventory.paths.size(), 1u);
    EXPECT_EQ(inventory.paths[0].targetPath, "edid:VXL-0102-0A0B0C0D");
    // Only the letter case differs from the stored identity, and selection still succeeds.
    EXPECT_NO_THROW(selectProgramMonitor({"SCREEN", "edid:vxl-0102-0a0b0c0d", 0, 0, 1280, 720}));
}

TEST_F(PrivateDesktop, ADesktopOfFewerColourBitsIsNotTheCompositionTheCaptureExpects) {
    startDesktop(16);
    if (!server_) return;
    EXPECT_FALSE(readDisplayInventory().wcgComposition);
    EXPECT_EQ(failureOf([] { selectProgramMonitor({"screen", "output:screen", 0, 0, 1280, 720}); }), wcgMessage);
}

TEST(DisplaysCommand, WithoutADisplayItFailsWithTheInventoryMessage) {
    test::ProcessOptions options;
    // No server listens on this display, so the first read fails at the connection stage with code
    // -1 and nothing is printed on stdout.
    options.extraEnvironment = {"DISPLAY=:9999"};
    const auto result = test::runProcess({test::workerBinary(), "displays"}, options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "orvane-xs-worker error: Cannot bound selected monitor inventory (Win32 -1).; native warnings=0; "
              "native errors=0\n");
}

}  // namespace
}  // namespace vexlor::xs
