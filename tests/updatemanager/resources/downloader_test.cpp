#include "resources/Downloader.h"
#include "LogCapture.h"
#include "LogThreshold.h"
#include "Md5.h"
#include "SSLContextInitializer.h"
#include "ScopedSetting.h"
#include "SilentPeer.h"
#include "TempDir.h"
#include "TestContent.h"
#include "TestHttpServer.h"
#include "TestSigningKey.h"
#include "resources/Check.h"
#include "resources/PartialDownload.h"

#include "Delta.h"
#include "Digests.h"
#include "ReleaseSignature.h"
#include "ReleaseStatement.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

namespace fs = boost::filesystem;
using namespace Vandrel::UpdateManager;
using Vandrel::TestSupport::LogCapture;
using Vandrel::TestSupport::Md5;
using Vandrel::TestSupport::ReadFile;
using Vandrel::TestSupport::RecordedRequest;
using Vandrel::TestSupport::Reply;
using Vandrel::TestSupport::SilentPeer;
using Vandrel::TestSupport::TempDir;
using Vandrel::TestSupport::TestContent;
using Vandrel::TestSupport::TestHttpServer;
using State = BackgroundDownloader::State;

namespace {

// A 1 MiB tmpfs mounted on a new folder for the life of the object (root only); the reason in
// `problem` when it cannot be mounted.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& folder) : mFolder(folder)
    {
        if (::geteuid() != 0) {
            problem = "mounting a small tmpfs needs root";
            return;
        }
        fs::create_directories(folder);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0)
            problem = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        else
            mMounted = true;
    }
    ~SmallDisk()
    {
        if (mMounted)
            ::umount2(mFolder.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    std::string problem;

private:
    fs::path mFolder;
    bool mMounted = false;
};

class BackgroundDownloaderTest : public testing::Test {
protected:
    BackgroundDownloader::Data Request(const std::string& path, const std::string& checksum) const
    {
        BackgroundDownloader::Data data;
        data.url = mServer.Url(path);
        data.file = mFile;
        data.checksum = checksum;
        data.expectedSize = static_cast<std::int64_t>(mContent.size());
        return data;
    }

    // Starts a download and waits for its worker to end.
    State Run(BackgroundDownloader& downloader, const BackgroundDownloader::Data& data)
    {
        downloader.StartDownload(data);
        downloader.Wait();
        return downloader.GetState();
    }

    State Download(const std::string& path, const std::string& checksum)
    {
        return Run(mDownloader, Request(path, checksum));
    }

    // Stops after it is told to; a wait on the stop flag would otherwise race the transfer.
    State RunUntilStalled(const BackgroundDownloader::Data& data)
    {
        mDownloader.StartDownload(data);
        EXPECT_TRUE(mServer.WaitForStall());
        mDownloader.StopDownload(false);
        mServer.ReleaseStalls();
        mDownloader.StopDownload(true);
        return mDownloader.GetState();
    }

    // Makes mContent a release rebuilt from the kept installer "kept/Setup-1.dmg" and a delta served at
    // "/Setup.delta" (whose bytes go to `delta`); the request for it, verified by its SHA-256.
    BackgroundDownloader::Data DeltaRequest(std::string& delta)
    {
        const std::string reference = mDir.WriteFile("kept/Setup-1.dmg", TestContent(300000, 2));
        mContent = TestContent(300000, 2).substr(0, 150000) + TestContent(150000, 3);
        const std::string target = mDir.WriteFile("work/target", mContent);
        const fs::path made = mDir.Path() / "work/delta";
        std::string error;
        EXPECT_TRUE(Vandrel::Delta::MakeDelta(reference, target, made.string(), {}, error)) << error;
        delta = ReadFile(made.string());
        BackgroundDownloader::Data data = Request("/Setup.dmg", Md5(mContent));
        data.sha256 = Vandrel::Digests::Sha256Hex(mContent);
        data.delta = BackgroundDownloader::Data::DeltaPart{mServer.Url("/Setup.delta"),
                                                           mFile.string() + ".delta",
                                                           static_cast<std::int64_t>(delta.size()),
                                                           Vandrel::Digests::Sha256Hex(delta),
                                                           reference,
                                                           Vandrel::Digests::Sha256Hex(TestContent(300000, 2))};
        return data;
    }

    TempDir mDir;
    fs::path mFile = mDir.Path() / "Setup.dmg";
    std::string mContent = TestContent(300000);
    TestHttpServer mServer;
    BackgroundDownloader mDownloader;
};

}  // namespace

TEST_F(BackgroundDownloaderTest, FreshDownloadCompletesAndVerifies)
{
    mServer.ServeFile("/files/Setup.dmg", mContent);
    EXPECT_EQ(Download("/files/Setup.dmg", Md5(mContent)), BackgroundDownloader::kCompleted);
    EXPECT_TRUE(ReadFile(mFile.string()) == mContent);
    EXPECT_EQ(mDownloader.GetComputedChecksum(), Md5(mContent));
    EXPECT_EQ(mDownloader.GetExtension(), ".dmg");
    EXPECT_EQ(mDownloader.GetProgress(), 1.0);
    EXPECT_TRUE(mDownloader.HasStopped());
    EXPECT_FALSE(mServer.Requests().at(0).HasHeader("Range"));
    EXPECT_EQ(mDownloader.GetBytesReceived(), static_cast<std::int64_t>(mContent.size()));
    EXPECT_FALSE(mDownloader.WasRebuiltFromDelta());
}

TEST_F(BackgroundDownloaderTest, PartialFilesResumeBackingOff32768Bytes)
{
    struct Row {
        const char* desc;
        std::size_t partial;
        const char* range;  // "" for no Range header
    } rows[] = {
        {"large partial file", 100000, "bytes=67232-"},
        {"small partial file", 20000, ""},
        {"just above the back-off", 32769, "bytes=1-"},
    };
    mServer.ServeFile("/Setup.dmg", mContent);
    for (const Row& row : rows) {
        std::ofstream(mFile.string(), std::ios::binary) << mContent.substr(0, row.partial);
        const std::size_t before = mServer.RequestCount();
        EXPECT_EQ(Download("/Setup.dmg", Md5(mContent)), BackgroundDownloader::kCompleted) << row.desc;
        EXPECT_EQ(mServer.Requests().at(before).Header("Range"), row.range) << row.desc;
        EXPECT_TRUE(ReadFile(mFile.string()) == mContent) << row.desc;
    }
}

