#pragma once

namespace vexlor::xs {

// GLSL 3.30 core sources of the plane renderer: a full-screen triangle from gl_VertexID, and the
// BT.709 limited-range Y'CbCr to R'G'B' conversion from three R16UI planes.
extern const char* const planeVertexProgram;
extern const char* const planePixelProgram;

}  // namespace vexlor::xs
