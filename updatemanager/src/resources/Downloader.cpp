#include "resources/Downloader.h"

#include "CTiming.h"
#include "FileUtils.h"
#include "KeysDocument.h"
#include "ReleaseSignature.h"
#include "ReleaseStatement.h"
#include "logger/LogCategories.h"
#include "resources/Check.h"
#include "resources/HttpUrlsAndHeaders.h"
#include "resources/PartialDownload.h"

#include "Delta.h"
#include "Digests.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include <Poco/URI.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace Vandrel::UpdateManager {

namespace {

// Removes a file the download wrote that is not the resource; only a regular file is removed.
void RemoveDiscardedFile(const fs::path& file)
{
    boost::system::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(file, ec)))
        fs::remove(file, ec);
    if (ec)
        Log(LogCategory::kDownload, error, "Cannot remove ", file.string(), " : ", ec.message());
}

// Bytes that an unprivileged writer may still add in the folder of `file`; -1 when unknown.
std::int64_t FreeSpaceBeside(const fs::path& file)
{
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return -1;
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

}  // namespace

const std::string BackgroundDownloader::kDefaultScheme = "http";

BackgroundDownloader::BackgroundDownloader()
{
    mClient.SetCancelFlag(&mStopRequested);
}

BackgroundDownloader::~BackgroundDownloader()
{
    StopDownload(true);
}

void BackgroundDownloader::StartDownload(const Data& data)
{
    StopDownload(true);

    Data request = data;
    boost::system::error_code ec;
    if (fs::exists(request.file, ec)) {
        const auto size = fs::file_size(request.file, ec);
        if (ec)
            Log(LogCategory::kDownload, error, "Error while reading file size for", request.file.string(), " : ",
                ec.message());
        else
            request.startingPosition = static_cast<std::int64_t>(size);
    }

    mState.store(kIdle);
    mShownState.store(kIdle);
    mRebuiltFromDelta.store(false);
    mStopRequested.store(false);
    mContinue.test_and_set();
    if (boost::algorithm::istarts_with(request.url, "ftp")) {
        // No FTP transfer exists; refuse it at once rather than leave a download that never ends.
        Log(LogCategory::kDownload, error, "Cannot download ", WithoutUserInfo(request.url), " : FTP is not supported");
        mState.store(kFailed);
        mShownState.store(kFailed);
        return;
    }
    mWorker = std::async(std::launch::async, [this, request] { HttpDownload(request); });
}

void BackgroundDownloader::StopDownload(bool wait)
{
    // The flag of the client ends a wait for the server within one slice; shutting the connection
    // down ends a read that waits inside a TLS record, which no slice can cut short.
    mStopRequested.store(true);
    mContinue.clear();
    mClient.Interrupt();
    if (wait)
        Wait();
}

void BackgroundDownloader::Wait()
{
    if (mWorker.valid())
        mWorker.wait();
}

bool BackgroundDownloader::HasStopped() const
{
    const State state = mShownState.load();
    return state != kIdle && state != kRunning;
}

std::string BackgroundDownloader::CreatePath(const Data& data)
{
    Poco::URI uri(data.url);
    if (uri.getScheme().empty())
        uri.setScheme(kDefaultScheme);
    return uri.toString();
}

BackgroundDownloader::State BackgroundDownloader::StateAfterBrokenTransfer() const
{
    return mPosition.load() <= kResumeBackOff ? kFailed : kInterrupted;
}

void BackgroundDownloader::HttpDownload(const Data& data)
{
    mShownState.store(kRunning);
    SetProgressScale(0.0, 1.0);
    bool whole = true;
    if (data.delta) {
        std::string reason;
        const State state = RebuildFromDelta(data, reason);
        whole = state == kFailed;
        mRebuiltFromDelta.store(state == kCompleted);
        if (whole) {
            Log(LogCategory::kDownload, warning, "The delta for ", data.file.string(), " is not used (", reason,
                "); downloading the whole installer");
            SetProgressScale(0.0, 1.0);
        }
        mState.store(state);
    }
    if (whole)
        Fetch(data, true);
    // Shown last: the owner reads the checksum and extension once it sees kCompleted.
    mShownState.store(mState.load());
}

