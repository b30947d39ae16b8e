/*
 * Holds the GLSL sources of the plane renderer as raw strings: the vertex program builds its
 * triangle from gl_VertexID with no vertex buffer, and the pixel program reads the planes by
 * integer fetch and converts each Y'CbCr sample to R'G'B'.
 */
#include "present/plane_shaders.h"

namespace vexlor::xs {

// Needs no vertex attributes: a draw of three vertices is enough, and clipping trims the parts of
// the triangle that lie outside the viewport.
const char* const planeVertexProgram = R"(#version 330 core
void main() {
    // Vertices (-1,-1), (-1,3), (3,-1): one triangle that covers the whole viewport.
    vec2 corner = vec2(gl_VertexID == 2 ? 3.0 : -1.0, gl_VertexID == 1 ? 3.0 : -1.0);
    gl_Position = vec4(corner, 0.0, 1.0);
}
)";

// Worked case: Y 940 gives (940-64)/876 = 1.0 and Cb = Cr = 512 give 0, so white; a 960-wide
// picture in a 1920-wide window has pictureScale.x 0.5, and fragment x 1919.5 fetches column 959.
const char* const planePixelProgram = R"(#version 330 core
layout(origin_upper_left) in vec4 gl_FragCoord;

uniform usampler2D planeY;
uniform usampler2D planeCb;
uniform usampler2D planeCr;
uniform uvec4 params;         // width, height, chromaMode (1 = 4:2:2), reserved
uniform vec2 pictureScale;    // picture size over the window's framebuffer size

out vec4 colour;

void main() {
    // The window keeps its first size: pictures of another size are stretched onto it by nearest
    // sample. When the sizes agree this is exactly the fragment's own pixel.
    uvec2 pixel = min(uvec2(gl_FragCoord.xy * pictureScale), params.xy - 1u);
    uvec2 chromaPixel = params.z == 1u ? uvec2(pixel.x / 2u, pixel.y) : pixel;

    float sampleY = float(texelFetch(planeY, ivec2(pixel), 0).r);
    float sampleCb = float(texelFetch(planeCb, ivec2(chromaPixel), 0).r);
    float sampleCr = float(texelFetch(planeCr, ivec2(chromaPixel), 0).r);

    float y = clamp((sampleY - 64.0) / 876.0, 0.0, 1.0);
    float cb = (sampleCb - 512.0) / 896.0;
    float cr = (sampleCr - 512.0) / 896.0;

    float r = y + 1.5748 * cr;
    float g = y - 0.1873 * cb - 0.4681 * cr;
    float b = y + 1.8556 * cb;
    // R'G'B' is shown as coded: no transfer function.
    colour = vec4(clamp(r, 0.0, 1.0), clamp(g, 0.0, 1.0), clamp(b, 0.0, 1.0), 1.0);
}
)";

}  // namespace vexlor::xs
