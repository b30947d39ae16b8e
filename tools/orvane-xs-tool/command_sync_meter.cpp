// sync-meter: the measuring end of a flash-and-beep timing check. It watches a patch in the middle of a
// window (found by its title) or of a screen rectangle through X damage and shared memory, and a sink's
// monitor through a low-latency record stream of its own. A flash edge is dated when the damage that lit the patch
// woke the watcher; a beep onset by its sample position in the recording, mapped through the record
// stream's timing (never by when the audio arrived). Both are on CLOCK_MONOTONIC. Flashes and beeps are
// paired, each with its nearest partner within half a period, and every pair is printed as one JSON line,
// every unpaired event as a missing one; a summary line ends the run. Given the source's JSON lines (same
// machine), it also reports the glass-to-glass latency of video and of audio.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "beep_onset_detector.h"
#include "flash_beep_pairing.h"
#include "flash_edge_detector.h"
#include "monitor_recording.h"
#include "offset_plot.h"
#include "offset_statistics.h"
#include "platform/clock.h"
#include "platform/linux/x11_screen_grabber.h"
#include "platform/linux/x_owners.h"
#include "platform/realtime_priority.h"
#include "platform/wake_event.h"
#include "tool_command.h"

namespace vexlor::xs::tool {
namespace {

// Finds the watched area, then runs two watcher threads, one on screen damage and one on a monitor
// recording. Both append event times, and how far they have looked, to a shared Findings under its
// mutex. Once both are ready, the main thread moves new events into FlashBeepPairing every 100 ms.
// It settles the pairing only up to the earlier of the two known-until times, so no pair is
// decided before both sides have been searched. A WakeEvent stops both threads; after they are
// joined, the remaining events are collected, the pairing is finished, and offsets and, with a
// source log, latencies are summarised.
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kWindowSearchNs = 10 * kNsPerSecond;
constexpr std::int64_t kAudioStartLimitNs = 10 * kNsPerSecond;
// Silence required before a beep onset. The audio thread gets the smaller of this and a quarter
// period; with the default 1000 ms period, min(50, 250) = 50 ms.
constexpr std::int64_t kQuietMs = 50;
// The departures within this reach of a beep's position date it.
constexpr std::uint64_t kDatingReachMs = 200;
// A patch this dark is unlit, this light lit; between the two it keeps its state.
constexpr double kUnlitLuminance = 0.35;
// Luminance 0.5 after a lit reading still counts as lit, so noise around the middle produces no
// edges.
constexpr double kLitLuminance = 0.65;

// Atomic flag set by the signal handler and read by the window search and the main loops.
std::atomic<bool> stopRequested{false};
void requestStop(int) { stopRequested = true; }

std::optional<std::string> windowTitle(Display* display, Window window) {
    // Prefers the UTF-8 _NET_WM_NAME property, reading at most 1024 32-bit units, and falls back
    // to WM_NAME through XFetchName; it returns empty when the window has neither.
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr) {
        const XDataPtr owned(data);
        if (type == utf8 && format == 8) {
            return std::string(reinterpret_cast<const char*>(data), items);
        }
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
        std::string title(name);
        XFree(name);
        return title;
    }
    return std::nullopt;
}

// The first viewable window, depth first from the root, whose title is `title`.
std::optional<Window> findWindow(Display* display, Window parent, const std::string& title) {
    Window root = 0;
    Window parentOfParent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, parent, &root, &parentOfParent, &children, &count) == 0) {
        return std::nullopt;
    }
    // The children are copied so the list allocated by X can be freed before recursing.
    const std::vector<Window> windows(children, children + count);
    if (children != nullptr) {
        XFree(children);
    }
    // Topmost first: the stacking order lists the bottom one first.
    for (auto window = windows.rbegin(); window != windows.rend(); ++window) {
        XWindowAttributes attributes{};
        // Unmapped windows and windows that are not viewable are skipped together with their
        // subtrees.
        if (XGetWindowAttributes(display, *window, &attributes) == 0 || attributes.map_state != IsViewable) {
            continue;
        }
        if (windowTitle(display, *window) == title) {
            return *window;
        }
        // Depth first: a window's own descendants are searched before its lower siblings.
        if (const std::optional<Window> found = findWindow(display, *window, title)) {
            return found;
        }
    }
    return std::nullopt;
}

