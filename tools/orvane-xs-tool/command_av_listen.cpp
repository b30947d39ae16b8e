// av-listen: the listening end of one AV packet stream (what publish-av sends), watched from outside the
// sender. It checks every packet as a receiver does and reports packets of each kind, repeats, sequence
// gaps and how late video packets arrived for their presentation times. Given the sending worker's pid
// file, it also reads the worker's CPU per thread when two chosen video packets arrive and reports it per
// video packet. Exit 0 when the stream was ok: strictly valid and continuous, without a gap, ended between
// packets; 1 otherwise, with the reason on standard error and in the JSON line.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>

#include "av_stream_statistics.h"
#include "platform/clock.h"
#include "thread_cpu.h"
#include "tool_command.h"
#include "transport/avio_stream.h"
#include "wire/av_assembler.h"

namespace vexlor::xs::tool {
namespace {

// The worker's per-thread CPU between two video packet counts. After the first it is read again at every
// video packet, so that a worker that fails before the second still leaves its figures up to its last one.
class WorkerCpuWatch {
public:
    // fromPackets and toPackets are video packet counts; nothing is read until observe sees the
    // count reach fromPackets.
    WorkerCpuWatch(std::optional<std::string> pidFile, std::uint64_t fromPackets, std::uint64_t toPackets)
        : pidFile_(std::move(pidFile)), fromPackets_(fromPackets), toPackets_(toPackets) {}

    void observe(std::uint64_t videoPackets) {
        // observe runs after every chunk, and most chunks finish no video packet; an unchanged
        // count returns here, and so does a count of 0 before the first reading, since toCount_
        // starts at 0.
        if (!pidFile_ || !note_.empty() || done_ || videoPackets == toCount_) {
            return;
        }
        try {
            // One chunk can finish several packets, so the count may pass fromPackets; fromCount_
            // keeps the count actually seen, and that is the interval's start.
            if (fromNs_ == 0 && videoPackets >= fromPackets_) {
                pid_ = readPid();
                begin_ = readThreadCpu(pid_);
                fromNs_ = steadyNowNs();
                fromCount_ = videoPackets;
                toCount_ = videoPackets;
            } else if (fromNs_ != 0) {
                // A thread that has ended keeps its last reading.
                for (auto& [tid, thread] : readThreadCpu(pid_)) end_[tid] = std::move(thread);
                toNs_ = steadyNowNs();
                toCount_ = videoPackets;
                // With FROM:TO 10:20 the watch stops at the first reading taken at a count of 20
                // or more.
                done_ = videoPackets >= toPackets_;
            }
        } catch (const std::exception&) {
            // The worker has ended: the last reading stands.
            if (fromNs_ == 0) note_ = "cannot read the worker's threads";
            // A failed first reading leaves a note, and the note stops all later readings. A
            // failure after the first reading ends the watch and keeps the figures from the last
            // good one.
            done_ = fromNs_ != 0;
        }
    }

    bool watching() const { return pidFile_.has_value(); }
    bool measured() const { return toNs_ != 0; }
    // Why the figures fall short of the interval asked for, or "" when they cover it.
    std::string note() const {
        if (!note_.empty()) return note_;
        if (toCount_ >= toPackets_) return "";
        // Names the count that was still awaited: fromPackets when no reading was taken, otherwise
        // toPackets.
        return "the stream ended before video packet " + std::to_string(fromNs_ == 0 ? fromPackets_ : toPackets_);
    }
    std::uint64_t firstPacket() const { return fromCount_; }
    std::uint64_t lastPacket() const { return toCount_; }
    // When measured() is true this is above 0, since a second reading only happens at a count
    // other than fromCount_.
    std::uint64_t videoPackets() const { return toCount_ - fromCount_; }
    double seconds() const { return static_cast<double>(toNs_ - fromNs_) / 1e9; }
    std::map<std::string, double> msPerVideoPacket() const {
        std::map<std::string, double> perPacket;
        for (const auto& [name, seconds] : cpuSecondsByName(begin_, end_)) {
            // Each CPU figure is turned into ms per video packet: 0.5 s over 100 packets gives 5
            // ms.
            perPacket[name] = seconds * 1000.0 / static_cast<double>(videoPackets());
        }
        return perPacket;
    }

private:
    int readPid() const {
        std::ifstream file(*pidFile_);
        int pid = 0;
        // The file must start with a positive integer; an empty or unreadable file throws, and
        // observe turns that into its note.
        if (!(file >> pid) || pid <= 0) {
            throw std::runtime_error("no worker pid in " + *pidFile_);
        }
        return pid;
    }

