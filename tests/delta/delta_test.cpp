#include "Delta.h"
#include "ReleaseStatement.h"

#include "Digests.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>
#include <boost/filesystem/operations.hpp>
#include <zlib.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace Vandrel;
using TestSupport::ReadFile;

namespace {

// Bytes that compress poorly on their own, so that a small delta can only come from the reference.
std::string NoisyBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// Rebuild options that hold the rebuild to its promise about finished bytes: each mark names bytes of
// the output that already are the target's, the marks only grow, and the last names the whole target.
class FinishedMarks {
public:
    FinishedMarks(std::string outPath, std::string target) : mOutPath(std::move(outPath)), mTarget(std::move(target))
    {
        mOptions.finished = [this](std::uint64_t finished) {
            EXPECT_TRUE(mMarks.empty() || mMarks.back() <= finished);
            mMarks.push_back(finished);
            EXPECT_TRUE(ReadFile(mOutPath).substr(0, finished) == mTarget.substr(0, finished)) << finished;
        };
    }
    Delta::ApplyOptions& Options() { return mOptions; }
    std::size_t Count() const { return mMarks.size(); }
    void ExpectWholeTarget() const
    {
        ASSERT_FALSE(mMarks.empty());
        EXPECT_EQ(mMarks.back(), mTarget.size());
    }

private:
    std::string mOutPath;
    std::string mTarget;
    std::vector<std::uint64_t> mMarks;
    Delta::ApplyOptions mOptions;
};

class DeltaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mOld = NoisyBytes(3 << 20, 1);
        mNew = mOld;
        mNew.replace(1 << 20, 4096, NoisyBytes(4096, 2));  // a changed region
        mNew.insert(2 << 20, NoisyBytes(1000, 3));         // inserted bytes shift the rest
        mNew.erase(100, 500);                              // removed bytes
        mOldPath = mDir.WriteFile("old.zip", mOld);
        mNewPath = mDir.WriteFile("new.zip", mNew);
        mDeltaPath = mDir.Str() + "/new.delta";
        mOutPath = mDir.Str() + "/rebuilt.zip";
    }

    std::string Make()
    {
        std::string error;
        EXPECT_TRUE(Delta::MakeDelta(mOldPath, mNewPath, mDeltaPath, {}, error)) << error;
        return ReadFile(mDeltaPath);
    }

    TestSupport::TempDir mDir;
    std::string mOld, mNew, mOldPath, mNewPath, mDeltaPath, mOutPath;
};

TEST_F(DeltaTest, RebuildsTheTargetExactlyFromASmallDelta)
{
    const std::string delta = Make();
    EXPECT_LT(delta.size(), 16u * 1024u);
    std::string error;
    std::vector<double> fractions;
    FinishedMarks finished(mOutPath, mNew);
    Delta::ApplyOptions& options = finished.Options();
    options.maxOutputSize = mNew.size();
    options.referenceSha256 = Digests::Sha256Hex(mOld);
    options.progress = [&](double fraction) {
        fractions.push_back(fraction);
        return true;
    };
    ASSERT_TRUE(Delta::ApplyDelta(mOldPath, mDeltaPath, mOutPath, options, error)) << error;
    EXPECT_TRUE(ReadFile(mOutPath) == mNew);
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    // A small delta still reports its output in steps, so that hashing can follow the rebuild.
    finished.ExpectWholeTarget();
    EXPECT_GT(finished.Count(), 1u);
}