void BackgroundDownloader::Fetch(const Data& data, bool withSignature)
{
    const fs::path& file = data.file;
    // Nothing of this transfer is written yet: an error before the resume offset is known (a URL
    // that does not parse, a file-system error) fails instead of looking resumable because of the
    // position the previous download reached.
    mPosition.store(0);
    mDiscardFile = false;
    mRangeRefused = false;
    try {
        Data request = data;
        request.url = WithHttpScheme(request.url, SchemeTest::kHttpPrefix);
        Log(LogCategory::kDownload, info, "HttpDownload Start ", WithoutUserInfo(data.url), " -> ", file,
            " (expected size: ", data.expectedSize, ", checksum: ", data.checksum);
        const std::string url = CreatePath(request);
        mState.store(kRunning);

        DownloadFile out;
        const std::int64_t offset = OpenAtResumeOffset(data, out);
        if (!out)
            return;
        // The checksum is computed while the transfer runs; the last kResumeBackOff bytes of a
        // partial file are written again, so only what lies before the offset is final yet.
        // Without an expected checksum there is nothing to verify against, so nothing to hash.
        if (!data.checksum.empty())
            mHasher = std::make_unique<Check::TrailingChecksum>(file, offset, !data.sha256.empty());
        TransferOrStartOver(data, url, offset, out);
        out.Close();
        if (mDiscardFile) {
            mHasher.reset();
            RemoveDiscardedFile(file);
        }

        if (mState.load() == kRunning) {
            Log(LogCategory::kDownload, info, "Download complete (", file, ")");
            const State checked = CheckDownload(data, file);
            // Bytes that failed their verification are not the release: they go.
            if (checked == kFailed)
                RemoveDiscardedFile(file);
            mState.store(checked == kCompleted && withSignature && SignatureNeeded(data) ? FetchSignature(url, file)
                                                                                         : checked);
        }
        mHasher.reset();
    } catch (const std::exception& e) {
        mHasher.reset();
        Log(LogCategory::kDownload, error, "Error while downloading ", WithoutUserInfo(data.url), " to ", file.string(),
            " : ", e.what());
        mState.store(StateAfterBrokenTransfer());
    }
    // Only a transfer that can still be resumed keeps its record: a verified file has its confirm
    // file instead, and what failed is never continued.
    const State final = mState.load();
    std::string problem;
    if ((final == kCompleted || final == kFailed) && !RemovePartialRecord(file, problem))
        Log(LogCategory::kDownload, error, "Cannot remove ", PartialRecordPath(file).string(), " : ", problem);
}