    std::optional<std::string> pidFile_;
    std::uint64_t fromPackets_;
    std::uint64_t toPackets_;
    std::string note_;
    int pid_ = 0;
    std::map<int, ThreadCpu> begin_;
    std::map<int, ThreadCpu> end_;
    std::int64_t fromNs_ = 0;
    std::int64_t toNs_ = 0;
    std::uint64_t fromCount_ = 0;
    std::uint64_t toCount_ = 0;
    bool done_ = false;
};

// The worker's threads in the order of a frame's path, with what each does, for people reading the report.
constexpr std::array<std::pair<const char*, const char*>, 6> kThreadRoles{{
    {"xs-video", "xs-video (screen read + conversion)"},
    {"xs-convert", "xs-convert (conversion workers)"},
    {"xs-encode", "xs-encode (encoder workers)"},
    {"main", "main (encode share, packetise, send)"},
    {"xs-audio", "xs-audio (audio capture)"},
    {"xs-pool", "xs-pool (other workers)"},
}};

std::string jsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Each side must be all digits: "10:20" gives {10, 20}, while "0:5", "5:5", "5:3", "5:" and
// "5:20x" are rejected. A number too large for 64 bits leaves its value at 0 and is rejected too.
std::pair<std::uint64_t, std::uint64_t> parseRange(const std::string& text) {
    const std::size_t colon = text.find(':');
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    const char* end = text.data() + text.size();
    if (colon == std::string::npos ||
        std::from_chars(text.data(), text.data() + colon, from).ptr != text.data() + colon ||
        std::from_chars(text.data() + colon + 1, end, to).ptr != end || from == 0 || to <= from) {
        throw UsageError("--cpu-video-packets must be FROM:TO with 0 < FROM < TO");
    }
    return {from, to};
}

// Why the stream is not ok, or "" when it is.
std::string verdict(const std::string& inputFailure, const std::string& streamFailure,
                    const AvStreamStatistics& statistics) {
    // The first reason found wins, so an input failure hides a gap, and a gap is reported in the
    // statistics' words before the assembler's failure.
    if (!inputFailure.empty()) return "input failed: " + inputFailure;
    if (!statistics.headerFailure().empty()) return "undecodable packet header: " + statistics.headerFailure();
    if (statistics.gaps() != 0) {
        return "sequence gap: " + statistics.firstGap() + " (" + std::to_string(statistics.gaps()) + " gaps, " +
               std::to_string(statistics.missingPackets()) + " packets missing)";
    }
    if (!streamFailure.empty()) return streamFailure;
    // The statistics still held part of a packet when the stream ended.
    if (statistics.bufferedBytes() != 0) return "the stream ended inside a packet";
    if (statistics.audioPackets() + statistics.videoPackets() == 0) return "the stream held no packet";
    return "";
}

int runAvListen(const std::vector<std::string>& arguments) {
    const ToolOptions options(arguments, {"--url", "--worker-pid-file", "--cpu-video-packets"});
    const std::string url = options.required("--url");
    const std::optional<std::string> pidFile = options.optional("--worker-pid-file");
    const auto range = options.optional("--cpu-video-packets");
    // Both options or neither: a range without a pid file would have nothing to watch.
    if (pidFile.has_value() != range.has_value()) {
        throw UsageError("--worker-pid-file and --cpu-video-packets go together");
    }
    // Without a range the 1:2 default is never used, because the watch is then not watching.
    const auto [fromPackets, toPackets] = range ? parseRange(*range) : std::pair<std::uint64_t, std::uint64_t>{1, 2};
    WorkerCpuWatch watch(pidFile, fromPackets, toPackets);

    AvStreamStatistics statistics;
    AvPacketAssembler assembler;
    std::string inputFailure;
    std::string streamFailure;
    try {
        const std::unique_ptr<ByteStreamReader> reader = openAvioReader(url);
        // The buffer is one assembler chunk, so each read can go to the assembler as it is.
        std::vector<std::byte> buffer(AvPacketAssembler::maxChunkBytes);
        for (;;) {
            const std::uint64_t received = reader->read(buffer);
            // The arrival time is taken once per read, right after it returns; every packet the
            // chunk finishes shares it.
            const std::int64_t arrivalNs = steadyNowNs();
            // A read of 0 bytes is the end of the stream.
            if (received == 0) {
                break;
            }
            const std::span<const std::byte> chunk(buffer.data(), static_cast<std::size_t>(received));
            // The statistics see every chunk, even after the assembler has failed, so the counts
            // cover the whole stream.
            statistics.push(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()), arrivalNs);
            // Once the assembler has failed it gets no more chunks, and its first failure is the
            // one kept.
            if (streamFailure.empty()) {
                try {
                    assembler.push(chunk);
                } catch (const std::exception& error) {
                    streamFailure = error.what();
                }
            }
            // The watch is passed the video count after each chunk, so its readings follow the
            // packets as they arrive.
            watch.observe(statistics.videoPackets());
        }
    } catch (const std::exception& error) {
        inputFailure = error.what();
    }
    const std::string failure = verdict(inputFailure, streamFailure, statistics);
    const auto lateness = statistics.lateness();

