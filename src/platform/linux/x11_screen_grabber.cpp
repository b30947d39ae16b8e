/*
 * Captures a fixed rectangle of the X root window into a System V shared-memory image and reports
 * when anything on the root window is redrawn. The constructor opens its own connection and
 * requires MIT-SHM, XDamage and a 32-bit TrueColor visual. It attaches the segment to the server
 * and warms it with one read, then starts damage reporting and looks up the refresh interval.
 * Callers wait with waitForDamage and then call grab, which reads into the same buffer and stamps
 * the frame with the clock's source count. pixels, strideBytes and layout describe that buffer
 * until the next grab.
 */
#include "platform/linux/x11_screen_grabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include "platform/linux/x_error_trap.h"
#include "platform/linux/x_owners.h"

namespace vexlor::xs {
namespace {

// 1e9 / 60 rounded, used whenever no matching CRTC mode is found.
constexpr std::int64_t defaultRefreshNs = 16'666'667;

// XDestroyImage is a macro over the image's own destroy function.
struct ImageDestroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

struct SharedMemoryDetacher {
    void operator()(char* address) const { shmdt(address); }
};
using SharedMemoryPtr = std::unique_ptr<char, SharedMemoryDetacher>;

// The server's view of the shared segment; detaching waits for the server so that the memory can go.
class ServerAttachment {
public:
    // Holds a pointer into Impl's segment, so that segment must stay in place while this object
    // exists.
    ServerAttachment(Display* display, XShmSegmentInfo* segment) : display_(display), segment_(segment) {}
    ~ServerAttachment() {
        XShmDetach(display_, segment_);
        XSync(display_, False);
    }
    ServerAttachment(const ServerAttachment&) = delete;
    ServerAttachment& operator=(const ServerAttachment&) = delete;

private:
    Display* display_;
    XShmSegmentInfo* segment_;
};

// Owns an XDamage object on a drawable and destroys it with the connection it was created on.
class DamageReport {
public:
    DamageReport(Display* display, Drawable drawable)
        : display_(display), damage_(XDamageCreate(display, drawable, XDamageReportNonEmpty)) {}
    ~DamageReport() { XDamageDestroy(display_, damage_); }
    DamageReport(const DamageReport&) = delete;
    DamageReport& operator=(const DamageReport&) = delete;

    Damage get() const { return damage_; }

private:
    Display* display_;
    Damage damage_;
};

// Finds the CRTC whose top-left corner equals the rectangle's origin and derives its frame time
// from the mode as hTotal·vTotal/dotClock. Example: 2200·1125/148.5 MHz gives 16,666,666 ns. When
// several CRTCs match, the last one wins.
std::int64_t refreshOfRectangle(Display* display, Window root, std::int32_t x, std::int32_t y) {
    const RandrResourcesPtr resources(XRRGetScreenResourcesCurrent(display, root));
    if (!resources) {
        return defaultRefreshNs;
    }
    std::int64_t refresh = defaultRefreshNs;
    for (int index = 0; index < resources->ncrtc; ++index) {
        const RandrCrtcPtr crtc(XRRGetCrtcInfo(display, resources.get(), resources->crtcs[index]));
        if (!crtc || crtc->mode == None || crtc->x != x || crtc->y != y) {
            continue;
        }
        for (int mode = 0; mode < resources->nmode; ++mode) {
            const XRRModeInfo& info = resources->modes[mode];
            if (info.id == crtc->mode && info.dotClock > 0 && info.hTotal > 0 && info.vTotal > 0) {
                refresh = static_cast<std::int64_t>(1e9 * info.hTotal * info.vTotal / info.dotClock);
            }
        }
    }
    return refresh;
}

}  // namespace

// Members release in reverse order: the damage, the server's attachment, the image, the memory, and
// the connection last.
struct X11ScreenGrabber::Impl {
    explicit Impl(const Clock& readClock) : clock(readClock) {}

