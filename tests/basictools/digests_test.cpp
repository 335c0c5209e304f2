/*
 * Tests the digest functions against known values, hashing both the whole text and one byte at a
 * time, and checks Reset and the restart after a final digest. It also digests files of sizes near
 * the hashing slices, where the single-digest helpers must agree with the combined read. Finally
 * it checks that paths which are not regular files are refused and that hashing from an open
 * descriptor starts at its current offset.
 */
#include "Digests.h"
#include "Md5.h"
#include "TempDir.h"
#include "TestContent.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

using namespace Vandrel;
using TestSupport::TempDir;

TEST(DigestsTest, KnownDigestsInOnePieceAndInSeveral)
{
    struct Row {
        std::string text;
        const char* md5;
        const char* sha256;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Digests::Md5Hex(row.text), row.md5);
        EXPECT_EQ(Digests::Sha256Hex(row.text), row.sha256);
        Digests::Md5 md5;
        Digests::Sha256 sha256;
        // Bytes fed before Reset must not reach the result, so the byte-by-byte MD5 must still
        // match the row.
        md5.Update("garbage", 7);
        md5.Reset();
        for (const char c : row.text) {
            md5.Update(&c, 1);
            sha256.Update(&c, 1);
        }
        EXPECT_EQ(md5.FinalHex(), row.md5);
        EXPECT_EQ(sha256.FinalHex(), row.sha256);
        // The expected text is the first row's MD5, the digest of no bytes.
        EXPECT_EQ(md5.FinalHex(), "d41d8cd98f00b204e9800998ecf8427e") << "a digest starts over once finished";
    }
}

// Sizes around the reads and the slices handed to the hashing threads (256 KiB), and past the four
// slices under way at a time, so that every buffer is filled again.
TEST(DigestsTest, FilesOfEverySizeAroundTheSlices)
{
    TempDir dir;
    constexpr std::size_t kSlice = 256 * 1024;
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, kSlice - 1, kSlice, kSlice + 1, 4 * kSlice, 9 * kSlice + 3}) {
        const std::string content = TestSupport::TestContent(size, static_cast<unsigned>(size % 251));
        const std::string path = dir.WriteFile("file", content);
        Digests::FileDigests both;
        std::string error;
        ASSERT_TRUE(Digests::DigestFile(path, Digests::kMd5 | Digests::kSha256, both, error)) << error;
        EXPECT_EQ(both.size, size);
        // MD5 is compared with TestSupport::Md5 rather than Digests' own one-shot function;
        // SHA-256 is compared with Digests::Sha256Hex of the whole text.
        EXPECT_EQ(both.md5, TestSupport::Md5(content)) << size;
        EXPECT_EQ(both.sha256, Digests::Sha256Hex(content)) << size;

        // For every size, the single-digest helpers must give the same text as the combined read.
        std::string md5;
        std::string sha256;
        ASSERT_TRUE(Digests::Md5OfFile(path, md5, error)) << error;
        ASSERT_TRUE(Digests::Sha256OfFile(path, sha256, error)) << error;
        EXPECT_EQ(md5, both.md5) << size;
        EXPECT_EQ(sha256, both.sha256) << size;
    }
}

TEST(DigestsTest, OnlyARegularFileIsRead)
{
    TempDir dir;
    // A FIFO exists but is not a regular file; under POSIX, a blocking read-only open of one
    // without a writer waits.
    ASSERT_EQ(mkfifo((dir.Str() + "/fifo").c_str(), 0600), 0);
    // The empty name leaves the folder's own path with a trailing slash, which is a directory.
    for (const std::string name : {"missing", "fifo", ""}) {
        Digests::FileDigests digests;
        std::string error;
        EXPECT_FALSE(Digests::DigestFile(dir.Str() + "/" + name, Digests::kMd5, digests, error)) << name;
        // Each refusal must name the path in its error.
        EXPECT_NE(error.find(dir.Str()), std::string::npos) << error;
    }

    // From an open descriptor: the bytes from its offset on, and only the digests asked for.
    const std::string path = dir.WriteFile("file", "xxabc");
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Skipping two bytes leaves "abc", so the size is 3 and the MD5 is the second row's. SHA-256
    // stays empty because only kMd5 was asked for.
    ASSERT_EQ(lseek(fd.Get(), 2, SEEK_SET), 2);
    Digests::FileDigests digests;
    std::string error;
    ASSERT_TRUE(Digests::DigestFile(fd.Get(), Digests::kMd5, digests, error)) << error;
    EXPECT_EQ(digests.size, 3u);
    EXPECT_EQ(digests.md5, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(digests.sha256, "");
}
