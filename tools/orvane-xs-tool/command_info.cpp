// info: every main-header field of each codestream in the file, one JSON object per line.
#include <cstdio>
#include <string>

#include "codestream_list.h"
#include "jpegxs/codec/codestream_header.h"
#include "tool_command.h"

namespace vexlor::xs::tool {
namespace {

// "[a,b,...]" from the pieces, each already JSON.
template <typename Piece>
std::string jsonArray(std::size_t count, Piece&& piece) {
    // Calls piece(i) for i from 0 to count-1 and joins the results with commas; a count of 0 gives
    // "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += ',';
        }
        out += piece(i);
    }
    out += ']';
    return out;
}

// Gives a two-element JSON array, for example pair(3, 1) returns "[3,1]".
std::string pair(unsigned a, unsigned b) {
    std::string out = "[";
    out += std::to_string(a);
    out += ',';
    out += std::to_string(b);
    out += ']';
    return out;
}

// Builds one JSON object: each call appends a "key":value pair to body_ in call order, and finish
// wraps them in braces. Keys and values are written as given, with no escaping.
class JsonLine {
public:
    void field(const char* key, std::uint64_t value) { add(key, std::to_string(value)); }
    void field(const char* key, std::int64_t value) { add(key, std::to_string(value)); }
    void flag(const char* key, bool value) { add(key, value ? "true" : "false"); }
    // The value is placed between quotes as is.
    void text(const char* key, const std::string& value) {
        std::string quoted = "\"";
        quoted += value;
        quoted += '"';
        add(key, quoted);
    }
    void raw(const char* key, const std::string& json) { add(key, json); }
    // An object with no fields comes out as "{}".
    std::string finish() const { return "{" + body_ + "}"; }

private:
    // A comma goes before every pair except the first.
    void add(const char* key, const std::string& value) {
        if (!body_.empty()) {
            body_ += ',';
        }
        body_ += '"';
        body_ += key;
        body_ += "\":";
        body_ += value;
    }
    std::string body_;
};

// Any value that matches neither the quadratic case nor the extended case reaches the final return
// and is named "linear".
const char* curveName(JxsNonLinearity curve) {
    switch (curve) {
        case JxsNonLinearity::quadratic: return "quadratic";
        case JxsNonLinearity::extended: return "extended";
        case JxsNonLinearity::linear: break;
    }
    return "linear";
}

// Parses the main header from this codestream's bytes. The picture index, offset and byte count
// come from the split, while every other field comes from the parsed header.
std::string describe(const CodestreamSlice& picture, std::size_t index) {
    const JxsMainHeader h = parseJxsMainHeader(picture.bytes);
    JsonLine line;
    line.field("picture", std::uint64_t{index});
    line.field("offset", std::uint64_t{picture.offset});
    // "bytes" is the length the split found; "lcod" below is the header's own length field,
    // printed separately.
    line.field("bytes", std::uint64_t{picture.info.codestreamBytes});
    line.raw("capabilityBytes",
             jsonArray(h.capabilityByteCount, [&](std::size_t i) { return std::to_string(h.capabilityBytes[i]); }));
    line.field("lcod", std::uint64_t{h.codestreamBytes});
    line.field("profile", std::uint64_t{h.profile});
    line.field("level", std::uint64_t{h.level});
    line.field("width", std::uint64_t{h.width});
    line.field("height", std::uint64_t{h.height});
    line.field("precinctWidth", std::uint64_t{h.precinctWidth});
    line.field("sliceHeight", std::uint64_t{h.sliceHeight});
    line.field("componentCount", std::uint64_t{h.componentCount});
    line.field("groupSize", std::uint64_t{h.groupSize});
    line.field("significanceGroupSize", std::uint64_t{h.significanceGroupSize});
    line.field("waveletBits", std::uint64_t{h.waveletBits});
    line.field("fractionBits", std::uint64_t{h.fractionBits});
    line.field("rawCountBits", std::uint64_t{h.rawCountBits});
    line.field("sliceMode", std::uint64_t{h.sliceMode});
    line.field("progressionOrder", std::uint64_t{h.progressionOrder});
    line.field("colourTransform", std::uint64_t{h.colourTransform});
    line.field("levelsX", std::uint64_t{h.levelsX});
    line.field("levelsY", std::uint64_t{h.levelsY});
    line.flag("longHeaders", h.longHeaders);
    line.flag("rawModeSwitch", h.rawModeSwitch);
    line.field("quantizer", std::uint64_t{h.quantizer});
    line.field("signPacking", std::uint64_t{h.signPacking});
    line.field("runMode", std::uint64_t{h.runMode});
    // Each component becomes a nested object with its bit depth and its sx and sy values.
    line.raw("components", jsonArray(h.componentCount, [&](std::size_t i) {
                 JsonLine component;
                 component.field("bitDepth", std::uint64_t{h.components[i].bitDepth});
                 component.field("sx", std::uint64_t{h.components[i].sx});
                 component.field("sy", std::uint64_t{h.components[i].sy});
                 return component.finish();
             }));
    line.raw("weights",
             jsonArray(h.weightCount, [&](std::size_t i) { return pair(h.weights[i].gain, h.weights[i].priority); }));
    line.text("nonLinearity", curveName(h.nonLinearity));
    // The non-linearity parameters are printed only for the curve that carries them; a linear
    // curve prints none.
    if (h.nonLinearity == JxsNonLinearity::quadratic) {
        line.field("nltDcOffset", std::int64_t{h.nltDcOffset});
    } else if (h.nonLinearity == JxsNonLinearity::extended) {
        line.field("nltThreshold1", std::uint64_t{h.nltThreshold1});
        line.field("nltThreshold2", std::uint64_t{h.nltThreshold2});
        line.field("nltExponent", std::uint64_t{h.nltExponent});
    }
    line.field("suppressedComponents", std::uint64_t{h.suppressedComponents});
    line.flag("hasCts", h.hasCts);
    // The CTS fields appear only when hasCts is set, so the number of keys varies from line to
    // line.
    if (h.hasCts) {
        line.field("ctsExtent", std::uint64_t{h.ctsExtent});
        line.field("ctsExponent1", std::uint64_t{h.ctsExponent1});
        line.field("ctsExponent2", std::uint64_t{h.ctsExponent2});
    }
    line.flag("hasCrg", h.hasCrg);
    if (h.hasCrg) {
        // The crg array has one [x,y] pair per component.
        line.raw("crg", jsonArray(h.componentCount, [&](std::size_t i) { return pair(h.crgX[i], h.crgY[i]); }));
    }
    line.field("commentCount", std::uint64_t{h.commentCount});
    line.field("firstSliceOffset", std::uint64_t{h.firstSliceOffset});
    return line.finish();
}

// Prints one line per codestream, in file order; an empty list prints nothing and still returns 0.
int runInfo(const std::vector<std::string>& arguments) {
    const ToolOptions options(arguments, {"-i"});
    const std::vector<std::uint8_t> file = readWholeFile(options.required("-i"));
    const std::vector<CodestreamSlice> pictures = splitCodestreams(file);
    for (std::size_t index = 0; index < pictures.size(); ++index) {
        std::printf("%s\n", describe(pictures[index], index).c_str());
    }
    return 0;
}

const ToolCommandRegistration registration({"info", "-i IN.jxs", runInfo});

}  // namespace
}  // namespace vexlor::xs::tool