    std::fprintf(stderr,
                 "av-listen: %llu audio and %llu video packets (%llu repeats), sequence %llu..%llu, %llu gaps, "
                 "%.1f MB\n",
                 static_cast<unsigned long long>(statistics.audioPackets()),
                 static_cast<unsigned long long>(statistics.videoPackets()),
                 static_cast<unsigned long long>(statistics.repeatedVideoPackets()),
                 static_cast<unsigned long long>(statistics.firstSequence()),
                 static_cast<unsigned long long>(statistics.lastSequence()),
                 static_cast<unsigned long long>(statistics.gaps()), static_cast<double>(statistics.bytes()) / 1e6);
    if (lateness) {
        std::fprintf(stderr,
                     "av-listen: video lateness (arrival on CLOCK_MONOTONIC minus presentationTimeNs, relative to "
                     "the smallest such difference of the run): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                     lateness->p50Ms, lateness->p99Ms, lateness->maxMs);
    }
    std::string cpuJson;
    if (watch.watching() && watch.measured()) {
        const auto perPacket = watch.msPerVideoPacket();
        std::fprintf(stderr, "av-listen: worker CPU per video packet, video packets %llu..%llu over %.1f s:\n",
                     static_cast<unsigned long long>(watch.firstPacket()),
                     static_cast<unsigned long long>(watch.lastPacket()), watch.seconds());
        double total = 0.0;
        // Known threads are printed first in the order of a frame's path; the loop below adds any
        // other thread names, and total sums every name.
        for (const auto& [name, role] : kThreadRoles) {
            const auto found = perPacket.find(name);
            if (found != perPacket.end()) std::fprintf(stderr, "  %-40s %7.2f ms\n", role, found->second);
        }
        for (const auto& [name, ms] : perPacket) {
            total += ms;
            const bool known = std::any_of(kThreadRoles.begin(), kThreadRoles.end(),
                                           [&](const auto& role) { return name == role.first; });
            if (!known) std::fprintf(stderr, "  %-40s %7.2f ms\n", name.c_str(), ms);
            cpuJson += (cpuJson.empty() ? "" : ",") + jsonString(name) + ":" + std::to_string(ms);
        }
        std::fprintf(stderr, "  %-40s %7.2f ms\n", "total", total);
        // Each fragment starts with a comma so it can be appended inside the JSON object built
        // below.
        cpuJson = ",\"workerCpu\":{\"videoPackets\":" + std::to_string(watch.videoPackets()) +
                  ",\"seconds\":" + std::to_string(watch.seconds()) + ",\"msPerVideoPacket\":{" + cpuJson + "}}";
    } else if (watch.watching()) {
        std::fprintf(stderr, "av-listen: no worker CPU figures\n");
    }
    // The note is shown even when figures exist, such as when the stream ended after the first
    // reading but before TO.
    if (watch.watching() && !watch.note().empty()) {
        std::fprintf(stderr, "av-listen: worker CPU figures fall short: %s\n", watch.note().c_str());
        cpuJson += ",\"workerCpuNote\":" + jsonString(watch.note());
    }

    // One JSON line goes to standard output while the human-readable lines go to standard error;
    // the lateness keys appear only when some video packet arrived.
    std::string json = std::string("{\"ok\":") + (failure.empty() ? "true" : "false");
    json += ",\"audioPackets\":" + std::to_string(statistics.audioPackets());
    json += ",\"videoPackets\":" + std::to_string(statistics.videoPackets());
    json += ",\"repeatedVideoPackets\":" + std::to_string(statistics.repeatedVideoPackets());
    json += ",\"firstSequence\":" + std::to_string(statistics.firstSequence());
    json += ",\"lastSequence\":" + std::to_string(statistics.lastSequence());
    json += ",\"gaps\":" + std::to_string(statistics.gaps());
    json += ",\"missingPackets\":" + std::to_string(statistics.missingPackets());
    json += ",\"bytes\":" + std::to_string(statistics.bytes());
    if (lateness) {
        json += ",\"latenessP50Ms\":" + std::to_string(lateness->p50Ms);
        json += ",\"latenessP99Ms\":" + std::to_string(lateness->p99Ms);
        json += ",\"latenessMaxMs\":" + std::to_string(lateness->maxMs);
    }
    json += cpuJson;
    if (!failure.empty()) json += ",\"failure\":" + jsonString(failure);
    std::printf("%s}\n", json.c_str());
    if (!failure.empty()) {
        std::fprintf(stderr, "av-listen: stream not ok: %s\n", failure.c_str());
        // Exit status 1 when the stream was not ok, 0 below when it was.
        return 1;
    }
    std::fprintf(stderr, "av-listen: stream ok\n");
    return 0;
}

// Registers av-listen with its usage text and runAvListen when the program starts.
const ToolCommandRegistration registration(
    {"av-listen", "--url srt://127.0.0.1:P?mode=listener [--worker-pid-file F --cpu-video-packets FROM:TO]",
     runAvListen});

}  // namespace
}  // namespace vexlor::xs::tool