BackgroundDownloader::State BackgroundDownloader::RebuildFromDelta(const Data& data, std::string& reason)
{
    const Data::DeltaPart& delta = *data.delta;
    const double deltaShare = data.expectedSize > 0 && delta.size > 0
                                  ? double(delta.size) / (double(delta.size) + double(data.expectedSize))
                                  : 0.5;
    // The delta is one more download: bounded by its signed size, resumed from its partial file,
    // verified by its signed SHA-256 (it has no MD5).
    Data part;
    part.url = delta.url;
    part.file = delta.file;
    part.sha256 = delta.sha256;
    part.expectedSize = delta.size;
    boost::system::error_code ec;
    const fs::file_status status = fs::symlink_status(part.file, ec);
    if (fs::is_regular_file(status))
        part.startingPosition = static_cast<std::int64_t>(fs::file_size(part.file, ec));
    SetProgressScale(0.0, deltaShare);
    Fetch(part, false);
    // Only a stop keeps the delta for later; a broken transfer falls back to the whole installer at
    // once, in this same run, instead of trying the delta again.
    const State fetched = mState.load();
    if (fetched == kStopped)
        return fetched;
    const auto removeDelta = [&part] {
        std::string problem;
        RemoveDiscardedFile(part.file);
        if (!RemovePartialRecord(part.file, problem))
            Log(LogCategory::kDownload, error, "Cannot remove ", PartialRecordPath(part.file).string(), " : ", problem);
    };
    if (fetched != kCompleted) {
        reason = "the delta " + WithoutUserInfo(delta.url) +
                 (fetched == kInterrupted ? " could not be downloaded whole"
                                          : " could not be downloaded or does not match its statement");
        removeDelta();
        return kFailed;
    }

    // The rebuild writes the installer's file; its share of the progress is the rest.
    mState.store(kRunning);
    SetProgressScale(deltaShare, 1.0 - deltaShare);
    Log(LogCategory::kDownload, info, "Rebuilding ", data.file.string(), " from ", delta.reference.string(),
        " and the delta ", delta.file.string());
    ::Vandrel::Delta::ApplyOptions options;
    options.maxOutputSize = data.expectedSize > 0 ? static_cast<std::uint64_t>(data.expectedSize) : 0;
    options.referenceSha256 = delta.referenceSha256;
    options.progress = [this](double fraction) {
        StoreProgress(fraction);
        return !mStopRequested.load();
    };
    // MD5 and SHA-256 are computed right behind the rebuild, side by side, as behind a transfer.
    options.finished = [this, &data](std::uint64_t finished) {
        if (!mHasher && !data.checksum.empty())
            mHasher = std::make_unique<Check::TrailingChecksum>(data.file, 0, !data.sha256.empty());
        if (mHasher)
            mHasher->Advance(static_cast<std::int64_t>(finished));
    };
    std::string problem;
    std::string ignored;
    RemovePartialRecord(data.file, ignored);  // a record of an earlier full download does not describe this file
    if (!::Vandrel::Delta::ApplyDelta(delta.reference.string(), delta.file.string(), data.file.string(), options,
                                      problem)) {
        mHasher.reset();
        if (mStopRequested.load())
            return kStopped;  // the verified delta stays, for the next start to rebuild from
        reason = "the rebuild failed: " + problem;
        removeDelta();
        return kFailed;
    }

    // The rebuilt file is checked exactly as a downloaded one: size, MD5 and signed SHA-256.
    mTotalLength.store(data.expectedSize);
    mExtension.clear();  // the confirm file then takes the extension from the file's name
    const State checked = CheckDownload(data, data.file);
    mHasher.reset();
    removeDelta();
    if (checked != kCompleted) {
        reason = "the rebuilt installer does not match the release";
        RemoveDiscardedFile(data.file);
        return kFailed;
    }
    StoreProgress(1.0);
    if (!SignatureNeeded(data))
        return kCompleted;
    Data request = data;
    request.url = WithHttpScheme(request.url, SchemeTest::kHttpPrefix);
    return FetchSignature(CreatePath(request), data.file);
}

bool BackgroundDownloader::SignatureNeeded(const Data& data)
{
    // A download verified against a signed statement's SHA-256 is installed on that; without a
    // trusted key nothing checks a signature.
    return data.sha256.empty() && Signing::SignaturesRequired();
}

std::string BackgroundDownloader::SignatureUrl(const std::string& url)
{
    // The suffix goes on the path: a query (a permalink's token) stays after it.
    try {
        Poco::URI uri(url);
        uri.setPath(uri.getPath() + Signing::kSignatureSuffix);
        return uri.toString();
    } catch (const Poco::Exception&) {
        return url + Signing::kSignatureSuffix;
    }
}

void BackgroundDownloader::TransferOrStartOver(const Data& data, const std::string& url, std::int64_t offset,
                                               DownloadFile& out)
{
    CTiming timing("Download " + data.file.string());
    // A partial file that cannot be continued (the server sends another range, or the resource is
    // now shorter or of another size) is fetched again from byte 0, once.
    if (Transfer(data, url, offset, out) || mState.load() != kRunning)
        return;
    if (mRangeRefused) {
        // The server refused the range: the whole resource is asked for once, and the partial
        // file is emptied only when it is answered (a refusal of that too leaves it resumable).
        mRangeRefused = false;
        Transfer(data, url, 0, out, true);
        return;
    }
    if (!out.Truncate())
        throw std::runtime_error("cannot empty the file to start over");
    if (mHasher)
        mHasher->Restart();
    mPosition.store(0);
    if (!Transfer(data, url, 0, out) && mState.load() == kRunning)
        mState.store(kFailed);
}

