#include "platform/linux/x11_window_image.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <vector>

#include "platform/linux/x_error_trap.h"

namespace vexlor::xs {
namespace {

// XDestroyImage is a macro over the image's own destroy function; it would also free pixels that the
// image does not own, so those are taken away from it first.
struct ImageDestroyer {
    void operator()(XImage* image) const {
        image->data = nullptr;
        XDestroyImage(image);
    }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

// A channel mask as (shift, bits) when it is one run of set bits.
bool channelOf(unsigned long mask, unsigned& shift, unsigned& bits) {
    if (mask == 0) {
        return false;
    }
    shift = static_cast<unsigned>(std::countr_zero(mask));
    bits = static_cast<unsigned>(std::popcount(mask));
    return (mask >> shift) == (1UL << bits) - 1;
}

// SDL gives an OpenGL window a DirectColor visual with a linear ramp in its colormap: its pixels then
// mean what a TrueColor visual's do.
bool layoutOf(const Visual* visual, int depth, WindowPixelLayout& layout) {
    if (visual == nullptr || (visual->c_class != TrueColor && visual->c_class != DirectColor)) {
        return false;
    }
    unsigned redBits = 0;
    unsigned greenBits = 0;
    unsigned blueBits = 0;
    if (!channelOf(visual->red_mask, layout.redShift, redBits) ||
        !channelOf(visual->green_mask, layout.greenShift, greenBits) ||
        !channelOf(visual->blue_mask, layout.blueShift, blueBits) || redBits != greenBits || redBits != blueBits ||
        redBits > 16 || layout.redShift + redBits > 32 || layout.greenShift + redBits > 32 ||
        layout.blueShift + redBits > 32) {
        return false;
    }
    layout.bits = redBits;
    // A 32-bit visual's remaining bits are its alpha: opaque. Below 32 the server ignores them.
    const auto colourBits = static_cast<std::uint32_t>(visual->red_mask | visual->green_mask | visual->blue_mask);
    layout.fixedBits = depth == 32 ? ~colourBits : 0;
    return true;
}

constexpr int hostByteOrder = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;

}  // namespace

// Members release in reverse order: the server's attachment of the segment goes before the segment
// and the image, and the GC last.
struct X11WindowImage::Impl {
    Display* display = nullptr;  // SDL's connection
    Window window = 0;
    GC gc = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    WindowPixelLayout layout;
    std::vector<std::uint8_t> ownPixels;  // without shared memory
    std::uint8_t* sharedPixels = nullptr;
    XShmSegmentInfo segment{};
    bool attached = false;
    ImagePtr image;

    ~Impl() {
        if (attached) {
            // The server lets go of the segment before this side does.
            XShmDetach(display, &segment);
            XSync(display, False);
        }
        if (sharedPixels != nullptr) {
            shmdt(sharedPixels);
        }
        image.reset();
        if (gc != nullptr) {
            XFreeGC(display, gc);
        }
    }

    bool makeShared(Visual* visual, int depth) {
        image.reset(XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment,
                                    static_cast<unsigned>(width), static_cast<unsigned>(height)));
        if (!image || image->bits_per_pixel != 32 || image->byte_order != hostByteOrder) {
            image.reset();
            return false;
        }
        const auto bytes = static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(height);
        segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (segment.shmid < 0) {
            image.reset();
            return false;
        }
        void* const address = shmat(segment.shmid, nullptr, 0);
        // Marked for removal at once: it goes when both sides have detached, even if this process dies.
        shmctl(segment.shmid, IPC_RMID, nullptr);
        if (address == reinterpret_cast<void*>(-1)) {
            image.reset();
            return false;
        }
        sharedPixels = static_cast<std::uint8_t*>(address);
        segment.shmaddr = static_cast<char*>(address);
        segment.readOnly = True;
        image->data = segment.shmaddr;
        // A server on another machine accepts the request and then refuses the segment.
        const XErrorTrap trap;
        const bool requested = XShmAttach(display, &segment) != 0;
        XSync(display, False);
        if (!requested || trap.failed()) {
            if (requested) {
                XShmDetach(display, &segment);
                XSync(display, False);
            }
            shmdt(sharedPixels);
            sharedPixels = nullptr;
            image.reset();
            return false;
        }
        attached = true;
        return true;
    }

    bool makeOwn(Visual* visual, int depth) {
        image.reset(XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0));
        if (!image || image->bits_per_pixel != 32 || image->byte_order != hostByteOrder) {
            return false;
        }
        ownPixels.assign(static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(height), 0);
        image->data = reinterpret_cast<char*>(ownPixels.data());
        return true;
    }
};

std::unique_ptr<X11WindowImage> X11WindowImage::create(SDL_Window* window, std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) {
        return nullptr;
    }
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->display = info.info.x11.display;
    impl->window = info.info.x11.window;
    impl->width = width;
    impl->height = height;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(impl->display, impl->window, &attributes) == 0 ||
        !layoutOf(attributes.visual, attributes.depth, impl->layout)) {
        return nullptr;
    }
    impl->gc = XCreateGC(impl->display, impl->window, 0, nullptr);
    if (impl->gc == nullptr) {
        return nullptr;
    }
    const bool made = (XShmQueryExtension(impl->display) && impl->makeShared(attributes.visual, attributes.depth)) ||
                      impl->makeOwn(attributes.visual, attributes.depth);
    if (!made) {
        return nullptr;
    }
    return std::unique_ptr<X11WindowImage>(new X11WindowImage(std::move(impl)));
}

X11WindowImage::X11WindowImage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11WindowImage::~X11WindowImage() = default;

std::int32_t X11WindowImage::width() const { return impl_->width; }

std::int32_t X11WindowImage::height() const { return impl_->height; }

const WindowPixelLayout& X11WindowImage::layout() const { return impl_->layout; }

std::uint8_t* X11WindowImage::pixels() { return reinterpret_cast<std::uint8_t*>(impl_->image->data); }

std::size_t X11WindowImage::strideBytes() const { return static_cast<std::size_t>(impl_->image->bytes_per_line); }

bool X11WindowImage::shared() const { return impl_->attached; }

bool X11WindowImage::put() {
    Impl& s = *impl_;
    const XErrorTrap trap;
    const auto width = static_cast<unsigned>(s.width);
    const auto height = static_cast<unsigned>(s.height);
    if (s.attached) {
        XShmPutImage(s.display, s.window, s.gc, s.image.get(), 0, 0, 0, 0, width, height, False);
    } else {
        XPutImage(s.display, s.window, s.gc, s.image.get(), 0, 0, 0, 0, width, height);
    }
    // The round trip is also what makes the pixels free to be written again.
    XSync(s.display, False);
    return !trap.failed();
}

}  // namespace vexlor::xs
