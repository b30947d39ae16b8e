/*
 * Tests the file reader and writer returned by openFileReader and openFileWriter. A read fills a
 * caller's span and returns the byte count, which is 0 at end of file. Failures while opening,
 * writing, flushing or finishing surface as runtime errors, and failureOf captures their text. The
 * writer tests use the Linux device /dev/full, which refuses every write for lack of space, to
 * show that a failure stays in place.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/failure.h"
#include "support/temp_dir.h"
#include "transport/file_stream.h"

namespace vexlor::xs {
namespace {

using test::failureOf;

TEST(FileReader, ReadsInSpansUntilZero) {
    test::TempDir dir;
    test::writeFileBytes(dir / "in.bin", std::string(10'000, 'x'));
    test::writeFileBytes(dir / "empty.bin", "");
    auto reader = openFileReader(dir / "in.bin");
    std::vector<std::byte> span(4096);
    std::vector<std::uint64_t> counts;
    for (int i = 0; i < 4; ++i) {
        counts.push_back(reader->read(span));
    }
    // 10,000 bytes through a 4,096-byte span gives two full reads, then 10,000 - 8,192 = 1,808,
    // then 0 at the end.
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{4096, 4096, 1808, 0}));
    EXPECT_EQ(reader->read({}), 0u);
    EXPECT_EQ(openFileReader(dir / "empty.bin")->read(span), 0u);
}

TEST(FileReader, ReadsAFileAnotherWriterHoldsOpen) {
    test::TempDir dir;
    std::ofstream holder(dir / "live.bin", std::ios::binary);
    // The flush puts the three bytes into the file while holder still keeps it open for writing.
    holder << "abc" << std::flush;
    auto reader = openFileReader(dir / "live.bin");
    std::vector<std::byte> span(16);
    EXPECT_EQ(reader->read(span), 3u);
}

TEST(FileStreams, OpenFailuresNameThePath) {
    test::TempDir dir;
    const auto missing = dir / "missing.bin";
    const auto inMissingDir = dir / "no" / "out.bin";
    EXPECT_EQ(failureOf([&] { openFileReader(missing); }), "Unable to open VXLF input stream: " + missing.string());
    // A directory opens but reads nothing, which must not pass for an empty input.
    EXPECT_EQ(failureOf([&] { openFileReader(dir.path()); }),
              "Unable to open VXLF input stream: " + dir.path().string());
    EXPECT_EQ(failureOf([&] { openFileWriter(inMissingDir); }),
              "Unable to open VXLF output stream: " + inMissingDir.string());
    // The failed writer does not create the missing parent directory.
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST(FileWriter, TruncatesAnExistingFile) {
    test::TempDir dir;
    test::writeFileBytes(dir / "out.bin", "previous content");
    {
        auto writer = openFileWriter(dir / "out.bin");
        // Opening alone truncates the file, before any write or flush.
        EXPECT_EQ(std::filesystem::file_size(dir / "out.bin"), 0u);
        const std::string text = "new";
        writer->write(std::as_bytes(std::span(text)));
        writer->flush();
    }
    EXPECT_EQ(test::readFileBytes(dir / "out.bin"), "new");
}

TEST(FileWriter, FullDeviceFailsAndStaysFailed) {
    const std::vector<std::byte> small(100);
    const std::vector<std::byte> large(1 << 20);
    {
        auto writer = openFileWriter("/dev/full");
        writer->write(small);  // still in the stream's buffer
        // The first failure appears only when finish pushes the buffered bytes out.
        EXPECT_EQ(failureOf([&] { writer->finish(); }), "VXLF file output flush failed.");
    }
    {
        auto writer = openFileWriter("/dev/full");
        writer->write(small);
        EXPECT_EQ(failureOf([&] { writer->flush(); }), "VXLF file output flush failed.");
        // After a failed flush the writer stays failed: even a small write now throws, and so does
        // a second flush.
        EXPECT_EQ(failureOf([&] { writer->write(small); }), "VXLF file output write failed.");
        EXPECT_EQ(failureOf([&] { writer->flush(); }), "VXLF file output flush failed.");
    }
    {
        auto writer = openFileWriter("/dev/full");
        // A 1 MiB write fails at the write call itself rather than at a later flush, and the next
        // small write fails as well.
        EXPECT_EQ(failureOf([&] { writer->write(large); }), "VXLF file output write failed.");
        EXPECT_EQ(failureOf([&] { writer->write(small); }), "VXLF file output write failed.");
    }
}

}  // namespace
}  // namespace vexlor::xs