std::int64_t BackgroundDownloader::OpenAtResumeOffset(const Data& data, DownloadFile& out)
{
    // The last kResumeBackOff bytes of a partial file are always fetched again; a file that is not
    // the size the start saw is not the partial download it was, and is fetched anew.
    const fs::path& file = data.file;
    boost::system::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    const bool exists = !ec && fs::exists(status);
    const std::int64_t size =
        exists && fs::is_regular_file(status) ? static_cast<std::int64_t>(fs::file_size(file)) : 0;
    std::int64_t offset = 0;
    std::int64_t kept = size;
    // A partial file recorded for another release (another permalink, size or checksum) is not
    // continued; one recorded for this release is asked for with its validator, so that a resource
    // that changed since is sent whole.
    const std::optional<PartialRecord> record = ReadPartialRecord(file);
    const bool otherRelease = record && !record->SameRelease(data.url, data.expectedSize, data.checksum) && size > 0;
    mValidator = record && !otherRelease ? record->validator : std::string();
    if (otherRelease)
        Log(LogCategory::kDownload, warning, "The partial file ", file.string(), " belongs to another release (",
            WithoutUserInfo(record->permalink), "); downloading ", WithoutUserInfo(data.url), " from the start");
    if (exists && fs::is_regular_file(status) && (data.startingPosition != size || otherRelease)) {
        fs::remove(file);
        kept = 0;
    } else if (size > kResumeBackOff)
        offset = size - kResumeBackOff;

    // The file grows by the bytes still to fetch (the back-off bytes are written over in place); a
    // download that cannot fit in the free space is refused before it fills the disk.
    const std::int64_t free = FreeSpaceBeside(file);
    const std::int64_t toFetch = data.expectedSize - kept;
    if (data.expectedSize > 0 && free >= 0 && toFetch > free) {
        Log(LogCategory::kDownload, error, "Cannot download ", WithoutUserInfo(data.url), " to ", file.string(), " : ",
            std::strerror(ENOSPC), " (", toFetch, " bytes to fetch, ", free, " bytes free)");
        out.setstate(std::ios::failbit);
        mState.store(kFailed);
        return offset;
    }

    StoreProgress(data.expectedSize < 1 || data.startingPosition < 0
                      ? 0.0
                      : std::min(1.0, double(data.startingPosition) / double(data.expectedSize)));
    mPosition.store(offset);

    std::string reason;
    if (!out.Open(file, offset, reason)) {
        // Never written through: a link (or anything but a regular file) at the path stays as it is.
        Log(LogCategory::kDownload, error, "Error while downloading ", WithoutUserInfo(data.url), " to ", file.string(),
            " : cannot open the file for writing (", reason, ")");
        mState.store(kFailed);
    }
    return offset;
}