TEST_F(BackgroundDownloaderTest, DroppedConnectionIsInterruptedThenResumes)
{
    std::atomic<int> calls{0};
    mServer.Route("/Setup.dmg", [&](const RecordedRequest& request) {
        Reply reply = Reply::ForRange(mContent, request);
        if (calls++ == 0)
            reply.dropAfter = 150000;
        return reply;
    });
    EXPECT_EQ(Download("/Setup.dmg", Md5(mContent)), BackgroundDownloader::kInterrupted);
    const std::int64_t kept = Check::ComputeSize(mFile);
    EXPECT_GT(kept, BackgroundDownloader::kResumeBackOff);
    EXPECT_LE(kept, 150000);
    EXPECT_EQ(mDownloader.GetPosition(), kept) << "the position is the last good write position";

    EXPECT_EQ(Download("/Setup.dmg", Md5(mContent)), BackgroundDownloader::kCompleted);
    EXPECT_EQ(mServer.Requests().at(1).Header("Range"),
              "bytes=" + std::to_string(kept - BackgroundDownloader::kResumeBackOff) + "-");
    EXPECT_TRUE(ReadFile(mFile.string()) == mContent);
}

TEST_F(BackgroundDownloaderTest, StopKeepsThePartialFile)
{
    Reply reply = Reply::Text(200, mContent);
    reply.stallAfter = 100000;
    mServer.Route("/Setup.dmg", reply);
    EXPECT_EQ(RunUntilStalled(Request("/Setup.dmg", Md5(mContent))), BackgroundDownloader::kStopped);
    EXPECT_GT(Check::ComputeSize(mFile), 0);
    EXPECT_LT(Check::ComputeSize(mFile), static_cast<std::int64_t>(mContent.size()));
    EXPECT_TRUE(mContent.compare(0, Check::ComputeSize(mFile), ReadFile(mFile.string())) == 0);
}

TEST_F(BackgroundDownloaderTest, RefusalsFailEarlyAndInterruptLate)
{
    mServer.Route("/gone", Reply::Text(404, "not here"));
    EXPECT_EQ(Download("/gone", Md5(mContent)), BackgroundDownloader::kFailed);

    std::ofstream(mFile.string(), std::ios::binary) << mContent.substr(0, 100000);
    EXPECT_EQ(Download("/gone", Md5(mContent)), BackgroundDownloader::kInterrupted);
    EXPECT_EQ(Check::ComputeSize(mFile), 100000) << "the partial file stays";
}

TEST_F(BackgroundDownloaderTest, ServerIgnoringRangeStartsOver)
{
    // The 200 is written from byte 0 as it comes, never appended, and never asked for again.
    mServer.Route("/Setup.dmg", Reply::Text(200, mContent));
    std::ofstream(mFile.string(), std::ios::binary) << mContent.substr(0, 100000);
    EXPECT_EQ(Download("/Setup.dmg", Md5(mContent)), BackgroundDownloader::kCompleted);
    EXPECT_EQ(mServer.Requests().at(0).Header("Range"), "bytes=67232-");
    EXPECT_EQ(mServer.RequestCount(), 1u);
    EXPECT_TRUE(ReadFile(mFile.string()) == mContent);
}

// A transfer that breaks leaves "<file>.partial" naming the release and the server's validator; the
// resume asks for the rest with If-Range, and the record goes once the file is verified.
TEST_F(BackgroundDownloaderTest, ResumeSendsTheRecordedValidatorAsIfRange)
{
    const std::string date = "Tue, 03 Jun 2025 10:00:00 GMT";
    struct Row {
        const char* desc;
        std::vector<std::pair<std::string, std::string>> validators;
        std::string ifRange;
    } rows[] = {
        {"strong ETag", {{"ETag", "\"v1\""}, {"Last-Modified", date}}, "\"v1\""},
        {"weak ETag: the date", {{"ETag", "W/\"v1\""}, {"Last-Modified", date}}, date},
        {"Last-Modified only", {{"Last-Modified", date}}, date},
        {"no validator", {}, ""},
    };
    for (const Row& row : rows) {
        fs::remove(mFile);
        std::atomic<int> calls{0};
        mServer.Route("/Setup.dmg", [&](const RecordedRequest& request) {
            Reply reply = Reply::ForRange(mContent, request);
            for (const auto& [name, value] : row.validators)
                reply.Header(name, value);
            if (calls++ == 0)
                reply.dropAfter = 150000;
            return reply;
        });
        const BackgroundDownloader::Data data = Request("/Setup.dmg", Md5(mContent));
        ASSERT_EQ(Run(mDownloader, data), BackgroundDownloader::kInterrupted) << row.desc;
        const std::optional<PartialRecord> record = ReadPartialRecord(mFile);
        ASSERT_TRUE(record) << row.desc;
        EXPECT_TRUE(record->SameRelease(data.url, data.expectedSize, data.checksum)) << row.desc;
        EXPECT_EQ(record->validator, row.ifRange) << row.desc;

        const std::size_t before = mServer.RequestCount();
        EXPECT_EQ(Run(mDownloader, data), BackgroundDownloader::kCompleted) << row.desc;
        const RecordedRequest resumed = mServer.Requests().at(before);
        EXPECT_EQ(resumed.Header("Range").compare(0, 6, "bytes="), 0) << row.desc;
        EXPECT_EQ(resumed.HasHeader("If-Range"), !row.ifRange.empty()) << row.desc;
        EXPECT_EQ(resumed.Header("If-Range"), row.ifRange) << row.desc;
        EXPECT_TRUE(ReadFile(mFile.string()) == mContent) << row.desc;
        EXPECT_FALSE(fs::exists(PartialRecordPath(mFile))) << row.desc;
    }
}

