#pragma once

#include "jpegxs/codec/codestream_header.h"
#include "jpegxs/codec/geometry.h"

#include <vector>

namespace vexlor::xs {

// Chroma sampling of a three-component picture: Cb and Cr at half width, at full size, or at half width and
// half height.
enum class JxsChroma : std::uint8_t { yuv422, yuv444, yuv420 };

// The gain and priority the encoder writes for every band of this geometry, indexed by band index (bands that
// do not exist get zeros). 4:2:2 and 4:4:4 at five horizontal and two vertical levels use the customary tables;
// every other layout gets weights from its bands' wavelet gains by the rule those tables follow.
std::vector<JxsBandWeight> jxsBandWeights(const JxsGeometry& geometry, JxsChroma chroma);
// How much a unit error in one of the band's coefficients costs in the picture: the energy of its 5/3 synthesis
// basis function (1 for a component without decomposition).
double jxsBandEnergy(const JxsGeometry& geometry, const JxsBandGeometry& band);

// The weights from the bands' wavelet gains alone, whatever the layout.
std::vector<JxsBandWeight> jxsDerivedBandWeights(const JxsGeometry& geometry, JxsChroma chroma);

}  // namespace vexlor::xs