bool BackgroundDownloader::Transfer(const Data& data, const std::string& url, std::int64_t offset, DownloadFile& out,
                                    bool emptyWhenAnswered)
{
    mClient.StartingAt(offset);
    HttpClient::Headers headers;
    if (offset > 0 && !mValidator.empty())
        headers["If-Range"] = mValidator;
    mClient.Setup(url, headers);
    const std::int64_t total = mClient.GetTotalLenght();
    mTotalLength.store(total);
    if (!mClient.HasSetupSucceeded() && mStopRequested.load()) {
        mState.store(kStopped);  // the wait for the answer was cut short by the stop
        return true;
    }
    if (!AnswerContinuesPartialFile(data, url, offset, total))
        return false;
    if (offset > 0 && !mClient.HasSetupSucceeded() && mClient.GetStatus() >= 400) {
        if (mClient.GetStatus() == 416 && total > 0 && total == Check::ComputeSize(data.file)) {
            // Nothing past the offset, yet the resource is as long as the file on disk: the file
            // may be complete, and the verification tells.
            Log(LogCategory::kDownload, info, "The server has no bytes to add to ", data.file.string(), " (", total,
                " bytes); verifying it as it is");
            mPosition.store(total);
            PublishProgress();
            return true;
        }
        Log(LogCategory::kDownload, warning, "The server refused the range (status ", mClient.GetStatus(),
            "); downloading ", WithoutUserInfo(url), " from the start");
        mRangeRefused = true;
        return false;
    }
    if (!mClient.HasSetupSucceeded()) {
        mState.store(mClient.GetResult() == HttpClient::kResultConnectionFailed ? kInterrupted
                                                                                : StateAfterBrokenTransfer());
        return true;
    }
    if (offset > 0 && mClient.GetStatus() == 200)
        StartOverForWholeResource(url, offset, total, out);
    if (emptyWhenAnswered) {
        if (!out.Truncate())
            throw std::runtime_error("cannot empty the file to start over");
        if (mHasher)
            mHasher->Restart();
        mPosition.store(0);
    }
    if (ExceedsExpectedSize(data, url, mTotalLength.load()))
        return true;
    RecordPartialFile(data);
    mExtension = mClient.GetFileExtension();
    PublishProgress();
    // The resource's total: after a 200 to a range, the body's own length.
    if (ReceiveBody(data, out))
        SetStateAfterBody(mTotalLength.load());
    return true;
}

bool BackgroundDownloader::PartialFileFits(std::int64_t offset, std::int64_t total, std::int64_t expectedSize)
{
    if (total < 0)
        return true;
    return total >= offset + kResumeBackOff && (expectedSize <= 0 || total == expectedSize);
}

bool BackgroundDownloader::AnswerContinuesPartialFile(const Data& data, const std::string& url, std::int64_t offset,
                                                      std::int64_t total) const
{
    if (offset <= 0)
        return true;
    // A 200 is the whole resource (the range was ignored, or If-Range found it changed): it is
    // written from byte 0 like a fresh download, never appended. A 416 whose total is the offset has
    // nothing to add, yet the file holds bytes past that end: it is checked against the resource below.
    if (mClient.HasSetupSucceeded() && mClient.GetStatus() != 206 && mClient.GetStatus() != 416)
        return true;
    if (!mClient.HasSetupSucceeded() && mClient.GetStatus() == 206) {
        Log(LogCategory::kDownload, warning, "The server sent another range than asked for; downloading ",
            WithoutUserInfo(url), " from the start");
        return false;
    }
    // The resource's total (from Content-Range) against the partial file (offset + back-off bytes)
    // and the size the resource server announced: a shorter or different resource is another file.
    const bool answered = mClient.HasSetupSucceeded() || mClient.GetStatus() == 416;
    if (answered && !PartialFileFits(offset, total, data.expectedSize)) {
        Log(LogCategory::kDownload, warning, "The partial file ", data.file.string(), " does not fit the resource (",
            total, " bytes); downloading it from the start");
        return false;
    }
    return true;
}

void BackgroundDownloader::StartOverForWholeResource(const std::string& url, std::int64_t offset, std::int64_t total,
                                                     DownloadFile& out)
{
    // The server ignored the range and sends the whole resource: start over from byte 0 rather than
    // write the whole body at the resume offset.
    Log(LogCategory::kDownload, warning, "Range ignored by the server; downloading ", WithoutUserInfo(url),
        " from the start");
    if (mHasher)
        mHasher->Restart();
    if (!out.Truncate())
        throw std::runtime_error("cannot empty the file to start over");
    mPosition.store(0);
    mTotalLength.store(total < 0 ? -1 : total - offset);  // the body is the whole resource
}

