/*
 * Plays a scripted display on a ManualClock. The SimDisplayServer setters record timed events into
 * one shared Script, readDesktop answers from it, and openScreen hands out a Source that reads the
 * same Script. Scripted instants are offsets from the clock reading taken when the Script is
 * built, and the Source's waits and grabs move that clock forward to them. Script's mutex guards
 * what the capture thread and the test thread both touch: the paint cursor, the parked and closed
 * flags and the read log. Its condition variable wakes waitUntilSettled. The setters take no lock.
 */
#include "platform/sim/sim_display_server.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace vexlor::xs {

struct SimDisplayServer::Script {
    Script(ManualClock& manualClock, Desktop initialDesktop)
        : clock(manualClock), startNs(manualClock.steadyNs()), desktop(std::move(initialDesktop)) {}

    // Elapsed time since the Script was built; every scripted instant is measured on this scale.
    std::int64_t nowNs() const { return clock.steadyNs() - startNs; }
    // Turns a scripted instant back into the clock's own reading before sleeping until it.
    void moveTo(std::int64_t atNs) const { clock.sleepUntilSteadyNs(startNs + atNs); }
    // An instant that was never set is never reached, so a fault that was not scripted never
    // fires.
    bool reached(const std::optional<std::int64_t>& atNs) const { return atNs && nowNs() >= *atNs; }
    // Keeps the latest scripted instant; waits before it move time instead of parking. For
    // example, paintAt(5 ms) then runUntil(20 ms) leaves the horizon at 20 ms.
    void note(std::int64_t atNs) { horizonNs = std::max(horizonNs, atNs); }

    ManualClock& clock;
    const std::int64_t startNs;
    Desktop desktop;
    // Sorted by instant; readDesktop applies every change not after now, in order, so the last of
    // them wins.
    std::vector<std::pair<std::int64_t, Desktop>> desktopChanges;
    // Sorted by instant, stably, so paints at the same instant keep their call order and grab
    // shows the later one.
    std::vector<std::pair<std::int64_t, std::uint32_t>> paints;
    std::optional<std::int64_t> connectionLostNs;
    std::optional<std::int64_t> desktopFailsNs;
    DesktopReadStage desktopFailStage = DesktopReadStage::Connection;
    int desktopFailCode = -1;
    std::optional<std::int64_t> grabsRefusedNs;
    std::optional<std::int64_t> waitsFailNs;
    std::int64_t horizonNs = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable settled;
    std::size_t unreportedPaint = 0;  // the first paint not yet reported as damage
    // Set by a wait that found nothing left to play; closed is set by the source's destruction or
    // a refused open.
    bool parked = false;
    bool closed = false;
    // The scripted instant at which each successful grab started.
    std::vector<std::int64_t> reads;
};

class SimDisplayServer::Source final : public ScreenSource {
public:
    // The product is taken in std::size_t; rows are packed 32-bit pixels with no padding.
    Source(const SimDisplayServer& server, const ScreenRectangle& rectangle, const Clock& clock)
        : server_(server),
          script_(*server.script_),
          clock_(clock),
          pixels_(std::size_t{rectangle.width} * rectangle.height, server.initialPixel),
          strideBytes_(std::size_t{rectangle.width} * sizeof(std::uint32_t)) {}

    // Dropping the source counts as settling, so waitUntilSettled returns once the capture lets go
    // of it.
    ~Source() override {
        std::lock_guard lock(script_.mutex);
        script_.closed = true;
        script_.settled.notify_all();
    }