// A partial file recorded for another release is not continued, whatever its length.
TEST_F(BackgroundDownloaderTest, PartialFileOfAnotherReleaseIsFetchedFromTheStart)
{
    mServer.ServeFile("/Setup.dmg", mContent);
    const BackgroundDownloader::Data data = Request("/Setup.dmg", Md5(mContent));
    const PartialRecord others[] = {
        {data.url, data.expectedSize, Md5("other release"), "\"v1\""},
        {mServer.Url("/Setup-1.0.dmg"), data.expectedSize, data.checksum, ""},
        {data.url, data.expectedSize + 1, data.checksum, ""},
    };
    for (const PartialRecord& other : others) {
        std::ofstream(mFile.string(), std::ios::binary) << TestContent(100000, 4);
        std::string error;
        ASSERT_TRUE(WritePartialRecord(mFile, other, error)) << error;
        LogCapture log;
        const std::size_t before = mServer.RequestCount();
        EXPECT_EQ(Run(mDownloader, data), BackgroundDownloader::kCompleted) << other.permalink;
        EXPECT_FALSE(mServer.Requests().at(before).HasHeader("Range")) << other.permalink;
        EXPECT_TRUE(log.Contains("belongs to another release")) << other.permalink;
        EXPECT_TRUE(ReadFile(mFile.string()) == mContent) << other.permalink;
        EXPECT_FALSE(fs::exists(PartialRecordPath(mFile))) << other.permalink;
    }
}

// After a verified download the maker's signature "<url>.sig" is fetched into "<file>.sig"; an
// answer that is not one leaves no signature (an older one included), and a planted link is
// replaced, never written through.
// With a trusted key and no signed statement, the signature is what the install checks: it is fetched
// beside the verified download. One that cannot be fetched (missing, refused, too large, a transfer
// that trickles or whose head never ends) counts as none: the download stays complete, and no
// signature is left behind.
TEST_F(BackgroundDownloaderTest, SignatureIsFetchedBesideAVerifiedDownload)
{
    const Vandrel::TestSupport::TestSigningKey maker(mDir.Str(), "maker");
    const Vandrel::TestSupport::ScopedSetting keys(Vandrel::Signing::TrustedKeysSetting(),
                                                   std::vector<Vandrel::Signing::PublicKey>{maker.publicKey});
    const std::string signature = TestContent(64, 7);
    const std::string signatureFile = mFile.string() + ".sig";
    TransferLimits limits;
    limits.headTimeout = std::chrono::seconds(1);
    limits.lowSpeedBytesPerSecond = 1000;
    limits.lowSpeedTime = std::chrono::milliseconds(300);
    Vandrel::TestSupport::ScopedSetting<TransferLimits> scopedLimits(TransferLimitsSetting(), limits);
    TempDir outside;
    const std::string target = outside.WriteFile("target", "untouched");
    struct Row {
        const char* desc;
        std::optional<Reply> reply;
        std::string existing;  // "link": a link to a file outside, else the content of an older signature
        std::string expected;  // "": no signature afterwards
    };
    const Row rows[] = {
        {"served", Reply::Text(200, signature), "", signature},
        {"replaces an older one", Reply::Text(200, signature), "older", signature},
        {"replaces a planted link", Reply::Text(200, signature), "link", signature},
        {"missing", std::nullopt, "older", ""},
        {"refused", Reply::Text(500, "no"), "", ""},
        {"too large", Reply::Text(200, std::string(2000, 's')), "older", ""},
        {"trickles", Reply::Trickle(signature, 0, std::chrono::milliseconds(100)), "older", ""},
        {"head never ends", Reply::RepeatedInterim("HTTP/1.1 200 OK\r\nContent-", std::chrono::hours(1)), "older", ""},
    };
    mServer.ServeFile("/Setup.dmg", mContent);
    for (const Row& row : rows) {
        fs::remove(mFile);
        fs::remove(signatureFile);
        if (row.existing == "link")
            fs::create_symlink(target, signatureFile);
        else if (!row.existing.empty())
            std::ofstream(signatureFile, std::ios::binary) << row.existing;
        mServer.Route("/Setup.dmg.sig", row.reply ? *row.reply : Reply::Text(404, "not here"));
        BackgroundDownloader downloader;  // made under the shortened limits
        EXPECT_EQ(Run(downloader, Request("/Setup.dmg", Md5(mContent))), BackgroundDownloader::kCompleted) << row.desc;
        if (row.expected.empty()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(signatureFile))) << row.desc;
        } else {
            EXPECT_FALSE(fs::is_symlink(fs::symlink_status(signatureFile))) << row.desc;
            EXPECT_TRUE(ReadFile(signatureFile) == row.expected) << row.desc;
        }
        EXPECT_EQ(ReadFile(target), "untouched") << row.desc;
        EXPECT_TRUE(ReadFile(mFile.string()) == mContent) << row.desc;
    }

    // A permalink's query stays after the signature's suffix.
    mServer.Route("/Setup.dmg.sig", Reply::Text(200, signature));
    fs::remove(mFile);
    std::size_t before = mServer.RequestCount();
    EXPECT_EQ(Download("/Setup.dmg?token=abc", Md5(mContent)), BackgroundDownloader::kCompleted);
    EXPECT_TRUE(ReadFile(signatureFile) == signature);
    ASSERT_EQ(mServer.RequestCount(), before + 2);
    EXPECT_EQ(mServer.Requests().at(before + 1).path, "/Setup.dmg.sig");
    EXPECT_EQ(mServer.Requests().at(before + 1).query, "token=abc");

    // A download that fails its verification asks for no signature.
    before = mServer.RequestCount();
    fs::remove(mFile);
    EXPECT_EQ(Download("/Setup.dmg", Md5("other")), BackgroundDownloader::kFailed);
    for (std::size_t i = before; i < mServer.RequestCount(); ++i)
        EXPECT_EQ(mServer.Requests().at(i).path.find(".sig"), std::string::npos);
}

