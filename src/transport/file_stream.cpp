/*
 * Adapts std::ifstream and std::ofstream, opened in binary mode, to the ByteStreamReader and
 * ByteStreamWriter interfaces for local files. Each factory opens its file at once, so a path that
 * cannot be opened throws from openFileReader or openFileWriter rather than on first use. After
 * that, each call maps stream state onto the interface contract: a short or failed read returns
 * the count it got, and a failed write, flush or close throws.
 */
#include "transport/file_stream.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace vexlor::xs {

namespace {

class FileByteStreamReader final : public ByteStreamReader {
public:
    explicit FileByteStreamReader(const std::filesystem::path& path) : input_(path, std::ios::binary) {
        // A directory opens as a stream that reads nothing, which would pass for an empty input.
        std::error_code ignored;
        if (!input_ || std::filesystem::is_directory(path, ignored)) {
            throw std::runtime_error("Unable to open VXLF input stream: " + path.string());
        }
    }

    // An empty span returns 0, which the contract defines as end of input, so a caller has to pass
    // a non-empty buffer to read anything.
    std::uint64_t read(std::span<std::byte> destination) override {
        if (destination.empty()) {
            return 0;
        }
        // istream::read stops early at end of file and sets eofbit and failbit. gcount then gives
        // the short count, and every later call reads nothing and so yields 0.
        input_.read(reinterpret_cast<char*>(destination.data()), static_cast<std::streamsize>(destination.size()));
        // A read error ends the input like the end of the file does; the caller sees 0 next time.
        return static_cast<std::uint64_t>(input_.gcount());
    }

private:
    std::ifstream input_;
};

class FileByteStreamWriter final : public ByteStreamWriter {
public:
    explicit FileByteStreamWriter(const std::filesystem::path& path)
        : output_(path, std::ios::binary | std::ios::out | std::ios::trunc) {
        if (!output_) {
            throw std::runtime_error("Unable to open VXLF output stream: " + path.string());
        }
    }

    // A failed write leaves failbit or badbit set until cleared. One failure therefore makes every
    // later write, flush and finish throw too.
    void write(std::span<const std::byte> source) override {
        output_.write(reinterpret_cast<const char*>(source.data()), static_cast<std::streamsize>(source.size()));
        if (!output_) {
            throw std::runtime_error("VXLF file output write failed.");
        }
    }

    void flush() override {
        output_.flush();
        if (!output_) {
            throw std::runtime_error("VXLF file output flush failed.");
        }
    }

    // Closing after the flush reports a failure that only the close itself sees. A closed stream
    // fails any further write, which keeps to the rule that only destruction follows finish.
    void finish() override {
        flush();
        output_.close();
        if (!output_) {
            throw std::runtime_error("VXLF file output flush failed.");
        }
    }

private:
    std::ofstream output_;
};

}  // namespace

std::unique_ptr<ByteStreamReader> openFileReader(const std::filesystem::path& path) {
    return std::make_unique<FileByteStreamReader>(path);
}

std::unique_ptr<ByteStreamWriter> openFileWriter(const std::filesystem::path& path) {
    return std::make_unique<FileByteStreamWriter>(path);
}

}  // namespace vexlor::xs
