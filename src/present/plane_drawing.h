#pragma once

#include "jpegxs/decoded_picture.h"

namespace vexlor::xs {

// The failures every way of drawing shares with the renderer: the device (context, or window image) that
// cannot be made, and a picture that cannot be put on the window.
inline constexpr const char* kPlaneDeviceMessage =
    "Unable to create the required hardware 10-bit D3D device and swap chain.";
inline constexpr const char* kPlanePresentMessage = "D3D renderer failed to present frame.";

// What puts a checked picture on the renderer's window: the OpenGL pixel program, or its twin on the
// CPU. One is made for one window, on the window's thread, and let go before the window.
class PlaneDrawing {
public:
    virtual ~PlaneDrawing() = default;

    // Covers the whole window with the picture; a picture of another size than the window is stretched
    // onto it by nearest sample. Nothing is drawn while the window has no area.
    virtual void draw(const DecodedPicture& picture) = 0;
};

}  // namespace vexlor::xs