// A signature that stalls under the default (minute-long) limits: a stop ends it at once, and no
// signature is left behind.
TEST_F(BackgroundDownloaderTest, AStopEndsAStalledSignature)
{
    const Vandrel::TestSupport::TestSigningKey maker(mDir.Str(), "maker");
    const Vandrel::TestSupport::ScopedSetting keys(Vandrel::Signing::TrustedKeysSetting(),
                                                   std::vector<Vandrel::Signing::PublicKey>{maker.publicKey});
    const std::string signatureFile = mFile.string() + ".sig";
    std::ofstream(signatureFile, std::ios::binary) << "older";
    mServer.ServeFile("/Setup.dmg", mContent);
    Reply stalled = Reply::Text(200, TestContent(64, 7));
    stalled.stallAfter = 10;
    mServer.Route("/Setup.dmg.sig", stalled);
    EXPECT_EQ(RunUntilStalled(Request("/Setup.dmg", Md5(mContent))), BackgroundDownloader::kStopped);
    EXPECT_FALSE(fs::exists(fs::symlink_status(signatureFile)));
    EXPECT_TRUE(ReadFile(mFile.string()) == mContent);
}

// The signature is asked for only when the install checks it: not without a trusted key, and not for a
// download verified against a signed statement's SHA-256.
TEST_F(BackgroundDownloaderTest, NoSignatureIsFetchedWhenNothingChecksIt)
{
    const Vandrel::TestSupport::TestSigningKey maker(mDir.Str(), "maker");
    mServer.ServeFile("/Setup.dmg", mContent);
    mServer.Route("/Setup.dmg.sig", Reply::Text(200, "signature"));
    struct Row {
        const char* desc;
        bool trusted;
        bool statement;
    };
    for (const Row& row : {Row{"no key", false, false}, Row{"a signed statement", true, true}}) {
        const Vandrel::TestSupport::ScopedSetting keys(Vandrel::Signing::TrustedKeysSetting(),
                                                       row.trusted
                                                           ? std::vector<Vandrel::Signing::PublicKey>{maker.publicKey}
                                                           : std::vector<Vandrel::Signing::PublicKey>{});
        fs::remove(mFile);
        BackgroundDownloader::Data data = Request("/Setup.dmg", Md5(mContent));
        if (row.statement)
            data.sha256 = Vandrel::Digests::Sha256Hex(mContent);
        const std::size_t before = mServer.RequestCount();
        EXPECT_EQ(Run(mDownloader, data), BackgroundDownloader::kCompleted) << row.desc;
        for (std::size_t i = before; i < mServer.RequestCount(); ++i)
            EXPECT_EQ(mServer.Requests().at(i).path.find(".sig"), std::string::npos) << row.desc;
        EXPECT_FALSE(fs::exists(mFile.string() + ".sig")) << row.desc;
    }
}

TEST_F(BackgroundDownloaderTest, VerificationFailures)
{
    // A file left from an earlier attempt that is longer than the resource: the resumed range
    // rewrites identical bytes, so the checksum of the whole file matches but its size does not.
    const std::string longer = mContent + "trailing bytes";
    struct Row {
        const char* desc;
        std::string existing;
        std::string checksum;
    } rows[] = {
        {"wrong checksum", "", Md5("something else")},
        {"checksum in capitals", "", boost::algorithm::to_upper_copy(Md5(mContent))},
        {"empty checksum", "", ""},
        {"size mismatch with matching checksum", longer, Md5(longer)},
    };
    mServer.ServeFile("/Setup.dmg", mContent);
    for (const Row& row : rows) {
        fs::remove(mFile);
        if (!row.existing.empty())
            std::ofstream(mFile.string(), std::ios::binary) << row.existing;
        LogCapture capture;
        EXPECT_EQ(Download("/Setup.dmg", row.checksum), BackgroundDownloader::kFailed) << row.desc;
        EXPECT_FALSE(fs::exists(mFile)) << row.desc << ": bytes refused at verification are removed";
        if (row.checksum.empty()) {
            EXPECT_TRUE(capture.Contains("No expected checksum for " + mFile.string() + ". Can't verify download."));
        }
    }
}

TEST_F(BackgroundDownloaderTest, BodyWithoutLengthIsVerifiedByChecksum)
{
    // Sizes off and on the client's 8192-byte read size: a body that ends with a full read is
    // complete, not interrupted.
    for (const std::size_t size : {std::size_t{300000}, std::size_t{8192 * 20}}) {
        const std::string content = TestContent(size, 7);
        for (const Reply::Framing framing : {Reply::Framing::kChunked, Reply::Framing::kCloseDelimited}) {
            Reply reply = Reply::Text(200, content);
            reply.framing = framing;
            mServer.Route("/Setup.dmg", reply);
            fs::remove(mFile);
            LogCapture capture;
            EXPECT_EQ(Download("/Setup.dmg", Md5(content)), BackgroundDownloader::kCompleted) << size;
            EXPECT_TRUE(ReadFile(mFile.string()) == content) << size;
            EXPECT_TRUE(capture.Contains("Invalid expected size for ")) << size;
        }
    }
}

TEST_F(BackgroundDownloaderTest, LogLinesNeverCarryThePassword)
{
    Vandrel::TestSupport::ScopedLogThreshold threshold("download", Vandrel::debug);
    mServer.Route("/Setup.dmg", Reply::Text(500, "no"));
    LogCapture capture;
    BackgroundDownloader::Data data = Request("/Setup.dmg", Md5(mContent));
    data.url = "http://user:s3cret@127.0.0.1:" + std::to_string(mServer.Port()) + "/Setup.dmg";
    EXPECT_EQ(Run(mDownloader, data), BackgroundDownloader::kFailed);
    data.url = "ftp://user:s3cret@example.com/Setup.dmg";
    EXPECT_EQ(Run(mDownloader, data), BackgroundDownloader::kFailed);
    EXPECT_TRUE(capture.Contains("HttpDownload Start http://127.0.0.1:"));
    EXPECT_EQ(capture.Count("s3cret"), 0u);
    EXPECT_TRUE(mServer.Requests().at(0).HasHeader("Authorization"));
}