bool BackgroundDownloader::ExceedsExpectedSize(const Data& data, const std::string& url, std::int64_t total)
{
    if (data.expectedSize <= 0 || total <= data.expectedSize)
        return false;
    Log(LogCategory::kDownload, error, "Download of ", WithoutUserInfo(url), " to ", data.file.string(),
        " failed: the server sends more than the expected ", data.expectedSize, " bytes (", total, ")");
    mState.store(kFailed);
    mDiscardFile = true;
    return true;
}

namespace {
std::atomic<double> gMeasuredBytesPerSecond{0.0};
}

double BackgroundDownloader::MeasuredBytesPerSecond()
{
    return gMeasuredBytesPerSecond.load();
}

bool BackgroundDownloader::ReceiveBody(const Data& data, DownloadFile& out)
{
    // The body's speed, from the answer to its last byte, is kept when it is large enough to tell.
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t startPosition = mClient.GetPosition();
    const bool whole = ReceiveBodyBytes(data, out);
    const std::int64_t received = mClient.GetPosition() - startPosition;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (received >= kSpeedSampleBytes && seconds > 0)
        gMeasuredBytesPerSecond.store(double(received) / seconds);
    return whole;
}

bool BackgroundDownloader::ReceiveBodyBytes(const Data& data, DownloadFile& out)
{
    while (mClient.HasBytesToRead()) {
        const std::int64_t read = mClient.Read(out);
        if (read > 0) {
            mBytesReceived.fetch_add(read);
            // A write that failed (a full disk) ends the download: the partial file is removed, as
            // it is what filled the disk.
            if (mClient.GetPosition() < 0 || !out) {
                Log(LogCategory::kDownload, error, "Error while writing ", data.file.string(), " : ",
                    std::strerror(out.WriteError() != 0 ? out.WriteError() : EIO), "; the download is stopped");
                mState.store(kFailed);
                mDiscardFile = true;
                return false;
            }
            // A body without a length, a chunked one or one whose length lies ends at the expected
            // size: a byte past it means this is not the announced file.
            if (ExceedsExpectedSize(data, data.url, mClient.GetPosition()))
                return false;
            mPosition.store(mClient.GetPosition());
            // The file has no buffer of its own: what Read wrote is in the file now.
            if (mHasher)
                mHasher->Advance(mPosition.load());
            PublishProgress();
        }
        if (!mContinue.test_and_set()) {
            mState.store(kStopped);
            return false;
        }
    }
    return true;
}

void BackgroundDownloader::SetStateAfterBody(std::int64_t total)
{
    switch (mClient.GetResult()) {
    case HttpClient::kResultComplete:
        // A complete body that ends before the resource does (a shorter range) is not the file.
        if (total > 0 && mPosition.load() >= 0 && mPosition.load() < total)
            mState.store(kInterrupted);
        break;
    case HttpClient::kResultInterrupted:
        mState.store(mStopRequested.load() ? kStopped : kInterrupted);
        break;
    default:
        mState.store(StateAfterBrokenTransfer());
    }
}

void BackgroundDownloader::RecordPartialFile(const Data& data)
{
    PartialRecord record;
    record.permalink = data.url;
    record.size = data.expectedSize;
    record.checksum = data.checksum;
    record.validator = mClient.GetValidator();
    mValidator = record.validator;
    std::string problem;
    if (!WritePartialRecord(data.file, record, problem))
        Log(LogCategory::kDownload, warning, "Cannot record the partial download of ", data.file.string(), " : ",
            problem, "; it will not be resumed after a restart");
}

void BackgroundDownloader::PublishProgress()
{
    const std::int64_t total = mTotalLength.load();
    StoreProgress(total > 0 ? double(mPosition.load()) / double(total) : 0.0);
}

void BackgroundDownloader::SetProgressScale(double base, double span)
{
    mProgressBase = base;
    mProgressSpan = span;
}

void BackgroundDownloader::StoreProgress(double fraction)
{
    mProgress.store(mProgressBase + mProgressSpan * std::clamp(fraction, 0.0, 1.0));
}