// Where the watched window is on the screen, waiting for it to appear.
ScreenRectangle windowRectangle(const std::string& title) {
    const XDisplayPtr display(XOpenDisplay(nullptr));
    if (!display) {
        throw std::runtime_error("cannot open the X display named by DISPLAY");
    }
    const Window root = DefaultRootWindow(display.get());
    // Polls every 100 ms for up to 10 s, so the window may open after the meter has started.
    const std::int64_t deadlineNs = steadyNowNs() + kWindowSearchNs;
    for (;;) {
        if (const std::optional<Window> window = findWindow(display.get(), root, title)) {
            XWindowAttributes attributes{};
            int x = 0;
            int y = 0;
            Window child = 0;
            if (XGetWindowAttributes(display.get(), *window, &attributes) != 0 &&
                XTranslateCoordinates(display.get(), *window, root, 0, 0, &x, &y, &child) != 0) {
                // XTranslateCoordinates gives the window's origin in root coordinates, so a window
                // nested inside a frame still reports its on-screen position.
                return {x, y, static_cast<std::uint32_t>(attributes.width),
                        static_cast<std::uint32_t>(attributes.height)};
            }
        }
        if (stopRequested || steadyNowNs() >= deadlineNs) {
            throw std::runtime_error("no window titled \"" + title + "\" on the display");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

ScreenRectangle parseRectangle(const std::string& text) {
    ScreenRectangle rectangle;
    char extra = 0;
    // The trailing %c must match nothing: "640x480+0+0" converts 4 fields, while "640x480+0+0x"
    // converts 5 and is refused.
    if (std::sscanf(text.c_str(), "%ux%u+%d+%d%c", &rectangle.width, &rectangle.height, &rectangle.x, &rectangle.y,
                    &extra) != 4 ||
        rectangle.width < 8 || rectangle.height < 8 || rectangle.x < 0 || rectangle.y < 0) {
        throw UsageError("option --rect needs WxH+X+Y (at least 8x8)");
    }
    return rectangle;
}

// The patch whose brightness is watched: a square in the middle, away from the flash number.
ScreenRectangle centrePatch(const ScreenRectangle& area) {
    // The side is a quarter of the shorter edge, held to 8..128: 1920x1080 gives 128, 640x480
    // gives 120, and the 8x8 minimum gives 8.
    const std::uint32_t side = std::clamp<std::uint32_t>(std::min(area.width, area.height) / 4, 8, 128);
    return {area.x + static_cast<std::int32_t>((area.width - side) / 2),
            area.y + static_cast<std::int32_t>((area.height - side) / 2), side, side};
}

// What the watcher threads found, handed to the main thread under one lock.
struct Findings {
    // Guards every other field; the watchers append and advance, and the main thread reads and
    // clears the event lists.
    std::mutex mutex;
    std::vector<std::int64_t> flashesNs;
    std::vector<std::int64_t> beepsNs;
    std::int64_t videoKnownUntilNs = 0;  // every flash before this has been found
    std::int64_t audioKnownUntilNs = 0;  // every beep before this has been found
    std::optional<std::string> failure;
    // Each flag is set once its watcher has taken a first reading; the main thread waits for both
    // before printing the ready line.
    bool videoReady = false;
    bool audioReady = false;

    // The first failure from any thread is kept, and later ones are dropped.
    void fail(const std::string& message) {
        std::lock_guard guard(mutex);
        if (!failure) failure = message;
    }
};

void watchVideo(const ScreenRectangle& patch, const WakeEvent& stop, Findings& findings) {
    try {
        // Raised priority shortens the time between the damage and this thread waking, which is
        // what dates the flash.
        raiseCurrentThreadToAudioPriority();
        X11ScreenGrabber grabber(patch, "cannot watch the screen through shared memory and damage", systemClock());
        FlashEdgeDetector edges(kUnlitLuminance, kLitLuminance);
        const auto luminance = [&] {
            return meanLuminance(grabber.pixels(), grabber.strideBytes(), patch.width, patch.height, grabber.layout());
        };
        // A first grab sets the detector's starting state, so a patch already lit at start is not
        // counted as a flash.
        if (!grabber.grab()) {
            throw std::runtime_error("cannot read the watched rectangle");
        }
        edges.observe(luminance());
        {
            std::lock_guard guard(findings.mutex);
            findings.videoReady = true;
            findings.videoKnownUntilNs = steadyNowNs();
        }
        for (;;) {
            // Wakes at least every 50 ms, so videoKnownUntilNs keeps advancing on a still screen
            // and does not hold the pairing back.
            const ScreenWake wake = grabber.waitForDamage(stop, 50'000'000);
            // The drawing that woke us was done just before: the flash's time.
            const std::int64_t wokeNs = steadyNowNs();
            if (wake == ScreenWake::Stop) {
                return;
            }
            if (wake == ScreenWake::Failed) {
                throw std::runtime_error("the wait for screen damage failed");
            }
            // A timeout only advances the known-until time; a flash is recorded only when damage
            // is followed by a successful grab that crosses a threshold.
            const bool edge = wake == ScreenWake::Damage && grabber.grab() && edges.observe(luminance());
            std::lock_guard guard(findings.mutex);
            if (edge) {
                findings.flashesNs.push_back(wokeNs);
            }
            findings.videoKnownUntilNs = wokeNs;
        }
    } catch (const std::exception& error) {
        // The failure is stored for the main thread, which ends the run at its next check.
        findings.fail(error.what());
    }
}

// When recording position `frame` left the sink: the median of what the departures dated near it say, so
// that one late-stamped answer moves nothing. Empty when none lies near.
std::optional<std::int64_t> timeOfFrame(const std::deque<MonitorRecording::Departure>& departures, std::uint64_t frame,
                                        std::uint32_t rate) {
    std::vector<std::int64_t> impliedNs;
    for (const MonitorRecording::Departure& departure : departures) {
        // Example at 48 kHz: the reach is 9600 frames, and a departure at frame 100 000 stamped T
        // dates frame 104 800 as T + 4800 · 1e9 / 48 000 = T + 100 ms.
        const auto framesAfter = static_cast<std::int64_t>(frame) - static_cast<std::int64_t>(departure.frame);
        if (std::llabs(framesAfter) <= static_cast<std::int64_t>(rate) * kDatingReachMs / 1000) {
            impliedNs.push_back(departure.steadyNs + framesAfter * kNsPerSecond / rate);
        }
    }
    if (impliedNs.empty()) {
        return std::nullopt;
    }
    // nth_element places the median without a full sort; for an even count it takes the upper
    // middle.
    std::nth_element(impliedNs.begin(), impliedNs.begin() + static_cast<std::ptrdiff_t>(impliedNs.size() / 2),
                     impliedNs.end());
    return impliedNs[impliedNs.size() / 2];
}

void listenAudio(const std::string& sinkName, float threshold, std::int64_t quietMs, const WakeEvent& stop,
                 Findings& findings) {
    try {
        raiseCurrentThreadToAudioPriority();
        // A recording that lost frames no longer matches the server's positions: it is replaced by a fresh
        // one, and beeps in between are missed, not misdated.
        for (bool first = true;; first = false) {
            MonitorRecording recording(sinkName);
            const std::uint32_t rate = recording.sampleRate();
            // The quiet time converted to frames; for example, 50 ms at 48 kHz is 2400 frames.
            BeepOnsetDetector onsets(threshold, static_cast<std::uint32_t>(rate * quietMs / 1000));
            if (first) {
                std::lock_guard guard(findings.mutex);
                findings.audioReady = true;
            } else {
                std::fprintf(stderr, "sync-meter: the recording of %s lost audio; recording afresh\n",
                             sinkName.c_str());
            }
            std::deque<MonitorRecording::Departure> departures;
            std::deque<std::uint64_t> undatedOnsets;
            std::vector<float> samples;
            // A beep is dated once departures reach this far past it on both sides.
            const std::uint64_t reachFrames = rate * kDatingReachMs / 1000;
            while (recording.intact()) {
                // Polls every 10 ms and returns at once when stop is signalled.
                if (stop.waitNs(10'000'000)) {
                    return;
                }
                const std::uint64_t firstFrame = recording.takeFrames(samples);
                // The frame count passed is half the sample count, two samples per frame, and
                // onsets come back as frame positions starting from firstFrame.
                const std::vector<std::uint64_t> found =
                    onsets.feed(samples.data(), static_cast<std::uint32_t>(samples.size() / 2), firstFrame);
                undatedOnsets.insert(undatedOnsets.end(), found.begin(), found.end());
                for (const MonitorRecording::Departure& departure : recording.takeDepartures()) {
                    departures.push_back(departure);
                }
                if (departures.empty()) {
                    continue;
                }
                // Drops old departures while the second one is more than two reaches behind the
                // newest, always keeping at least two.
                while (departures.size() > 2 && departures[1].frame + 2 * reachFrames < departures.back().frame) {
                    departures.pop_front();
                }
                // An onset is dated only once departures extend a full reach past it, so its
                // median can draw on both sides. At 48 kHz, with the newest departure at frame 500
                // 000, onsets up to frame 490 400 are dated.
                const std::uint64_t datedUntilFrame =
                    departures.back().frame > reachFrames ? departures.back().frame - reachFrames : 0;
                std::vector<std::int64_t> datedNs;
                // Onsets with no departure within reach are dropped undated rather than guessed.
                while (!undatedOnsets.empty() && undatedOnsets.front() <= datedUntilFrame) {
                    if (const std::optional<std::int64_t> timeNs =
                            timeOfFrame(departures, undatedOnsets.front(), rate)) {
                        datedNs.push_back(*timeNs);
                    }
                    undatedOnsets.pop_front();
                }
                const std::optional<std::int64_t> knownUntilNs =
                    timeOfFrame(departures, std::min(datedUntilFrame, firstFrame + samples.size() / 2), rate);
                std::lock_guard guard(findings.mutex);
                findings.beepsNs.insert(findings.beepsNs.end(), datedNs.begin(), datedNs.end());
                if (knownUntilNs && undatedOnsets.empty()) {
                    findings.audioKnownUntilNs = std::max(findings.audioKnownUntilNs, *knownUntilNs);
                }
            }
        }
    } catch (const std::exception& error) {
        findings.fail(error.what());
    }
}

// The source's own flash and beep times, from its JSON lines.
struct SourceLog {
    std::vector<std::int64_t> flashesNs;
    std::vector<std::int64_t> beepsNs;
};

std::optional<std::int64_t> integerField(const std::string& line, const char* key) {
    const std::string quoted = std::string("\"") + key + "\":";
    const std::size_t at = line.find(quoted);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // Parses the digits after "key": with strtoll; a key with no number after it yields 0.
    return std::strtoll(line.c_str() + at + quoted.size(), nullptr, 10);
}

SourceLog readSourceLog(const std::string& path) {
    std::ifstream input(path);
    if (!input) {
        throw std::runtime_error("cannot read " + path);
    }
    SourceLog log;
    std::string line;
    // A line may carry a flash, a beep or both, and a line with neither adds nothing.
    while (std::getline(input, line)) {
        const std::optional<std::int64_t> flashNs = integerField(line, "flashNs");
        const std::optional<std::int64_t> beepNs = integerField(line, "beepNs");
        if (flashNs) {
            log.flashesNs.push_back(*flashNs);
        }
        if (beepNs) {
            log.beepsNs.push_back(*beepNs);
        }
    }
    std::sort(log.flashesNs.begin(), log.flashesNs.end());
    std::sort(log.beepsNs.begin(), log.beepsNs.end());
    return log;
}

// How long after the nearest source event (within half a period) `seenNs` was seen.
std::optional<double> latencyMs(const std::vector<std::int64_t>& sourceNs, std::int64_t seenNs, std::int64_t periodNs) {
    std::optional<std::int64_t> best;
    for (const std::int64_t candidate : sourceNs) {
        // Only a source event strictly within half a period counts. With a 1000 ms period, a flash
        // seen 120 ms after a source flash gives 120.0, and one 600 ms away gives nothing.
        if (std::llabs(seenNs - candidate) < periodNs / 2 &&
            (!best || std::llabs(seenNs - candidate) < std::llabs(seenNs - *best))) {
            best = candidate;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return static_cast<double>(seenNs - *best) / 1e6;
}

int runSyncMeter(const std::vector<std::string>& arguments) {
    const ToolOptions options(arguments, {"--sink", "--window", "--rect", "--period-ms", "--seconds", "--threshold",
                                          "--source-log", "--plot"});
    const std::string sinkName = options.required("--sink");
    const std::optional<std::string> title = options.optional("--window");
    const std::optional<std::string> rectangleText = options.optional("--rect");
    // Equal presence means both or neither option was given, and both cases are refused.
    if (title.has_value() == rectangleText.has_value()) {
        throw UsageError("give exactly one of --window and --rect");
    }
    const std::int64_t periodMs = options.integer("--period-ms", 1000, 200, 10'000);
    const std::int64_t periodNs = periodMs * 1'000'000;
    const std::int64_t seconds = options.integer("--seconds", 0, 0, 30 * 86'400);
    const auto threshold = static_cast<float>(options.number("--threshold", 0.1, 0.001, 1));
    const std::optional<std::string> sourceLogPath = options.optional("--source-log");
    const std::optional<std::string> plotPath = options.optional("--plot");

    // With no SA_RESTART, a signal interrupts blocking waits, and the handler only sets the flag.
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // Resolved once, before the watchers start, so the watch stays on the position found here.
    const ScreenRectangle area = title ? windowRectangle(*title) : parseRectangle(*rectangleText);
    const ScreenRectangle patch = centrePatch(area);

    Findings findings;
    const WakeEvent stop("cannot make an event");
    std::thread video([&] { watchVideo(patch, stop, findings); });
    std::thread audio(
        [&] { listenAudio(sinkName, threshold, std::min<std::int64_t>(kQuietMs, periodMs / 4), stop, findings); });
    // Signalling before joining wakes both threads from their waits, so neither join blocks
    // indefinitely.
    const auto joinWatchers = [&] {
        stop.signal();
        video.join();
        audio.join();
    };
    const std::int64_t startNs = steadyNowNs();
    // Polls every 10 ms until both watchers are ready or one has failed, giving up after 10 s or
    // when a signal arrives.
    for (;;) {
        {
            std::lock_guard guard(findings.mutex);
            if (findings.failure || (findings.videoReady && findings.audioReady)) break;
        }
        if (stopRequested || steadyNowNs() - startNs > kAudioStartLimitNs) {
            findings.fail("the watch did not start within 10 s");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The threads are joined before throwing, because a std::thread destroyed while still joinable
    // ends the program.
    if (findings.failure) {
        joinWatchers();
        throw std::runtime_error(*findings.failure);
    }
    // The ready line is flushed so a process reading stdout through a pipe sees it at once.
    std::printf("{\"ready\":true,\"x\":%d,\"y\":%d,\"width\":%u,\"height\":%u,\"sink\":\"%s\"}\n", patch.x, patch.y,
                patch.width, patch.height, sinkName.c_str());
    std::fflush(stdout);

    FlashBeepPairing pairing(periodNs);
    std::uint64_t flashes = 0;
    std::uint64_t beeps = 0;
    std::uint64_t missingFlashes = 0;
    std::uint64_t missingBeeps = 0;
    struct Pair {
        std::int64_t flashNs;
        std::int64_t beepNs;
    };
    std::vector<Pair> pairs;
    // Records each pair, counts missing flashes and beeps, prints one JSON line per outcome and
    // flushes.
    const auto print = [&](const std::vector<PairingOutcome>& outcomes) {
        for (const PairingOutcome& outcome : outcomes) {
            switch (outcome.kind) {
                case PairingOutcome::Kind::Pair:
                    pairs.push_back({outcome.flashNs, outcome.beepNs});
                    std::printf("{\"pair\":%zu,\"flashNs\":%lld,\"beepNs\":%lld,\"offsetMs\":%.3f}\n", pairs.size(),
                                static_cast<long long>(outcome.flashNs), static_cast<long long>(outcome.beepNs),
                                static_cast<double>(outcome.beepNs - outcome.flashNs) / 1e6);
                    break;
                case PairingOutcome::Kind::FlashWithoutBeep:
                    ++missingBeeps;
                    std::printf("{\"missing\":\"beep\",\"flashNs\":%lld}\n", static_cast<long long>(outcome.flashNs));
                    break;
                case PairingOutcome::Kind::BeepWithoutFlash:
                    ++missingFlashes;
                    std::printf("{\"missing\":\"flash\",\"beepNs\":%lld}\n", static_cast<long long>(outcome.beepNs));
                    break;
            }
        }
        std::fflush(stdout);
    };
    // Hands every new event to the pairing, clears it from Findings, and returns the time before
    // which both sides are known to be complete.
    const auto collect = [&] {
        std::lock_guard guard(findings.mutex);
        for (const std::int64_t flashNs : findings.flashesNs) pairing.addFlash(flashNs);
        for (const std::int64_t beepNs : findings.beepsNs) pairing.addBeep(beepNs);
        flashes += findings.flashesNs.size();
        beeps += findings.beepsNs.size();
        findings.flashesNs.clear();
        findings.beepsNs.clear();
        return std::min(findings.videoKnownUntilNs, findings.audioKnownUntilNs);
    };

    // On a terminal, the progress line is redrawn in place with \r every second; otherwise a new
    // line is printed every 5 s.
    const bool terminal = isatty(STDERR_FILENO) != 0;
    std::int64_t nextProgressNs = steadyNowNs() + kNsPerSecond;
    const std::int64_t endNs =
        seconds > 0 ? steadyNowNs() + seconds * kNsPerSecond : std::numeric_limits<std::int64_t>::max();
    while (!stopRequested && steadyNowNs() < endNs) {
        // Wakes at least every 100 ms, and exactly at the end time when --seconds is set.
        sleepUntilSteadyNs(std::min(endNs, steadyNowNs() + 100'000'000));
        if (findings.failure) break;
        print(pairing.settle(collect()));
        if (steadyNowNs() >= nextProgressNs) {
            // The next progress time steps by a fixed amount, so a slow pass does not shift the
            // schedule.
            nextProgressNs += terminal ? kNsPerSecond : 5 * kNsPerSecond;
            char last[64] = "";
            if (!pairs.empty()) {
                std::snprintf(last, sizeof last, ", last offset %.3f ms",
                              static_cast<double>(pairs.back().beepNs - pairs.back().flashNs) / 1e6);
            }
            std::fprintf(stderr, "%ssync-meter: %lld s, flashes %llu, beeps %llu, pairs %zu%s%s", terminal ? "\r" : "",
                         static_cast<long long>((steadyNowNs() - startNs) / kNsPerSecond),
                         static_cast<unsigned long long>(flashes), static_cast<unsigned long long>(beeps), pairs.size(),
                         last, terminal ? "   " : "\n");
        }
    }
    if (terminal) {
        std::fprintf(stderr, "\n");
    }
    // After the joins no thread adds events, so this last collect gets everything and finish()
    // decides every leftover event.
    joinWatchers();
    collect();
    print(pairing.finish());
    if (findings.failure) {
        throw std::runtime_error(*findings.failure);
    }

    std::vector<double> offsetsMs;
    std::vector<OffsetPoint> points;
    for (const Pair& pair : pairs) {
        offsetsMs.push_back(static_cast<double>(pair.beepNs - pair.flashNs) / 1e6);
        // The plot's x value is seconds since the first paired flash.
        points.push_back({static_cast<double>(pair.flashNs - pairs.front().flashNs) / 1e9, offsetsMs.back()});
    }
    const OffsetStatistics offset = summarizeOffsets(offsetsMs);
    std::string latency;
    if (sourceLogPath) {
        const SourceLog log = readSourceLog(*sourceLogPath);
        std::vector<double> videoMs;
        std::vector<double> audioMs;
        for (const Pair& pair : pairs) {
            // Each paired flash is matched with the nearest source flash and each paired beep with
            // the nearest source beep; a match needs a source event within half a period.
            if (const std::optional<double> ms = latencyMs(log.flashesNs, pair.flashNs, periodNs))
                videoMs.push_back(*ms);
            if (const std::optional<double> ms = latencyMs(log.beepsNs, pair.beepNs, periodNs)) audioMs.push_back(*ms);
        }
        const OffsetStatistics videoLatency = summarizeOffsets(videoMs);
        const OffsetStatistics audioLatency = summarizeOffsets(audioMs);
        char text[256];
        std::snprintf(text, sizeof text,
                      ",\"videoLatencyMedianMs\":%.3f,\"videoLatencyP99Ms\":%.3f,\"audioLatencyMedianMs\":%.3f,"
                      "\"audioLatencyP99Ms\":%.3f,\"latencyPairs\":%zu",
                      videoLatency.median, videoLatency.p99, audioLatency.median, audioLatency.p99,
                      std::min(videoLatency.count, audioLatency.count));
        latency = text;
    }
    std::printf(
        "{\"pairs\":%zu,\"flashes\":%llu,\"beeps\":%llu,\"missingFlashes\":%llu,\"missingBeeps\":%llu,"
        "\"offsetMedianMs\":%.3f,\"offsetP1Ms\":%.3f,\"offsetP99Ms\":%.3f,\"offsetMaxAbsMs\":%.3f%s}\n",
        pairs.size(), static_cast<unsigned long long>(flashes), static_cast<unsigned long long>(beeps),
        static_cast<unsigned long long>(missingFlashes), static_cast<unsigned long long>(missingBeeps), offset.median,
        offset.p1, offset.p99, offset.maxAbs, latency.c_str());
    std::fflush(stdout);
    if (plotPath) {
        writeOffsetPlot(*plotPath, points, offset.median);
    }
    // Exits with status 1 when nothing was paired, after the summary and plot have been written.
    if (pairs.empty()) {
        std::fprintf(stderr, "sync-meter: no flash and beep were paired\n");
        return 1;
    }
    return 0;
}

const ToolCommandRegistration registration(
    {"sync-meter",
     "--sink NAME (--window TITLE | --rect WxH+X+Y) [--period-ms 1000] [--seconds S] [--threshold 0.1] "
     "[--source-log FILE] [--plot FILE.png]   (watches DISPLAY and the sink's monitor)",
     runSyncMeter});

}  // namespace
}  // namespace vexlor::xs::tool
