#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/wake_event.h"

namespace vexlor::xs {

class Clock;

// One audio endpoint as the sound server describes it: a sink (render) or a source that is not a
// sink's monitor (capture).
struct SoundServerEndpoint {
    std::string name;  // the server's sink or source name
    bool capture = false;
    bool active = false;                     // its active port, if it has one, is not unplugged
    std::optional<std::string> description;  // empty when the server gave none
};

struct SoundServerEndpoints {
    std::string defaultSinkName;                 // "" when the server has none
    std::string defaultSourceName;               // "" when the server has none
    std::vector<SoundServerEndpoint> endpoints;  // sinks, then sources, each in the server's order
};

// A sound-server call that was refused, carrying the server's own error code; the audio subsystem
// words it with its sentence and the code as the suffix.
class SoundCallError : public std::runtime_error {
public:
    explicit SoundCallError(int code) : std::runtime_error("sound server call refused"), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// The code a refusal carries when the server knows no endpoint of that name (the server's own "no such
// entity").
inline constexpr int kSoundNoSuchEndpointCode = 5;

// An endpoint's own sample format, as the server describes it.
struct SoundEndpointFormat {
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    bool frontLeftRight = false;  // the channel map is exactly front-left, front-right
    bool float32 = false;         // 32-bit IEEE float samples
    // Linear integer PCM of 8, 16 or 24 significant bits, whose conversion to float is exact; 0 for
    // anything else (32-bit integers, companded formats, float).
    std::uint32_t integerBits = 0;
};

// A named endpoint: a sink (render) or a source that is not a monitor (capture).
struct SoundEndpointState {
    bool capture = false;
    bool active = false;
    SoundEndpointFormat format;
};

// One piece of captured audio as the capture loop reads it, valid until it is released.
struct SoundCapturePacket {
    const float* samples = nullptr;  // 2 x frameCount interleaved left, right; may be null when silent
    std::uint32_t frameCount = 0;
    std::uint64_t devicePosition = 0;  // frames delivered since the stream began
    std::uint64_t time100ns = 0;       // source clock of the first frame
    bool silent = false;
    bool discontinuity = false;   // frames were lost before this packet
    bool timestampError = false;  // the time could not be taken
};

// A capture stream on one endpoint (a source, or a sink's monitor for loopback), used by one thread.
// Every call throws SoundCallError when the server refuses it.
class SoundCaptureStream {
public:
    virtual ~SoundCaptureStream() = default;
    // The record buffer: the most audio the server holds for the stream.
    virtual std::uint32_t bufferFrames() const = 0;
    // Signalled whenever packets may have become readable; the reader consumes it.
    virtual const WakeEvent& captureEvent() const = 0;
    // Starts recording; audio from before the start, and audio that cannot be timed yet, never reaches
    // a packet. Returns once the first packet can be timed, or false when `stop` is signalled first.
    virtual bool start(const WakeEvent& stop) = 0;
    virtual void stop() = 0;
    // Frames in the next packet, 0 when none is readable.
    virtual std::uint32_t nextPacketFrames() = 0;
    virtual SoundCapturePacket readPacket() = 0;
    virtual void releasePacket(std::uint32_t frameCount) = 0;
};

// The loopback clock keeper: a playback stream of silence that keeps a sink rendering, so that its
// monitor delivers audio (and times) even when nothing else plays. Its buffer is filled with silence
// when it opens.
class SoundKeeperStream {
public:
    virtual ~SoundKeeperStream() = default;
    virtual std::uint32_t bufferFrames() const = 0;
    // Signalled whenever the keeper may need samples; the reader consumes it.
    virtual const WakeEvent& keeperEvent() const = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // Frames written and not yet played.
    virtual std::uint32_t paddingFrames() = 0;
    virtual void writeSilence(std::uint32_t frameCount) = 0;
};

// One reading of a playback stream's device clock: positionFrames frames had left the device when the
// clock's source counter (at kSourceClockFrequency) read observedSourceCount. A reading may be dated a
// little early, never late, so the position is never behind the device at its date.
struct SoundPlaybackClock {
    std::uint64_t positionFrames = 0;
    std::uint64_t observedSourceCount = 0;
    // The device itself reported this position, in a reading made since the stream last started; never an
    // estimate carried forward from an older reading.
    bool exact = false;
};

// A playback stream of 48 kHz stereo float32 on one sink, created corked and empty, used by one thread.
// Every call throws SoundCallError when the server refuses it.
class SoundPlaybackStream {
public:
    virtual ~SoundPlaybackStream() = default;
    // The event the stream signals whenever the device may have room; the writer consumes it. It must
    // outlive the stream.
    virtual void bindRenderEvent(const WakeEvent& renderEvent) = 0;
    // The most frames the stream keeps written and not yet played.
    virtual std::uint32_t bufferFrames() = 0;
    // Device clock units per second.
    virtual std::uint64_t clockFrequency() = 0;
    // Frames written and not yet played, from a fresh reading of the device.
    virtual std::uint32_t paddingFrames() = 0;
    // The device clock as of the reading paddingFrames took.
    virtual SoundPlaybackClock clockPosition() = 0;
    // Room for frameCount interleaved stereo frames, held until releaseBuffer; null when the device gave
    // none.
    virtual float* getBuffer(std::uint32_t frameCount) = 0;
    // Queues the held buffer's first frameCount frames for playing; 0 discards it.
    virtual void releaseBuffer(std::uint32_t frameCount) = 0;
    // Uncorks: the device starts playing what was written.
    virtual void start() = 0;
    virtual void stop() = 0;
    // Drops everything written and not yet played.
    virtual void reset() = 0;
};

// The sound server of the session as the audio subsystem uses it: its endpoints and its streams.
class SoundServer {
public:
    virtual ~SoundServer() = default;

    // Every endpoint with the server's defaults. Fails with failureMessage when the server cannot be
    // reached, refuses a query or does not answer within a few seconds; never starts a server.
    virtual SoundServerEndpoints readEndpoints(const char* failureMessage) const = 0;

    // The named endpoint, or empty when there is none (a monitor source is not an endpoint). Throws
    // SoundCallError when the server cannot be asked.
    virtual std::optional<SoundEndpointState> describeEndpoint(const std::string& name) const = 0;

    // A capture stream on a source, or with loopback on the sink's monitor, in the endpoint's own format
    // (integer PCM is converted to float exactly), its times on `clock`. Throws SoundCallError.
    virtual std::unique_ptr<SoundCaptureStream> openCaptureStream(const std::string& name, bool loopback,
                                                                  const Clock& clock) const = 0;
    // The loopback clock keeper of a sink. Throws SoundCallError.
    virtual std::unique_ptr<SoundKeeperStream> openKeeperStream(const std::string& sinkName) const = 0;
    // A playback stream on a sink, its clock readings on `clock`. Throws SoundCallError.
    virtual std::unique_ptr<SoundPlaybackStream> openPlaybackStream(const std::string& sinkName,
                                                                    const Clock& clock) const = 0;
};

// The session's own server (PulseAudio, or PipeWire's pulse server), found the platform's usual way.
const SoundServer& sessionSoundServer();

}  // namespace vexlor::xs