BackgroundDownloader::State BackgroundDownloader::CheckDownload(const Data& data, const fs::path& file)
{
    State result = kCompleted;
    const std::int64_t total = mTotalLength.load();
    if (total < 1) {
        Log(LogCategory::kDownload, error, "Invalid expected size for ", data.file.string(), " (", total, ")");
    } else {
        mPosition.store(Check::ComputeSize(file));
        if (mPosition.load() != total) {
            Log(LogCategory::kDownload, error, "The size of ", file.string(), " is ", mPosition.load(), " while ",
                total, " is expected");
            result = kFailed;
        }
    }
    mComputedChecksum.clear();
    mComputedSha256.clear();
    if (data.checksum.empty() && data.sha256.empty()) {
        // A download that cannot be verified is never handed on to be installed.
        Log(LogCategory::kDownload, warning, "No expected checksum for ", file.string(), ". Can't verify download.");
        return kFailed;
    }
    if (!data.checksum.empty()) {
        mComputedChecksum = mHasher ? mHasher->Finish(Check::ComputeSize(file)) : Check::ComputeChecksum(file);
        Log(LogCategory::kDownload, debug, "Checksum : '", mComputedChecksum, "'. Expected: '", data.checksum, "'");
        if (mComputedChecksum != data.checksum) {
            Log(LogCategory::kDownload, error, "Bad checksum for ", file.string());
            return kFailed;
        }
    }
    if (data.sha256.empty())
        return result;
    std::string reason;
    if (mHasher)
        mComputedSha256 = mHasher->Sha256();
    else if (!Digests::Sha256OfFile(file.string(), mComputedSha256, reason))
        mComputedSha256.clear();
    if (mComputedSha256 == data.sha256)
        return result;
    Log(LogCategory::kDownload, error, "Bad SHA-256 for ", file.string(), ": '", mComputedSha256,
        "' while the signed statement says '", data.sha256, "'");
    return kFailed;
}

}  // namespace Vandrel::UpdateManager

namespace Vandrel::UpdateManager {

BackgroundDownloader::State BackgroundDownloader::FetchSignature(const std::string& url, const fs::path& file)
{
    const std::string signatureUrl = SignatureUrl(url);
    const std::string signatureFile = file.string() + Signing::kSignatureSuffix;
    std::string problem;
    State state = kCompleted;
    try {
        mClient.StartingAt(0);
        mClient.Setup(signatureUrl, {});
        std::ostringstream body;
        if (!mClient.HasSetupSucceeded()) {
            if (mClient.GetResult() == HttpClient::kResultConnectionFailed) {
                problem = "the request failed";
            } else {
                problem = "the server answered " + std::to_string(mClient.GetStatus());
            }
        } else if (mClient.GetTotalLenght() > kMaxSignatureSize) {
            problem = "it is larger than " + std::to_string(kMaxSignatureSize) + " bytes";
        } else {
            while (mClient.HasBytesToRead() && body.tellp() <= kMaxSignatureSize && !mStopRequested.load())
                mClient.Read(body);
            if (body.tellp() > kMaxSignatureSize) {
                problem = "it is larger than " + std::to_string(kMaxSignatureSize) + " bytes";
            } else if (mClient.GetResult() != HttpClient::kResultComplete) {
                problem = "the transfer did not complete";
            } else if (!FileUtils::WriteFileAtomically(signatureFile, body.str(), 0644, problem)) {
                problem = "cannot write " + signatureFile + ": " + problem;
            }
        }
    } catch (const std::exception& e) {
        problem = e.what();
    }
    if (mStopRequested.load() && !problem.empty())
        state = kStopped;
    if (problem.empty())
        return state;
    Log(LogCategory::kDownload, info, "No signature for ", file.string(), " from ", WithoutUserInfo(signatureUrl), ": ",
        problem);
    // An older signature beside the file belongs to another download; only a regular file is removed.
    boost::system::error_code ec;
    FileUtils::RemoveRegularFile(signatureFile, FileUtils::Links::kLeave, ec);
    return state;
}

}  // namespace Vandrel::UpdateManager
