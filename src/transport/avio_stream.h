#pragma once

#include <memory>
#include <string_view>

#include "transport/avio_control.h"
#include "transport/byte_stream.h"

namespace vexlor::xs {

// Byte streams on FFmpeg AVIO URLs (srt://, tcp://, ...), options inside the URL. Opening has a 5 s
// budget, each read, write and flush 1 s; a null control gives the stream a private one. Destroying a
// stream cancels its control, so every other stream that shares it stops too.
//
// An orderly close of an SRT peer ends the input (read returns 0) like a TCP close does, although
// libavformat reports it as an I/O error. An SRT writer's finish returns once the peer has acknowledged
// every byte and has had its latency to hand them to its reader, or once the peer has ended the
// connection itself; a peer that does not take the tail fails it.
std::unique_ptr<ByteStreamReader> openAvioReader(std::string_view url, std::shared_ptr<AvioControl> control = nullptr);
std::unique_ptr<ByteStreamWriter> openAvioWriter(std::string_view url, std::shared_ptr<AvioControl> control = nullptr);

}  // namespace vexlor::xs