TEST_F(BackgroundDownloaderTest, UrlForms)
{
    mServer.ServeFile("/Setup.dmg", mContent);
    BackgroundDownloader::Data data = Request("/Setup.dmg", Md5(mContent));
    data.url = "127.0.0.1:" + std::to_string(mServer.Port()) + "/Setup.dmg";  // no scheme: plain HTTP
    EXPECT_EQ(Run(mDownloader, data), BackgroundDownloader::kCompleted);

    for (const char* ftp : {"ftp://example.com/Setup.dmg", "FTP://example.com/Setup.dmg"}) {
        LogCapture capture;
        data.url = ftp;
        EXPECT_EQ(Run(mDownloader, data), BackgroundDownloader::kFailed) << ftp;
        EXPECT_TRUE(capture.Contains("FTP is not supported")) << ftp;
    }

    data.url = "https://example.com/a b.dmg";
    EXPECT_EQ(BackgroundDownloader::CreatePath(data), "https://example.com/a%20b.dmg");
}

TEST_F(BackgroundDownloaderTest, SecondStartWaitsForTheFirstWorker)
{
    Reply reply = Reply::Text(200, mContent);
    reply.stallAfter = 100000;
    mServer.RouteSequence("/Setup.dmg", {reply, Reply::Text(200, mContent)});
    const BackgroundDownloader::Data data = Request("/Setup.dmg", Md5(mContent));
    mDownloader.StartDownload(data);
    ASSERT_TRUE(mServer.WaitForStall());
    std::thread releaser([&] { mServer.ReleaseStalls(); });
    mDownloader.StartDownload(data);  // stops the first worker after its next chunk, then starts again
    releaser.join();
    mDownloader.Wait();
    EXPECT_EQ(mDownloader.GetState(), BackgroundDownloader::kCompleted);
    EXPECT_TRUE(ReadFile(mFile.string()) == mContent);
}

TEST_F(BackgroundDownloaderTest, DestructorStopsAStalledWorker)
{
    Reply reply = Reply::Text(200, mContent);
    reply.stallAfter = 100000;
    mServer.Route("/Setup.dmg", reply);
    {
        BackgroundDownloader downloader;
        downloader.StartDownload(Request("/Setup.dmg", Md5(mContent)));
        ASSERT_TRUE(mServer.WaitForStall());
        std::thread releaser([&] { mServer.ReleaseStalls(); });
        // leaving the scope stops and joins the worker
        releaser.join();
    }
    EXPECT_TRUE(fs::exists(mFile));
}

TEST_F(BackgroundDownloaderTest, MalformedUrlFailsAfterAnEarlierLargeDownload)
{
    // The position of the previous download must not make a URL that cannot even be parsed look
    // like a resumable interruption.
    mServer.ServeFile("/Setup.dmg", mContent);
    ASSERT_EQ(Download("/Setup.dmg", Md5(mContent)), BackgroundDownloader::kCompleted);
    BackgroundDownloader::Data data = Request("/Setup.dmg", Md5(mContent));
    data.url = "http://127.0.0.1:99999/Setup.dmg";
    data.file = mDir.Path() / "Other.dmg";
    LogCapture capture;
    EXPECT_EQ(Run(mDownloader, data), BackgroundDownloader::kFailed);
    EXPECT_TRUE(capture.Contains("Error while downloading http://127.0.0.1:99999/Setup.dmg to "));
}

TEST_F(BackgroundDownloaderTest, StopEndsTheWorkerPromptlyWhateverTheServerDoes)
{
    const Reply trickle = Reply::Trickle(mContent, 1000, std::chrono::milliseconds(50));
    const Reply silent = Reply::RepeatedInterim("HTTP/1.1 100 Continue\r\n\r\n", std::chrono::milliseconds(50));
    for (const auto& [desc, reply] : {std::pair{"trickling body", trickle}, std::pair{"no final answer", silent}}) {
        mServer.Route("/Setup.dmg", reply);
        LogCapture log;
        const std::size_t before = mServer.RequestCount();
        mDownloader.StartDownload(Request("/Setup.dmg", Md5(mContent)));
        while (mServer.RequestCount() == before)
            std::this_thread::yield();
        const auto start = std::chrono::steady_clock::now();
        mDownloader.StopDownload(true);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(1)) << desc;
        EXPECT_EQ(mDownloader.GetState(), BackgroundDownloader::kStopped) << desc;
        EXPECT_FALSE(log.Contains("Error connecting to ")) << desc << ": a stop is no fault of the server";
        fs::remove(mFile);
    }
}

TEST_F(BackgroundDownloaderTest, StopEndsAConnectionSetUpThatNeverCompletes)
{
    Poco::Vandrel::SSLContextInitializer tls;  // HTTPS sessions use the process's client context
    struct Row {
        const char* desc;
        SilentPeer::Mode mode;
        const char* scheme;
    } rows[] = {
        {"TCP connect never completes", SilentPeer::Mode::kNeverAccepts, "http"},
        {"TCP connect of an HTTPS request never completes", SilentPeer::Mode::kNeverAccepts, "https"},
        {"TLS hello never answered", SilentPeer::Mode::kAcceptsSilently, "https"},
    };
    Vandrel::TestSupport::ScopedLogThreshold verbose("web", Vandrel::debug);
    for (const Row& row : rows) {
        SilentPeer peer(row.mode);
        LogCapture log;
        BackgroundDownloader::Data data = Request("/Setup.dmg", Md5(mContent));
        data.url = peer.Url(row.scheme, "/Setup.dmg");
        mDownloader.StartDownload(data);
        // The worker is setting up its connection: its hello arrived, or (a connect shows nothing
        // at the peer) it has logged the request it is about to send.
        if (row.mode == SilentPeer::Mode::kAcceptsSilently) {
            ASSERT_TRUE(peer.WaitForClientBytes()) << row.desc;
        } else {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!log.Contains("Request URI: " + data.url) && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::yield();
            ASSERT_TRUE(log.Contains("Request URI: " + data.url)) << row.desc;
        }
        const auto start = std::chrono::steady_clock::now();
        mDownloader.StopDownload(true);
        const auto took = std::chrono::steady_clock::now() - start;
        // Well below the connection set-up's own deadline: the stop, not the deadline, ended it.
        EXPECT_LT(took, std::chrono::seconds(5))
            << row.desc << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(mDownloader.GetState(), BackgroundDownloader::kStopped) << row.desc;
        EXPECT_FALSE(log.Contains("Error connecting to ")) << row.desc;
    }
}