    // Checks in order: the stop event, then a scripted wait failure, then the next unreported
    // paint against this wait's deadline.
    ScreenWake waitForDamage(const WakeEvent& stop, std::int64_t timeoutNs) override {
        std::unique_lock lock(script_.mutex);
        if (stop.isSignalled()) {
            return ScreenWake::Stop;
        }
        if (script_.reached(script_.waitsFailNs)) {
            return ScreenWake::Failed;
        }
        const std::int64_t now = script_.nowNs();
        const bool paintsLeft = script_.unreportedPaint < script_.paints.size();
        // A wait without a timeout is a look at what has arrived: it never parks.
        if (now < script_.horizonNs || paintsLeft || timeoutNs <= 0) {
            const std::int64_t deadline = now + std::max<std::int64_t>(timeoutNs, 0);
            // With now at 10 ms and a 5 ms timeout the deadline is 15 ms. A paint at 12 ms moves
            // the clock to 12 ms and reports Damage. A paint at 20 ms instead moves the clock to
            // 15 ms and reports Quiet.
            if (paintsLeft && script_.paints[script_.unreportedPaint].first <= deadline) {
                script_.moveTo(script_.paints[script_.unreportedPaint].first);
                reportPaintsUpTo(script_.nowNs());
                return ScreenWake::Damage;
            }
            script_.moveTo(deadline);
            return ScreenWake::Quiet;
        }
        // Nothing left and a positive timeout: the clock stays where it is and the lock is
        // released, so the test can inspect the capture while the wait loops in one-second slices
        // until stop.
        script_.parked = true;
        script_.settled.notify_all();
        lock.unlock();
        while (!stop.waitNs(1'000'000'000)) {
        }
        return ScreenWake::Stop;
    }

    bool grab() override {
        std::lock_guard lock(script_.mutex);
        // Cleared first, so a refused grab leaves no stamp from an earlier frame.
        frameCount_.reset();
        if (script_.reached(script_.connectionLostNs) || script_.reached(script_.grabsRefusedNs)) {
            return false;
        }
        const std::int64_t startNs = script_.nowNs();
        std::uint32_t pixel = server_.initialPixel;
        // The screen shows the last pixel painted at or before the read's start, or initialPixel
        // if no paint has come yet.
        for (const auto& [atNs, painted] : script_.paints) {
            if (atNs <= startNs) {
                pixel = painted;
            }
        }
        std::fill(pixels_.begin(), pixels_.end(), pixel);
        script_.reads.push_back(startNs);
        // The read takes grabDurationNs of script time, so the next read or wait starts after it.
        script_.moveTo(startNs + server_.grabDurationNs);
        if (const std::optional<std::uint64_t> count = clock_.sourceCount()) {
            // Uses the source count read after the read's duration has passed; a negative offset
            // wraps modulo 2^64 and so subtracts.
            frameCount_ = *count + static_cast<std::uint64_t>(server_.stampOffsetNs);
        }
        return true;
    }

    std::optional<std::uint64_t> frameSourceCount() const override { return frameCount_; }
    const std::uint8_t* pixels() const override { return reinterpret_cast<const std::uint8_t*>(pixels_.data()); }
    std::size_t strideBytes() const override { return strideBytes_; }
    const ScreenPixelLayout& layout() const override { return server_.layout; }
    std::int64_t refreshIntervalNs() const override { return server_.refreshIntervalNs; }

private:
    // Skips every paint up to nowNs, so paints at one instant make a single damage report.
    void reportPaintsUpTo(std::int64_t nowNs) {
        while (script_.unreportedPaint < script_.paints.size() &&
               script_.paints[script_.unreportedPaint].first <= nowNs) {
            ++script_.unreportedPaint;
        }
    }

    const SimDisplayServer& server_;
    Script& script_;
    const Clock& clock_;
    std::vector<std::uint32_t> pixels_;
    std::size_t strideBytes_;
    std::optional<std::uint64_t> frameCount_;
};

// The Script takes the clock's current reading as instant zero.
SimDisplayServer::SimDisplayServer(ManualClock& clock, Desktop desktop)
    : script_(std::make_unique<Script>(clock, std::move(desktop))) {}

SimDisplayServer::~SimDisplayServer() = default;

void SimDisplayServer::changeDesktopAt(std::int64_t atNs, Desktop desktop) {
    script_->desktopChanges.emplace_back(atNs, std::move(desktop));
    std::stable_sort(script_->desktopChanges.begin(), script_->desktopChanges.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    script_->note(atNs);
}

// Only one failure is kept: a later call replaces the instant, the stage and the code.
void SimDisplayServer::failDesktopReadsFrom(std::int64_t atNs, DesktopReadStage stage, int code) {
    script_->desktopFailsNs = atNs;
    script_->desktopFailStage = stage;
    script_->desktopFailCode = code;
    script_->note(atNs);
}

// readDesktop checks this before a scripted desktop failure, so after this instant it always
// reports stage Connection with code -1.
void SimDisplayServer::loseConnectionAt(std::int64_t atNs) {
    script_->connectionLostNs = atNs;
    script_->note(atNs);
}

void SimDisplayServer::paintAt(std::int64_t atNs, std::uint32_t pixel) {
    script_->paints.emplace_back(atNs, pixel);
    std::stable_sort(script_->paints.begin(), script_->paints.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    script_->note(atNs);
}

void SimDisplayServer::refuseGrabsFrom(std::int64_t atNs) {
    script_->grabsRefusedNs = atNs;
    script_->note(atNs);
}

void SimDisplayServer::failWaitsFrom(std::int64_t atNs) {
    script_->waitsFailNs = atNs;
    script_->note(atNs);
}

// Only raises the horizon, so waits before atNs step through time instead of parking.
void SimDisplayServer::runUntil(std::int64_t atNs) { script_->note(atNs); }

bool SimDisplayServer::waitUntilSettled() const {
    std::unique_lock lock(script_->mutex);
    // wait_for with a predicate returns the predicate's last value, so it gives false after a
    // minute with neither flag set.
    return script_->settled.wait_for(lock, std::chrono::minutes(1), [&] { return script_->parked || script_->closed; });
}

std::vector<std::int64_t> SimDisplayServer::readsNs() const {
    std::lock_guard lock(script_->mutex);
    // Returns a copy taken under the lock, because the capture thread appends to the log.
    return script_->reads;
}

Desktop SimDisplayServer::readDesktop() const {
    std::lock_guard lock(script_->mutex);
    if (script_->reached(script_->connectionLostNs)) {
        throw DesktopReadFailure(DesktopReadStage::Connection, -1);
    }
    if (script_->reached(script_->desktopFailsNs)) {
        throw DesktopReadFailure(script_->desktopFailStage, script_->desktopFailCode);
    }
    Desktop desktop = script_->desktop;
    for (const auto& [atNs, changed] : script_->desktopChanges) {
        if (atNs <= script_->nowNs()) {
            desktop = changed;
        }
    }
    return desktop;
}

// A refused open sets closed, so waitUntilSettled returns before the caller's message is thrown.
std::unique_ptr<ScreenSource> SimDisplayServer::openScreen(const ScreenRectangle& rectangle,
                                                           const std::string& failureMessage,
                                                           const Clock& clock) const {
    if (refuseOpen) {
        std::lock_guard lock(script_->mutex);
        script_->closed = true;
        script_->settled.notify_all();
        throw std::runtime_error(failureMessage);
    }
    return std::make_unique<Source>(*this, rectangle, clock);
}

}  // namespace vexlor::xs