    // A reference: the clock must outlive the grabber.
    const Clock& clock;
    XDisplayPtr display;
    SharedMemoryPtr memory;
    ImagePtr image;
    // ServerAttachment points here, so Impl stays where it is behind impl_.
    XShmSegmentInfo segment{};
    std::unique_ptr<ServerAttachment> attachment;
    std::unique_ptr<DamageReport> damage;
    Window root = 0;
    int damageEventBase = 0;
    ScreenRectangle rectangle;
    ScreenPixelLayout layout;
    std::int64_t refreshNs = defaultRefreshNs;
    // Empty until a grab succeeds, and empty again after a failed one.
    std::optional<std::uint64_t> frameCount;
};

X11ScreenGrabber::X11ScreenGrabber(const ScreenRectangle& rectangle, const std::string& failureMessage,
                                   const Clock& clock)
    : impl_(std::make_unique<Impl>(clock)) {
    // A throw here still destroys impl_, which releases whatever has been acquired so far in
    // member order.
    const auto fail = [&] { throw std::runtime_error(failureMessage); };
    Impl& s = *impl_;
    s.display.reset(XOpenDisplay(nullptr));
    if (!s.display) {
        fail();
    }
    Display* display = s.display.get();
    s.root = DefaultRootWindow(display);
    s.rectangle = rectangle;
    int damageErrorBase = 0;
    if (!XShmQueryExtension(display) || !XDamageQueryExtension(display, &s.damageEventBase, &damageErrorBase)) {
        fail();
    }
    const int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    if (visual == nullptr || visual->c_class != TrueColor) {
        fail();
    }
    // Shifts come from the masks' trailing zeros and bits from the red width. Example: red mask
    // 0xFF0000 gives shift 16 and 8 bits.
    s.layout.redShift = static_cast<unsigned>(std::countr_zero(visual->red_mask));
    s.layout.greenShift = static_cast<unsigned>(std::countr_zero(visual->green_mask));
    s.layout.blueShift = static_cast<unsigned>(std::countr_zero(visual->blue_mask));
    s.layout.bits = static_cast<unsigned>(std::popcount(visual->red_mask));

    s.image.reset(XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &s.segment,
                                  rectangle.width, rectangle.height));
    // Only 4-byte pixels are accepted, so the consumers can read each pixel as one 32-bit word.
    if (!s.image || s.image->bits_per_pixel != 32) {
        fail();
    }
    // Uses the server's stride, not width·4. Example: 1920 wide gives 7680 bytes per line, times
    // 1080 rows = 8,294,400 bytes.
    const auto bytes = static_cast<std::size_t>(s.image->bytes_per_line) * rectangle.height;
    s.segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (s.segment.shmid < 0) {
        fail();
    }
    void* const address = shmat(s.segment.shmid, nullptr, 0);
    // Marked for removal at once: it goes when both sides have detached, even if this process dies.
    shmctl(s.segment.shmid, IPC_RMID, nullptr);
    // shmat reports failure as (void*)-1, not as null.
    if (address == reinterpret_cast<void*>(-1)) {
        fail();
    }
    // Owned before the attach, so a later failure still detaches it.
    s.memory.reset(static_cast<char*>(address));
    s.segment.shmaddr = s.memory.get();
    s.image->data = s.memory.get();
    s.segment.readOnly = False;
    if (!XShmAttach(display, &s.segment)) {
        fail();
    }
    // Made only after XShmAttach succeeds, so the destructor never detaches a segment the server
    // never saw.
    s.attachment = std::make_unique<ServerAttachment>(display, &s.segment);
    {
        // One read now faults the segment in on both sides; a first read during capture would take tens
        // of milliseconds of a frame's 100 ms at 1080p.
        const XErrorTrap trap;
        XShmGetImage(display, s.root, s.image.get(), rectangle.x, rectangle.y, AllPlanes);
        XSync(display, False);
    }
    // Covers the whole root window, so drawing outside the rectangle also counts as damage.
    s.damage = std::make_unique<DamageReport>(display, s.root);
    s.refreshNs = refreshOfRectangle(display, s.root, rectangle.x, rectangle.y);
    XSync(display, False);
}

X11ScreenGrabber::~X11ScreenGrabber() = default;

// Drains every event Xlib has queued, drops the non-damage ones, and reports whether any damage
// notification was among them.
bool X11ScreenGrabber::takeDamage() {
    Impl& s = *impl_;
    bool damaged = false;
    while (XPending(s.display.get()) > 0) {
        XEvent event;
        XNextEvent(s.display.get(), &event);
        if (event.type == s.damageEventBase + XDamageNotify) {
            damaged = true;
        }
    }
    if (damaged) {
        // Acknowledge everything so far: the next notification means new drawing.
        XDamageSubtract(s.display.get(), s.damage->get(), None, None);
        XFlush(s.display.get());
    }
    return damaged;
}

ScreenWake X11ScreenGrabber::waitForDamage(const WakeEvent& stop, std::int64_t timeoutNs) {
    // Events already queued by Xlib leave the connection quiet, so they are looked at first.
    if (takeDamage()) {
        return ScreenWake::Damage;
    }
    const auto timeoutMs =
        std::clamp<std::int64_t>((timeoutNs + 999'999) / 1'000'000, 0, std::numeric_limits<int>::max());
    pollfd watched[2] = {{stop.descriptor(), POLLIN, 0}, {ConnectionNumber(impl_->display.get()), POLLIN, 0}};
    // An interrupted poll is treated like a timeout and falls through to the final damage check.
    if (::poll(watched, 2, static_cast<int>(timeoutMs)) < 0 && errno != EINTR) {
        return ScreenWake::Failed;
    }
    // Stop wins over damage that arrives at the same time.
    if ((watched[0].revents & POLLIN) != 0) {
        return ScreenWake::Stop;
    }
    // XPending inside takeDamage reads whatever the poll found on the socket into Xlib's queue.
    return takeDamage() ? ScreenWake::Damage : ScreenWake::Quiet;
}

bool X11ScreenGrabber::grab() {
    Impl& s = *impl_;
    bool read = false;
    {
        // A rectangle no longer on the screen fails the request; that is reported, not fatal.
        const XErrorTrap trap;
        const Bool image =
            XShmGetImage(s.display.get(), s.root, s.image.get(), s.rectangle.x, s.rectangle.y, AllPlanes);
        XSync(s.display.get(), False);
        // Needs both a true reply and no error caught by the trap.
        read = image && !trap.failed();
    }
    // The frame's time is when its image was read.
    s.frameCount = read ? s.clock.sourceCount() : std::nullopt;
    return read;
}

std::optional<std::uint64_t> X11ScreenGrabber::frameSourceCount() const { return impl_->frameCount; }

// Points into the shared segment, which the next grab overwrites in place.
const std::uint8_t* X11ScreenGrabber::pixels() const {
    return reinterpret_cast<const std::uint8_t*>(impl_->image->data);
}

// May exceed width·4, so rows must be stepped by this value.
std::size_t X11ScreenGrabber::strideBytes() const { return static_cast<std::size_t>(impl_->image->bytes_per_line); }

const ScreenPixelLayout& X11ScreenGrabber::layout() const { return impl_->layout; }

std::int64_t X11ScreenGrabber::refreshIntervalNs() const { return impl_->refreshNs; }

}  // namespace vexlor::xs