TEST_F(BackgroundDownloaderTest, PartialFileThatCannotBeContinuedIsFetchedAgain)
{
    // Each server keeps the file intact only when the download starts over from byte 0.
    const std::string content = mContent;
    const auto wholeAs206 = [content](const RecordedRequest&) {
        return Reply::Text(206, content).Header("Content-Range", "bytes 0-299999/300000");
    };
    const auto rangeFromElsewhere = [content](const RecordedRequest& request) {
        if (!request.HasHeader("Range"))
            return Reply::Text(200, content);
        return Reply::Text(206, content.substr(1000)).Header("Content-Range", "bytes 1000-299999/300000");
    };
    const auto fileServer = [content](const RecordedRequest& request) { return Reply::ForRange(content, request); };
    struct Row {
        const char* desc;
        TestHttpServer::Handler handler;
        std::string partial;
    } rows[] = {
        {"206 with the whole resource", wholeAs206, mContent.substr(0, 100000)},
        {"206 from another offset", rangeFromElsewhere, mContent.substr(0, 100000)},
        // A permalink reused for a smaller release: the old partial file is longer than the
        // resource, whether the back-off lands past its end (416) or inside it (206).
        {"partial file past the end", fileServer, TestContent(400000, 7)},
        {"partial file longer than the resource", fileServer, TestContent(320000, 7)},
        // The back-off lands exactly at the resource's end: 416 whose total is the offset.
        {"partial file longer by the back-off", fileServer,
         TestContent(300000 + BackgroundDownloader::kResumeBackOff, 7)},
    };
    for (const Row& row : rows) {
        mServer.Route("/Setup.dmg", row.handler);
        std::ofstream(mFile.string(), std::ios::binary) << row.partial;
        LogCapture log;
        EXPECT_EQ(Download("/Setup.dmg", Md5(mContent)), BackgroundDownloader::kCompleted) << row.desc;
        EXPECT_TRUE(ReadFile(mFile.string()) == mContent) << row.desc;
        EXPECT_TRUE(log.Contains("from the start")) << row.desc;
    }
}

TEST_F(BackgroundDownloaderTest, TotalOfTheRangeDecidesTheSize)
{
    // The server announces the resource's size in Content-Range; the body of a 206 that ends
    // short of it leaves the download resumable instead of failing the size check.
    mServer.Route("/Setup.dmg", [this](const RecordedRequest& request) {
        Reply reply = Reply::ForRange(mContent, request);
        if (reply.status == 206) {
            reply.body = reply.body.substr(0, 50000);
            reply.headers.back().second = "bytes 67232-117231/300000";
        }
        return reply;
    });
    std::ofstream(mFile.string(), std::ios::binary) << mContent.substr(0, 100000);
    EXPECT_EQ(Download("/Setup.dmg", Md5(mContent)), BackgroundDownloader::kInterrupted);
    EXPECT_EQ(mDownloader.GetTotalLength(), 300000);
}

TEST_F(BackgroundDownloaderTest, DownloadFileThatIsALinkIsNeverWrittenThrough)
{
    const fs::path victim = mDir.Path() / "victim.txt";
    std::ofstream(victim.string()) << std::string(40000, 'v');
    fs::create_symlink(victim, mFile);
    mServer.ServeFile("/Setup.dmg", mContent);
    LogCapture log;
    EXPECT_EQ(Download("/Setup.dmg", Md5(mContent)), BackgroundDownloader::kFailed);
    EXPECT_EQ(ReadFile(victim.string()), std::string(40000, 'v'));
    EXPECT_TRUE(fs::is_symlink(mFile));
    EXPECT_TRUE(log.Contains("symbolic link"));
}

TEST_F(BackgroundDownloaderTest, LastShortChunkIsHashedFromTheFile)
{
    // The last chunk is under 1024 bytes and the body's end comes only after a pause, so the
    // hashing thread reaches the mark while the worker still holds the file open.
    for (const std::size_t chunks : {1u, 4u, 37u}) {
        for (const bool resumed : {false, true}) {
            const std::string content = TestContent(8192 * chunks + 100, static_cast<unsigned>(chunks));
            mServer.Route("/Setup.dmg", [content](const RecordedRequest& request) {
                Reply reply = Reply::ForRange(content, request);
                reply.framing = Reply::Framing::kChunked;
                // Stall right before the terminating "0\r\n\r\n": every data chunk is sent.
                std::size_t framed = 0;
                for (std::size_t at = 0; at < reply.body.size(); at += 4096) {
                    const std::size_t size = std::min<std::size_t>(4096, reply.body.size() - at);
                    char line[32];
                    framed += static_cast<std::size_t>(std::snprintf(line, sizeof line, "%zx\r\n", size)) + size + 2;
                }
                reply.stallAfter = framed;
                return reply;
            });
            fs::remove(mFile);
            if (resumed && content.size() > 40000)
                std::ofstream(mFile.string(), std::ios::binary) << content.substr(0, content.size() - 100);
            BackgroundDownloader::Data data = Request("/Setup.dmg", Md5(content));
            data.expectedSize = static_cast<std::int64_t>(content.size());
            mDownloader.StartDownload(data);
            ASSERT_TRUE(mServer.WaitForStall());
            // Every data byte is handed on before the body ends (a generous guard, not a timing).
            const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (mDownloader.GetPosition() != static_cast<std::int64_t>(content.size()) &&
                   std::chrono::steady_clock::now() < guard)
                std::this_thread::yield();
            ASSERT_EQ(mDownloader.GetPosition(), static_cast<std::int64_t>(content.size())) << chunks << " " << resumed;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pause before the end
            mServer.ReleaseStalls();
            mDownloader.Wait();
            EXPECT_EQ(mDownloader.GetState(), BackgroundDownloader::kCompleted) << chunks << " " << resumed;
            EXPECT_EQ(mDownloader.GetComputedChecksum(), Md5(content)) << chunks << " " << resumed;
        }
    }
}

