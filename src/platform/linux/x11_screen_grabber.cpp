#include "platform/linux/x11_screen_grabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <stdexcept>

#include "platform/linux/x_error_trap.h"

namespace vexlor::xs {
namespace {

constexpr std::int64_t defaultRefreshNs = 16'666'667;

std::int64_t refreshOfRectangle(Display* display, Window root, std::int32_t x, std::int32_t y) {
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (resources == nullptr) {
        return defaultRefreshNs;
    }
    std::int64_t refresh = defaultRefreshNs;
    for (int index = 0; index < resources->ncrtc; ++index) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, resources->crtcs[index]);
        if (crtc == nullptr) {
            continue;
        }
        if (crtc->mode != None && crtc->x == x && crtc->y == y) {
            for (int mode = 0; mode < resources->nmode; ++mode) {
                const XRRModeInfo& info = resources->modes[mode];
                if (info.id == crtc->mode && info.dotClock > 0 && info.hTotal > 0 && info.vTotal > 0) {
                    refresh = static_cast<std::int64_t>(1e9 * info.hTotal * info.vTotal / info.dotClock);
                }
            }
        }
        XRRFreeCrtcInfo(crtc);
    }
    XRRFreeScreenResources(resources);
    return refresh;
}

}  // namespace

struct X11ScreenGrabber::Impl {
    Display* display = nullptr;
    Window root = 0;
    Damage damage = 0;
    int damageEventBase = 0;
    XShmSegmentInfo segment{};
    XImage* image = nullptr;
    bool attached = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    ChannelLayout layout;
    std::int64_t refreshNs = defaultRefreshNs;

    ~Impl() {
        if (display == nullptr) {
            return;
        }
        if (damage != 0) {
            XDamageDestroy(display, damage);
        }
        if (attached) {
            XShmDetach(display, &segment);
        }
        XSync(display, False);
        if (image != nullptr) {
            XDestroyImage(image);
        }
        if (segment.shmaddr != nullptr && segment.shmaddr != reinterpret_cast<char*>(-1)) {
            shmdt(segment.shmaddr);
        }
        XCloseDisplay(display);
    }
};

X11ScreenGrabber::X11ScreenGrabber(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                   const std::string& failureMessage)
    : impl_(std::make_unique<Impl>()) {
    const auto fail = [&] { throw std::runtime_error(failureMessage); };
    Impl& s = *impl_;
    s.display = XOpenDisplay(nullptr);
    if (s.display == nullptr) {
        fail();
    }
    s.root = DefaultRootWindow(s.display);
    s.x = x;
    s.y = y;
    int damageErrorBase = 0;
    if (!XShmQueryExtension(s.display) || !XDamageQueryExtension(s.display, &s.damageEventBase, &damageErrorBase)) {
        fail();
    }
    const int screen = DefaultScreen(s.display);
    Visual* visual = DefaultVisual(s.display, screen);
    const int depth = DefaultDepth(s.display, screen);
    if (visual == nullptr || visual->c_class != TrueColor) {
        fail();
    }
    s.layout.redShift = static_cast<unsigned>(std::countr_zero(visual->red_mask));
    s.layout.greenShift = static_cast<unsigned>(std::countr_zero(visual->green_mask));
    s.layout.blueShift = static_cast<unsigned>(std::countr_zero(visual->blue_mask));
    s.layout.bits = static_cast<unsigned>(std::popcount(visual->red_mask));

    s.image =
        XShmCreateImage(s.display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &s.segment, width, height);
    if (s.image == nullptr || s.image->bits_per_pixel != 32) {
        fail();
    }
    const auto bytes = static_cast<std::size_t>(s.image->bytes_per_line) * height;
    s.segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (s.segment.shmid < 0) {
        fail();
    }
    s.segment.shmaddr = static_cast<char*>(shmat(s.segment.shmid, nullptr, 0));
    // Marked for removal at once: it goes when both sides have detached, even if this process dies.
    shmctl(s.segment.shmid, IPC_RMID, nullptr);
    if (s.segment.shmaddr == reinterpret_cast<char*>(-1)) {
        fail();
    }
    s.image->data = s.segment.shmaddr;
    s.segment.readOnly = False;
    if (!XShmAttach(s.display, &s.segment)) {
        fail();
    }
    s.attached = true;
    s.damage = XDamageCreate(s.display, s.root, XDamageReportNonEmpty);
    s.refreshNs = refreshOfRectangle(s.display, s.root, x, y);
    XSync(s.display, False);
}

X11ScreenGrabber::~X11ScreenGrabber() = default;

int X11ScreenGrabber::connectionFd() const { return ConnectionNumber(impl_->display); }

bool X11ScreenGrabber::takeDamage() {
    Impl& s = *impl_;
    bool damaged = false;
    while (XPending(s.display) > 0) {
        XEvent event;
        XNextEvent(s.display, &event);
        if (event.type == s.damageEventBase + XDamageNotify) {
            damaged = true;
        }
    }
    if (damaged) {
        // Acknowledge everything so far: the next notification means new drawing.
        XDamageSubtract(s.display, s.damage, None, None);
        XFlush(s.display);
    }
    return damaged;
}

bool X11ScreenGrabber::grab() {
    Impl& s = *impl_;
    // A rectangle no longer on the screen fails the request; that is reported, not fatal.
    const XErrorTrap trap;
    const Bool read = XShmGetImage(s.display, s.root, s.image, s.x, s.y, AllPlanes);
    XSync(s.display, False);
    return read && !trap.failed();
}

const std::uint8_t* X11ScreenGrabber::pixels() const {
    return reinterpret_cast<const std::uint8_t*>(impl_->image->data);
}

std::size_t X11ScreenGrabber::strideBytes() const { return static_cast<std::size_t>(impl_->image->bytes_per_line); }

const X11ScreenGrabber::ChannelLayout& X11ScreenGrabber::layout() const { return impl_->layout; }

std::int64_t X11ScreenGrabber::refreshIntervalNs() const { return impl_->refreshNs; }

}  // namespace vexlor::xs
