#include "Md5.h"
#include "TempDir.h"
#include "TestContent.h"
#include "resources/Check.h"
#include "resources/TrailingChecksum.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace fs = boost::filesystem;
using Vandrel::TestSupport::Md5;
using Vandrel::TestSupport::TempDir;
using Vandrel::TestSupport::TestContent;
using Vandrel::UpdateManager::Check::TrailingChecksum;

namespace {

// Writes `content` at `offset` of `file` (which must exist) and flushes it to the system.
void WriteAt(const fs::path& file, std::int64_t offset, const std::string& content)
{
    std::fstream out(file.string(), std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(offset);
    out << content;
}

}  // namespace

TEST(TrailingChecksumTest, FollowsAWriterChunkByChunk)
{
    TempDir dir;
    const fs::path file = dir.Path() / "f.bin";
    std::ofstream(file.string()).close();
    const std::string content = TestContent(1000003, 'a');
    TrailingChecksum hasher(file, 0);
    for (std::size_t at = 0; at < content.size(); at += 8191) {
        const std::string chunk = content.substr(at, 8191);
        WriteAt(file, static_cast<std::int64_t>(at), chunk);
        hasher.Advance(static_cast<std::int64_t>(at + chunk.size()));
    }
    EXPECT_EQ(hasher.Finish(static_cast<std::int64_t>(content.size())), Md5(content));
}

TEST(TrailingChecksumTest, NeverReadsPastTheFinalMark)
{
    // A resumed download rewrites the tail of a partial file: the hasher may only read the
    // prefix before the writer has passed, so the stale tail never reaches the digest.
    TempDir dir;
    const fs::path file = dir.Path() / "f.bin";
    const std::string prefix = TestContent(70000, 'p');
    std::ofstream(file.string(), std::ios::binary) << prefix << std::string(32768, 'X');
    TrailingChecksum hasher(file, static_cast<std::int64_t>(prefix.size()));
    const std::string rest = TestContent(200000, 'r');
    WriteAt(file, static_cast<std::int64_t>(prefix.size()), rest);
    hasher.Advance(static_cast<std::int64_t>(prefix.size() + rest.size()));
    EXPECT_EQ(hasher.Finish(static_cast<std::int64_t>(prefix.size() + rest.size())), Md5(prefix + rest));
}

TEST(TrailingChecksumTest, RestartForgetsWhatWasHashed)
{
    TempDir dir;
    const fs::path file = dir.Path() / "f.bin";
    const std::string first = TestContent(300000, 'x');
    std::ofstream(file.string(), std::ios::binary) << first;
    TrailingChecksum hasher(file, static_cast<std::int64_t>(first.size()));
    hasher.Restart();
    fs::resize_file(file, 0);
    const std::string second = TestContent(123457, 'y');
    WriteAt(file, 0, second);
    hasher.Advance(static_cast<std::int64_t>(second.size()));
    EXPECT_EQ(hasher.Finish(static_cast<std::int64_t>(second.size())), Md5(second));
}

TEST(TrailingChecksumTest, ShortOrMissingFileGivesNoChecksum)
{
    TempDir dir;
    const std::string file = dir.WriteFile("f.bin", "abc");
    {
        TrailingChecksum hasher(file, 3);
        EXPECT_EQ(hasher.Finish(10), "");
    }
    {
        TrailingChecksum hasher(dir.Path() / "missing", 0);
        EXPECT_EQ(hasher.Finish(0), "");
    }
    {
        TrailingChecksum hasher(file, 3);
        EXPECT_EQ(hasher.Finish(3), Md5("abc"));
    }
    TrailingChecksum abandoned(file, 1);  // destroyed without Finish: cancels and joins
}

TEST(TrailingChecksumTest, MarkAheadOfTheFileWaitsForTheBytes)
{
    // The writer announces bytes that still sit in its stream buffer: the hashing thread finds
    // the file short, and must wait for them instead of giving up.
    for (const std::size_t chunks : {0u, 1u, 3u, 40u}) {
        TempDir dir;
        const fs::path file = dir.Path() / "f.bin";
        const std::string content = TestContent(8192 * chunks + 100, 'k');
        std::ofstream out(file.string(), std::ios::binary);
        out << content.substr(0, 8192 * chunks);
        out.flush();
        TrailingChecksum hasher(file, 0);
        out << content.substr(8192 * chunks);  // 100 bytes, kept in the stream's buffer
        hasher.Advance(static_cast<std::int64_t>(content.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the hasher reads meanwhile
        out.close();
        EXPECT_EQ(hasher.Finish(static_cast<std::int64_t>(content.size())), Md5(content)) << chunks;
    }
}