TEST_F(BackgroundDownloaderTest, BodyLargerThanTheExpectedSizeFailsAndIsRemoved)
{
    // Each server sends the expected file followed by more: the download ends at the expected size
    // instead of writing whatever comes, and the file it wrote is not kept.
    const std::string longer = mContent + TestContent(400000, 9);
    Reply chunked = Reply::Text(200, longer);
    chunked.framing = Reply::Framing::kChunked;
    Reply untilClose = Reply::Text(200, longer);
    untilClose.framing = Reply::Framing::kCloseDelimited;
    Reply hugeLength = Reply::Text(200, longer);
    hugeLength.announcedLength = std::uint64_t{1} << 40;
    Reply lengthTooLarge = Reply::Text(200, longer);
    struct Row {
        const char* desc;
        Reply reply;
        std::string partial;
    } rows[] = {
        {"chunked", chunked, ""},
        {"until the connection closes", untilClose, ""},
        {"huge Content-Length", hugeLength, ""},
        {"Content-Length above the expected size", lengthTooLarge, ""},
        {"resumed, chunked", chunked, mContent.substr(0, 100000)},
    };
    for (const Row& row : rows) {
        mServer.Route("/Setup.dmg", row.reply);
        fs::remove(mFile);
        if (!row.partial.empty())
            std::ofstream(mFile.string(), std::ios::binary) << row.partial;
        LogCapture log;
        EXPECT_EQ(Download("/Setup.dmg", Md5(mContent)), BackgroundDownloader::kFailed) << row.desc;
        EXPECT_FALSE(fs::exists(fs::symlink_status(mFile))) << row.desc;
        EXPECT_TRUE(log.Contains("failed: the server sends more than the expected 300000 bytes")) << row.desc;
    }
}

TEST_F(BackgroundDownloaderTest, FullDiskEndsTheDownloadAndRemovesThePartialFile)
{
    SmallDisk disk(mDir.Path() / "small");
    if (!disk.problem.empty())
        GTEST_SKIP() << disk.problem;
    const std::string content = TestContent(2 * 1024 * 1024, 3);
    mServer.ServeFile("/Setup.dmg", content);
    BackgroundDownloader::Data data = Request("/Setup.dmg", Md5(content));
    data.file = mDir.Path() / "small" / "Setup.dmg";

    // Without a size from the resource server the write that finds the disk full ends it.
    data.expectedSize = 0;
    {
        LogCapture log;
        EXPECT_EQ(Run(mDownloader, data), BackgroundDownloader::kFailed);
        EXPECT_TRUE(log.Contains("Error while writing " + data.file.string() + " : No space left on device"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(data.file))) << "the partial file filled the disk";
        EXPECT_FALSE(fs::exists(fs::symlink_status(PartialRecordPath(data.file))));
    }

    // With the size known, a download that cannot fit is refused before any request.
    data.expectedSize = static_cast<std::int64_t>(content.size());
    const std::size_t before = mServer.RequestCount();
    LogCapture log;
    EXPECT_EQ(Run(mDownloader, data), BackgroundDownloader::kFailed);
    EXPECT_TRUE(log.Contains(" : No space left on device (2097152 bytes to fetch, "));
    EXPECT_EQ(mServer.RequestCount(), before);
}

TEST_F(BackgroundDownloaderTest, SpecialFileAtTheDownloadPathFailsAtOnce)
{
    // Opening a FIFO for writing waits for a reader: the worker, and every stop or start that
    // waits for it, would hang. It is refused at once and left where it is.
    ASSERT_EQ(::mkfifo(mFile.c_str(), 0600), 0);
    mServer.ServeFile("/Setup.dmg", mContent);
    LogCapture log;
    mDownloader.StartDownload(Request("/Setup.dmg", Md5(mContent)));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!mDownloader.HasStopped() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
    if (!mDownloader.HasStopped()) {
        // A reader lets a worker that waits in the open go on, so that the test ends.
        const int reader = ::open(mFile.c_str(), O_RDONLY | O_NONBLOCK);
        mDownloader.StopDownload(true);
        ::close(reader);
        FAIL() << "the worker waits in the open of the FIFO";
    }
    mDownloader.StopDownload(true);
    EXPECT_EQ(mDownloader.GetState(), BackgroundDownloader::kFailed);
    EXPECT_TRUE(log.Contains("cannot open the file for writing (not a regular file)"));
    EXPECT_TRUE(fs::is_other(fs::symlink_status(mFile)));
    EXPECT_EQ(mServer.RequestCount(), 0u);
}