TEST_F(DeltaTest, RefusesWhatItCannotRebuildAndLeavesNoOutput)
{
    const std::string delta = Make();
    struct Case {
        const char* name;
        std::string delta;
        std::string reference;
        Delta::ApplyOptions options;
    };
    Delta::ApplyOptions tooSmall;
    tooSmall.maxOutputSize = mNew.size() - 1;
    Delta::ApplyOptions otherReference;
    otherReference.referenceSha256 = Digests::Sha256Hex("another file");
    std::string flipped = delta;
    flipped[flipped.size() / 2] ^= 0x40;
    const Case cases[] = {
        {"not a delta", "hello", mOld, {}},
        {"truncated", delta.substr(0, delta.size() - 10), mOld, {}},
        {"corrupt frame", flipped, mOld, {}},
        {"trailing bytes", delta + "x", mOld, {}},
        {"reference of another size", delta, mOld.substr(1), {}},
        {"reference with other bytes", delta, NoisyBytes(mOld.size(), 9), {}},
        {"larger than signed", delta, mOld, tooSmall},
        {"made from another reference", delta, mOld, otherReference},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mDir.WriteFile("case.delta", c.delta);
        mDir.WriteFile("case-old.zip", c.reference);
        std::string error;
        EXPECT_FALSE(
            Delta::ApplyDelta(mDir.Str() + "/case-old.zip", mDir.Str() + "/case.delta", mOutPath, c.options, error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(boost::filesystem::exists(mOutPath));
    }
}

TEST_F(DeltaTest, AStopEndsTheRebuildWithoutOutput)
{
    Make();
    Delta::ApplyOptions options;
    options.progress = [](double) { return false; };
    std::string error;
    EXPECT_FALSE(Delta::ApplyDelta(mOldPath, mDeltaPath, mOutPath, options, error));
    EXPECT_EQ(error, "stopped");
    EXPECT_FALSE(boost::filesystem::exists(mOutPath));
}

// Text that deflate compresses well and in many blocks, unlike noise.
std::string Words(std::size_t size, unsigned seed)
{
    static const char* const words[] = {"window ", "update ", "return ", "value ", "(index) ", "{\n", "}\n", "42 "};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size)
        text += words[random() % 8];
    text.resize(size);
    return text;
}

// An entry of a zip written by WriteZip: stored, or deflated by zlib with these settings.
struct ZipFile {
    std::string name;
    std::string data;
    bool deflated = true;
    int memLevel = 8;
    int strategy = Z_DEFAULT_STRATEGY;
};

void Put(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string Deflate(const ZipFile& file)
{
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, -15, file.memLevel, file.strategy);
    std::string out(deflateBound(&stream, file.data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data.data()));
    stream.avail_in = static_cast<uInt>(file.data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A zip archive of `files` in this order: local headers and data, central directory, end record.
std::string WriteZip(const std::vector<ZipFile>& files)
{
    std::string zip;
    std::string directory;
    for (const ZipFile& file : files) {
        const std::string data = file.deflated ? Deflate(file) : file.data;
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(file.data.data()), file.data.size());
        std::string common;  // version needed .. name length, shared by both headers
        Put(common, 20, 2);
        Put(common, 0, 2);
        Put(common, file.deflated ? 8 : 0, 2);
        Put(common, 0, 4);
        Put(common, crc, 4);
        Put(common, data.size(), 4);
        Put(common, file.data.size(), 4);
        Put(common, file.name.size(), 2);
        Put(common, 0, 2);
        Put(directory, 0x02014b50, 4);
        Put(directory, 20, 2);
        directory += common;
        Put(directory, 0, 6);  // comment length, disk, internal attributes
        Put(directory, 0, 4);
        Put(directory, zip.size(), 4);
        directory += file.name;
        Put(zip, 0x04034b50, 4);
        zip += common + file.name + data;
    }
    const std::size_t directoryOffset = zip.size();
    zip += directory;
    Put(zip, 0x06054b50, 4);
    Put(zip, 0, 4);
    Put(zip, files.size(), 2);
    Put(zip, files.size(), 2);
    Put(zip, directory.size(), 4);
    Put(zip, directoryOffset, 4);
    Put(zip, 0, 2);
    return zip;
}

// The same archive written by Poco's Zip (deflated through zlib), as a maker's tool would.
std::string PocoZip(const std::vector<ZipFile>& files)
{
    std::ostringstream zip;
    Poco::Zip::Compress compress(zip, true);
    for (const ZipFile& file : files) {
        std::istringstream data(file.data);
        compress.addFile(data, Poco::DateTime(), Poco::Path(file.name), Poco::Zip::ZipCommon::CM_DEFLATE);
    }
    compress.close();
    return zip.str();
}

class ZipDeltaTest : public ::testing::Test {
protected:
    // Makes a delta from `oldZip` to `newZip` and rebuilds it; returns the delta (empty on a failure).
    std::string RoundTrip(const std::string& oldZip, const std::string& newZip, Delta::MakeOptions options = {})
    {
        const std::string oldPath = mDir.WriteFile("old.zip", oldZip);
        const std::string newPath = mDir.WriteFile("new.zip", newZip);
        std::string error;
        if (!Delta::MakeDelta(oldPath, newPath, mDeltaPath, options, error)) {
            ADD_FAILURE() << error;
            return "";
        }
        FinishedMarks finished(mOutPath, newZip);
        if (!Delta::ApplyDelta(oldPath, mDeltaPath, mOutPath, finished.Options(), error)) {
            ADD_FAILURE() << error;
            return "";
        }
        EXPECT_TRUE(ReadFile(mOutPath) == newZip);
        finished.ExpectWholeTarget();
        return ReadFile(mDeltaPath);
    }

    static char Kind(const std::string& delta) { return delta.size() > 8 ? delta[8] : -1; }

    // Options under which the smaller kind is made: a link so slow that any byte outweighs the rebuild.
    static Delta::MakeOptions BySize()
    {
        Delta::MakeOptions options;
        options.linkBytesPerSecond = 1e-3;
        return options;
    }

    TestSupport::TempDir mDir;
    std::string mDeltaPath = mDir.Str() + "/new.delta";
    std::string mOutPath = mDir.Str() + "/rebuilt.zip";
};

// Release 1 and release 2 of a small product: a changed text file, a changed library, a removed, a
// renamed and an added file, and one that stays.
std::vector<ZipFile> Release(int release, bool deflated)
{
    std::string text = Words(200000, 1);
    std::string library = Words(30000, 2) + NoisyBytes(20000, 3) + Words(60000, 4);
    if (release == 2) {
        text.replace(100000, 300, Words(400, 5));
        library.replace(70000, 2000, Words(2000, 6));
    }
    std::vector<ZipFile> files{
        {"Product/readme.txt", text}, {"Product/lib/core.so", library}, {"Product/same.txt", Words(50000, 7)}};
    files.push_back(release == 1 ? ZipFile{"Product/old-name.txt", Words(40000, 8)}
                                 : ZipFile{"Product/new-name.txt", Words(40000, 8)});
    files.push_back(release == 1 ? ZipFile{"Product/removed.txt", Words(30000, 9)}
                                 : ZipFile{"Product/added.txt", Words(30000, 10)});
    for (ZipFile& file : files)
        file.deflated = deflated;
    return files;
}

TEST_F(ZipDeltaTest, RebuildsStoredAndDeflatedArchivesExactly)
{
    // Stored entries change in place, so the byte kind is enough.
    const std::string stored = RoundTrip(WriteZip(Release(1, false)), WriteZip(Release(2, false)));
    EXPECT_EQ(Kind(stored), 0);
    EXPECT_LT(stored.size(), 60000u);

    // A change in a deflated entry changes the rest of its stream; the zip kind diffs inflated data.
    const std::string oldZip = WriteZip(Release(1, true));
    const std::string newZip = WriteZip(Release(2, true));
    const std::string zip = RoundTrip(oldZip, newZip, BySize());
    EXPECT_EQ(Kind(zip), 1);
    Delta::MakeOptions bytesOnly;
    bytesOnly.zipEntries = false;
    const std::string bytes = RoundTrip(oldZip, newZip, bytesOnly);
    EXPECT_EQ(Kind(bytes), 0);
    EXPECT_LT(zip.size() * 2, bytes.size());
    // A recompression budget leaves the entries beyond it compressed: the text file fits, the library not.
    Delta::MakeOptions budget = BySize();
    budget.maxRecompressedBytes = 200000;
    const std::string partial = RoundTrip(oldZip, newZip, budget);
    EXPECT_EQ(Kind(partial), 1);
    EXPECT_LT(zip.size(), partial.size());
    EXPECT_LT(partial.size(), bytes.size());

    // The same through Poco's Zip, which deflates with zlib.
    EXPECT_EQ(Kind(RoundTrip(PocoZip(Release(1, true)), PocoZip(Release(2, true)), BySize())), 1);
}

TEST_F(ZipDeltaTest, EntriesZlibDoesNotReproduceStayCompressed)
{
    // The text file's new bytes come from settings the maker does not try; the library's do not.
    std::vector<ZipFile> oldFiles = Release(1, true);
    std::vector<ZipFile> newFiles = Release(2, true);
    oldFiles[0].memLevel = newFiles[0].memLevel = 2;
    oldFiles[0].strategy = newFiles[0].strategy = Z_FILTERED;
    const std::string delta = RoundTrip(WriteZip(oldFiles), WriteZip(newFiles), BySize());
    EXPECT_EQ(Kind(delta), 1);
}

TEST_F(ZipDeltaTest, WhatIsNotAWellFormedZipTakesTheByteKind)
{
    const std::string zip = WriteZip(Release(2, true));
    std::string directoryOutside = zip;
    directoryOutside[directoryOutside.size() - 5] = '\x7f';  // the directory's offset, past the end
    std::string localHeaderMissing = zip;
    localHeaderMissing[0] = 'X';
    const std::pair<const char*, std::string> cases[] = {
        {"end record cut off", zip.substr(0, zip.size() - 10)},
        {"directory outside the file", directoryOutside},
        {"entry without its local header", localHeaderMissing},
        {"only an end record", std::string("PK\x05\x06", 4) + std::string(18, '\0')},
    };
    const std::string oldZip = WriteZip(Release(1, true));
    for (const auto& [name, target] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Kind(RoundTrip(oldZip, target)), 0);
    }
}

// A zip-kind delta whose recipe is edited: every number is checked before it is used, and a delta
// that fails leaves neither output nor scratch file behind.
TEST_F(ZipDeltaTest, RefusesHostileRecipesWithoutOutput)
{
    std::vector<ZipFile> oldFiles = Release(1, true);
    std::vector<ZipFile> newFiles = Release(2, true);
    const std::string oldZip = WriteZip(oldFiles);
    const std::string delta = RoundTrip(oldZip, WriteZip(newFiles), BySize());
    ASSERT_EQ(Kind(delta), 1);
    boost::filesystem::remove(mOutPath);
    // The recipe after the 57-byte header: a count, 24-byte inflate records (offset, compressed size,
    // size), a count, 29-byte deflate records (the same and level, memLevel, strategy, windowBits, ending).
    constexpr std::size_t kInflates = 57;
    std::uint64_t inflateCount = 0;
    std::memcpy(&inflateCount, delta.data() + kInflates, 8);
    ASSERT_EQ(inflateCount, 2u);
    const std::size_t inflate0 = kInflates + 8;
    const std::size_t inflate1 = inflate0 + 24;
    const std::size_t deflates = inflate1 + 24;
    const std::size_t deflate0 = deflates + 8;
    const std::size_t deflate1 = deflate0 + 29;
    std::uint64_t deflateCount = 0;
    std::memcpy(&deflateCount, delta.data() + deflates, 8);
    ASSERT_EQ(deflateCount, 3u);  // the two changed files and the added one
    const auto with = [&](std::size_t at, std::uint64_t value, int bytes = 8) {
        std::string edited = delta;
        std::string field;
        Put(field, value, bytes);
        edited.replace(at, bytes, field);
        return edited;
    };
    const auto get = [&](std::size_t at) {
        std::uint64_t value = 0;
        std::memcpy(&value, delta.data() + at, 8);
        return value;
    };
    const std::uint64_t huge = ~std::uint64_t{0};
    const std::pair<const char*, std::string> cases[] = {
        {"inflate count past the delta", with(kInflates, 1u << 30)},
        {"inflate count huge", with(kInflates, huge)},
        {"deflate count past the delta", with(deflates, 1u << 30)},
        {"inflate offset past the reference", with(inflate0, oldZip.size() + 1)},
        {"inflate offset near 2^64", with(inflate0, huge - 4)},
        {"inflate length past the reference", with(inflate0 + 8, oldZip.size())},
        {"inflate length near 2^64", with(inflate0 + 8, huge)},
        {"inflated size beyond any deflate ratio", with(inflate0 + 16, get(inflate0 + 8) * 2000)},
        {"inflated size larger than the stream", with(inflate0 + 16, get(inflate0 + 16) + 1)},
        {"inflated size smaller than the stream", with(inflate0 + 16, get(inflate0 + 16) - 1)},
        {"inflate steps out of order", with(inflate1, get(inflate0))},
        {"inflate step over the central directory", with(inflate1, oldZip.size() - 100)},
        {"deflate offset past the target", with(deflate0, huge / 2)},
        {"deflate length past the target", with(deflate0 + 8, huge - 100)},
        {"deflate length zero", with(deflate0 + 8, 0)},
        {"deflate steps overlapping", with(deflate1, get(deflate0) + 1)},
        {"deflated size changed", with(deflate1 + 16, get(deflate1 + 16) + 1)},
        {"level 0", with(deflate0 + 24, 0, 1)},
        {"level 10", with(deflate0 + 24, 10, 1)},
        {"another level", with(deflate0 + 24, 1, 1)},
        {"memory level 10", with(deflate0 + 25, 10, 1)},
        {"strategy 9", with(deflate0 + 26, 9, 1)},
        {"window 16", with(deflate0 + 27, 16, 1)},
        {"window 8", with(deflate0 + 27, 8, 1)},
        {"ending 2", with(deflate0 + 28, 2, 1)},
        {"another ending", with(deflate0 + 28, 1, 1)},
        {"recipe cut short", delta.substr(0, deflate1 + 10)},
    };
    for (const auto& [name, hostile] : cases) {
        SCOPED_TRACE(name);
        mDir.WriteFile("hostile.delta", hostile);
        std::string error;
        EXPECT_FALSE(Delta::ApplyDelta(mDir.Str() + "/old.zip", mDir.Str() + "/hostile.delta", mOutPath, {}, error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(boost::filesystem::exists(mOutPath));
    }
    // A recipe whose inflated sizes add up to far more than the archive is refused before the rebuild
    // reserves any room for them (each size alone is one deflate can give).
    {
        mDir.WriteFile("hostile.delta", with(deflate0 + 16, get(deflate0 + 8) * 1000));
        std::string error;
        EXPECT_FALSE(Delta::ApplyDelta(mDir.Str() + "/old.zip", mDir.Str() + "/hostile.delta", mOutPath, {}, error));
        EXPECT_NE(error.find("inflates more than 16 times the archive"), std::string::npos) << error;
        EXPECT_FALSE(boost::filesystem::exists(mOutPath));
    }
    // A stop during the zip kind's rebuild ends it the same way.
    Delta::ApplyOptions stop;
    stop.progress = [](double) { return false; };
    std::string error;
    EXPECT_FALSE(Delta::ApplyDelta(mDir.Str() + "/old.zip", mDeltaPath, mOutPath, stop, error));
    EXPECT_EQ(error, "stopped");
    EXPECT_FALSE(boost::filesystem::exists(mOutPath));
    std::size_t leftOver = 0;
    for (const auto& entry : boost::filesystem::directory_iterator(mDir.Path()))
        leftOver += entry.path().filename().string().rfind(".delta-scratch", 0) == 0;
    EXPECT_EQ(leftOver, 0u);
}

// Many changed libraries: each a deflated entry of its own, so that the rebuild recompresses several.
std::vector<ZipFile> Libraries(int release)
{
    std::vector<ZipFile> files;
    for (unsigned i = 0; i < 12; ++i) {
        std::string library = Words(40000 + 7000 * i, 20 + i) + NoisyBytes(3000, 40 + i) + Words(30000, 60 + i);
        if (release == 2 && i % 4 != 1)
            library.replace(10000 + 1000 * i, 500, Words(700, 80 + i));
        files.push_back({"Product/lib/lib" + std::to_string(i) + ".so", library});
        files.back().memLevel = i % 2 == 0 ? 8 : 9;
    }
    files.push_back({"Product/readme.txt", Words(20000, 99), false});
    return files;
}

TEST_F(ZipDeltaTest, TheParallelRebuildWritesTheSerialOnesBytes)
{
    const std::string oldZip = WriteZip(Libraries(1));
    const std::string newZip = WriteZip(Libraries(2));
    const std::string delta = RoundTrip(oldZip, newZip, BySize());
    ASSERT_EQ(Kind(delta), 1);
    std::uint64_t inflateCount = 0;
    std::memcpy(&inflateCount, delta.data() + 57, 8);
    std::uint64_t deflateCount = 0;
    std::memcpy(&deflateCount, delta.data() + 57 + 8 + 24 * inflateCount, 8);
    ASSERT_EQ(deflateCount, 9u);
    // Making the delta leaves no file beside it but the delta.
    for (const auto& entry : boost::filesystem::directory_iterator(mDir.Path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "old.zip" || name == "new.zip" || name == "new.delta" || name == "rebuilt.zip") << name;
    }

    for (const int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        boost::filesystem::remove(mOutPath);
        FinishedMarks finished(mOutPath, newZip);
        double last = 0.0;
        finished.Options().threads = threads;
        finished.Options().progress = [&last](double fraction) {
            EXPECT_LE(last, fraction);
            last = fraction;
            return true;
        };
        std::string error;
        ASSERT_TRUE(Delta::ApplyDelta(mDir.Str() + "/old.zip", mDeltaPath, mOutPath, finished.Options(), error))
            << error;
        EXPECT_TRUE(ReadFile(mOutPath) == newZip);
        finished.ExpectWholeTarget();
        // The hash follows the recompression entry by entry, not only once at the end.
        EXPECT_GT(finished.Count(), 2u);
        EXPECT_EQ(last, 1.0);
    }

    // A stop while the entries are recompressed lets the running ones end and leaves no output.
    for (const int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        Delta::ApplyOptions stop;
        stop.threads = threads;
        stop.progress = [](double fraction) { return fraction <= 0.9; };
        std::string error;
        EXPECT_FALSE(Delta::ApplyDelta(mDir.Str() + "/old.zip", mDeltaPath, mOutPath, stop, error));
        EXPECT_EQ(error, "stopped");
        EXPECT_FALSE(boost::filesystem::exists(mOutPath));
    }
}

// The kinds listed for a target from their sizes and rebuild times: the one a user waits least for at
// the reference link (if any beats the whole download there), and another one that serves some links
// better.
TEST(DeltaKindChoice, WeighsBytesAgainstTheRebuild)
{
    using Delta::Kind;
    constexpr std::uint64_t MB = 1000000;
    struct Case {
        const char* name;
        std::uint64_t full;
        std::vector<Delta::MadeKind> made;
        double speed;
        int primary;
        int alternative;
    };
    const Case cases[] = {
        {"a slow recompression: bytes for most links, the zip kind for slow ones",
         111 * MB,
         {{Kind::kBytes, "b", 7200000, 0.35}, {Kind::kZip, "z", 860000, 3.0}},
         20 * MB,
         0,
         1},
        {"the same at a slow reference link lists the zip kind for all",
         111 * MB,
         {{Kind::kBytes, "b", 7200000, 0.35}, {Kind::kZip, "z", 860000, 3.0}},
         1 * MB,
         1,
         0},
        {"a quick recompression: the zip kind serves every link",
         111 * MB,
         {{Kind::kBytes, "b", 7200000, 0.35}, {Kind::kZip, "z", 860000, 0.05}},
         20 * MB,
         1,
         -1},
        {"the zip kind wins at the reference link, bytes above 22 MB/s",
         111 * MB,
         {{Kind::kBytes, "b", 7200000, 0.01}, {Kind::kZip, "z", 860000, 0.3}},
         20 * MB,
         1,
         0},
        {"a zip kind that pays only below the slowest link is not kept",
         111 * MB,
         {{Kind::kBytes, "b", 1000000, 0.01}, {Kind::kZip, "z", 900000, 5.0}},
         20 * MB,
         0,
         -1},
        {"no kind beats the whole download at the reference link",
         10 * MB,
         {{Kind::kBytes, "b", 9000000, 0.5}, {Kind::kZip, "z", 100000, 2.0}},
         20 * MB,
         -1,
         -1},
        {"the byte kind alone", 10 * MB, {{Kind::kBytes, "b", 1000000, 0.1}}, 20 * MB, 0, -1},
        {"a delta that beats the download only at the slowest links is never listed",
         10 * MB,
         {{Kind::kBytes, "b", 8000000, 0.2}},
         20 * MB,
         -1,
         -1},
        {"nothing made", 10 * MB, {}, 20 * MB, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Delta::KindChoice choice = Delta::ChooseKinds(c.made, c.full, c.speed);
        EXPECT_EQ(choice.primary, c.primary);
        EXPECT_EQ(choice.alternative, c.alternative);
        if (choice.primary >= 0) {
            const Delta::MadeKind& kind = c.made[choice.primary];
            EXPECT_LT(Delta::WaitSeconds(kind.size, kind.rebuildSeconds, c.speed),
                      Delta::WaitSeconds(c.full, 0.0, c.speed));
        }
    }
}

}  // namespace