TEST_F(BackgroundDownloaderTest, RefusedRangeFallsBackToTheWholeFileOrItsVerification)
{
    const std::string content = mContent;
    const auto refusesRanges = [content](const RecordedRequest& request) {
        return request.HasHeader("Range") ? Reply::Text(500, "no ranges") : Reply::Text(200, content);
    };
    const auto nothingPastTheEnd = [content](const RecordedRequest& request) {
        return request.HasHeader("Range")
                   ? Reply::Text(416, "").Header("Content-Range", "bytes */" + std::to_string(content.size()))
                   : Reply::Text(200, content);
    };
    struct Row {
        const char* desc;
        TestHttpServer::Handler handler;
        std::string partial;
        std::size_t requests;  // for the file (the signature's are not counted)
    } rows[] = {
        {"500 to every range", refusesRanges, mContent.substr(0, 100000), 2},
        {"416 with the total of the whole file on disk", nothingPastTheEnd, mContent, 1},
    };
    for (const Row& row : rows) {
        mServer.Route("/Setup.dmg", row.handler);
        std::ofstream(mFile.string(), std::ios::binary) << row.partial;
        const std::size_t before = mServer.RequestCount();
        EXPECT_EQ(Download("/Setup.dmg", Md5(mContent)), BackgroundDownloader::kCompleted) << row.desc;
        EXPECT_TRUE(ReadFile(mFile.string()) == mContent) << row.desc;
        std::size_t requests = 0;
        for (std::size_t i = before; i < mServer.RequestCount(); ++i)
            requests += mServer.Requests().at(i).path == "/Setup.dmg" ? 1 : 0;
        EXPECT_EQ(requests, row.requests) << row.desc;
    }

    // A 416 for a file on disk that is not the resource fails its verification.
    mServer.Route("/Setup.dmg", nothingPastTheEnd);
    std::ofstream(mFile.string(), std::ios::binary) << TestContent(mContent.size(), 5);
    EXPECT_EQ(Download("/Setup.dmg", Md5(mContent)), BackgroundDownloader::kFailed);
}

// A download with a delta: stopped half-way through the delta, it is resumed by the next start like any
// download and rebuilds the installer, which is verified as a downloaded one; the delta then goes.
TEST_F(BackgroundDownloaderTest, DeltaIsResumedAfterAStopAndRebuildsTheInstaller)
{
    std::string delta;
    const BackgroundDownloader::Data data = DeltaRequest(delta);
    ASSERT_GT(delta.size(), 2u * BackgroundDownloader::kResumeBackOff);
    Reply stalled = Reply::Text(200, delta);
    stalled.stallAfter = delta.size() - 1000;
    mServer.Route("/Setup.delta", stalled);
    EXPECT_EQ(RunUntilStalled(data), BackgroundDownloader::kStopped);
    const std::int64_t kept = Check::ComputeSize(data.delta->file);
    EXPECT_GT(kept, 0);
    EXPECT_FALSE(mDownloader.WasRebuiltFromDelta());
    EXPECT_FALSE(fs::exists(mFile));
    const double stoppedAt = mDownloader.GetProgress();
    EXPECT_GT(stoppedAt, 0.0);
    EXPECT_LT(stoppedAt, double(delta.size()) / double(delta.size() + mContent.size()));

    mServer.ServeFile("/Setup.delta", delta);
    EXPECT_EQ(Run(mDownloader, data), BackgroundDownloader::kCompleted);
    EXPECT_TRUE(mDownloader.WasRebuiltFromDelta());
    // Both runs' bytes: what the stop kept, then the rest with the back-off bytes fetched again.
    const std::int64_t refetched =
        kept > BackgroundDownloader::kResumeBackOff ? BackgroundDownloader::kResumeBackOff : kept;
    EXPECT_EQ(mDownloader.GetBytesReceived(), static_cast<std::int64_t>(delta.size()) + refetched);
    EXPECT_TRUE(ReadFile(mFile.string()) == mContent);
    EXPECT_EQ(mDownloader.GetComputedChecksum(), Md5(mContent));
    EXPECT_EQ(mDownloader.GetProgress(), 1.0);
    EXPECT_FALSE(fs::exists(data.delta->file));
    EXPECT_FALSE(fs::exists(PartialRecordPath(data.delta->file)));
    const auto requests = mServer.Requests();
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/Setup.dmg"; }));
    // Verified against its signed statement, the rebuilt installer needs no signature.
    EXPECT_TRUE(requests.back().path == "/Setup.delta" && requests.back().HasHeader("Range"));
}

// A delta whose transfer breaks (dropped half way, cut off by a server that is gone, trickling below
// the speed floor, a head that never ends) is given up at once: the same run downloads the whole
// installer, and neither the delta nor its partial record stays.
TEST_F(BackgroundDownloaderTest, ABrokenDeltaTransferFallsBackToTheWholeInstallerInTheSameRun)
{
    std::string delta;
    const BackgroundDownloader::Data data = DeltaRequest(delta);
    TransferLimits limits;
    limits.headTimeout = std::chrono::seconds(1);
    limits.lowSpeedBytesPerSecond = 1000;
    limits.lowSpeedTime = std::chrono::milliseconds(300);
    Vandrel::TestSupport::ScopedSetting<TransferLimits> scopedLimits(TransferLimitsSetting(), limits);
    Reply dropped = Reply::Text(200, delta);
    dropped.dropAfter = delta.size() / 2;
    Reply refused = Reply::Text(200, delta);
    refused.dropAfter = 0;
    refused.resetOnDrop = true;
    const struct Row {
        const char* desc;
        Reply reply;
    } rows[] = {
        {"dropped half way", dropped},
        {"reset at once", refused},
        {"trickles", Reply::Trickle(delta, 100, std::chrono::milliseconds(100))},
        {"head never ends", Reply::RepeatedInterim("HTTP/1.1 100 Continue\r\n\r\n", std::chrono::milliseconds(100))},
    };
    mServer.ServeFile("/Setup.dmg", mContent);
    for (const Row& row : rows) {
        fs::remove(mFile);
        mServer.Route("/Setup.delta", row.reply);
        BackgroundDownloader downloader;  // made under the shortened limits
        EXPECT_EQ(Run(downloader, data), BackgroundDownloader::kCompleted) << row.desc;
        EXPECT_TRUE(ReadFile(mFile.string()) == mContent) << row.desc;
        EXPECT_FALSE(downloader.WasRebuiltFromDelta()) << row.desc;
        EXPECT_GE(downloader.GetBytesReceived(), static_cast<std::int64_t>(mContent.size())) << row.desc;
        EXPECT_FALSE(fs::exists(data.delta->file)) << row.desc;
        EXPECT_FALSE(fs::exists(PartialRecordPath(data.delta->file))) << row.desc;
    }
}
