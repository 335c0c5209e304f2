#include "Downloader.h"

#include "CTiming.h"
#include "Check.h"
#include "logger/LogCategories.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include <Poco/URI.h>

#include <algorithm>
#include <fstream>

namespace fs = boost::filesystem;

namespace Vandrel::UpdateManager {

const std::string BackgroundDownloader::kDefaultScheme = "http";

namespace {

} // namespace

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
    mContinue.test_and_set();
    if (boost::algorithm::istarts_with(request.url, "ftp")) {
        // No FTP transfer exists; refuse it at once rather than leave a download that never ends.
        Log(LogCategory::kDownload, error, "Cannot download ", WithoutUserInfo(request.url), " : FTP is not supported");
        mState.store(kFailed);
        return;
    }
    mWorker = std::async(std::launch::async, [this, request] { HttpDownload(request); });
}

void BackgroundDownloader::StopDownload(bool wait)
{
    mContinue.clear();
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
    const State state = mState.load();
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
    const fs::path& file = data.file;
    // Nothing of this transfer is written yet: an error before the resume offset is known (a URL
    // that does not parse, a file-system error) fails instead of looking resumable because of the
    // position the previous download reached.
    mPosition.store(0);
    try {
        Data request = data;
        if (!boost::algorithm::istarts_with(request.url, "http"))
            request.url = "http://" + request.url;
        Log(LogCategory::kDownload, info, "HttpDownload Start ", WithoutUserInfo(data.url), " -> ", file,
            " (expected size: ", data.expectedSize, ", checksum: ", data.checksum);
        const std::string url = CreatePath(request);
        mState.store(kRunning);

        std::fstream out;
        const std::int64_t offset = OpenAtResumeOffset(data, out);
        if (!out) {
            Log(LogCategory::kDownload, error, "Error while downloading ", WithoutUserInfo(data.url), " to ",
                file.string(), " : cannot open the file for writing");
            mState.store(kFailed);
            return;
        }
        // The checksum is computed while the transfer runs; the last kResumeBackOff bytes of a
        // partial file are written again, so only what lies before the offset is final yet.
        // Without an expected checksum there is nothing to verify against, so nothing to hash.
        if (!data.checksum.empty())
            mHasher = std::make_unique<Check::TrailingChecksum>(file, offset);
        {
            CTiming timing("Download " + file.string());
            Transfer(url, offset, file, out);
        }
        out.close();

        if (mState.load() == kRunning) {
            Log(LogCategory::kDownload, info, "Download complete (", file, ")");
            mState.store(CheckDownload(data, file));
        }
        mHasher.reset();
    } catch (const std::exception& e) {
        mHasher.reset();
        Log(LogCategory::kDownload, error, "Error while downloading ", WithoutUserInfo(data.url), " to ",
            file.string(), " : ", e.what());
        mState.store(StateAfterBrokenTransfer());
    }
}

std::int64_t BackgroundDownloader::OpenAtResumeOffset(const Data& data, std::fstream& out)
{
    // The last kResumeBackOff bytes of a partial file are always fetched again; a file that is not
    // the size the start saw is not the partial download it was, and is fetched anew.
    const fs::path& file = data.file;
    boost::system::error_code ec;
    const std::int64_t size = fs::exists(file, ec) ? static_cast<std::int64_t>(fs::file_size(file)) : 0;
    std::int64_t offset = 0;
    if (data.startingPosition != size)
        fs::remove(file);
    else if (size > kResumeBackOff)
        offset = size - kResumeBackOff;

    mProgress.store(data.expectedSize < 1 || data.startingPosition < 0
                        ? 0.0
                        : std::min(1.0, double(data.startingPosition) / double(data.expectedSize)));
    mPosition.store(offset);

    if (!fs::exists(file))
        std::ofstream(file.string(), std::ios::binary).close();
    out.open(file.string(), std::ios::in | std::ios::out | std::ios::binary);  // "r+b": no truncation
    out.seekp(offset);
    return offset;
}

void BackgroundDownloader::Transfer(const std::string& url, std::int64_t offset, const fs::path& file,
                                    std::fstream& out)
{
    mClient.StartingAt(offset);
    mClient.Setup(url, {});
    // The announced body length, -1 when the server sent none (the total is then unknown).
    const std::int64_t bodyLength = mClient.GetTotalLenght() - offset;
    mTotalLength.store(bodyLength < 0 ? -1 : offset + bodyLength);
    if (!mClient.HasSetupSucceeded()) {
        mState.store(mClient.GetResult() == HttpClient::kResultConnectionFailed ? kInterrupted
                                                                                : StateAfterBrokenTransfer());
        return;
    }
    if (offset > 0 && mClient.GetStatus() == 200) {
        // The server ignored the range and sends the whole resource: start over from byte 0
        // rather than write the whole body at the resume offset.
        Log(LogCategory::kDownload, warning, "Range ignored by the server; downloading ", WithoutUserInfo(url),
            " from the start");
        if (mHasher)
            mHasher->Restart();
        out.close();
        fs::resize_file(file, 0);
        out.open(file.string(), std::ios::in | std::ios::out | std::ios::binary);
        mPosition.store(0);
        mTotalLength.store(bodyLength);
    }
    mExtension = mClient.GetFileExtension();
    PublishProgress();
    while (mClient.HasBytesToRead()) {
        if (mClient.Read(out) == 0) {
            // A body without a length can end right after a full chunk: that is its end, not a break.
            if (!mClient.HasBytesToRead() && mClient.GetResult() == HttpClient::kResultComplete)
                break;
            mState.store(kInterrupted);
            return;
        }
        mPosition.store(mClient.GetPosition());
        if (mHasher)
            mHasher->Advance(mPosition.load());
        PublishProgress();
        if (!mContinue.test_and_set()) {
            mState.store(kStopped);
            return;
        }
    }
    switch (mClient.GetResult()) {
    case HttpClient::kResultComplete: break;
    case HttpClient::kResultInterrupted: mState.store(kInterrupted); break;
    default: mState.store(StateAfterBrokenTransfer());
    }
}

void BackgroundDownloader::PublishProgress()
{
    const std::int64_t total = mTotalLength.load();
    mProgress.store(total > 0 ? double(mPosition.load()) / double(total) : 0.0);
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
    if (data.checksum.empty()) {
        // A download that cannot be verified is never handed on to be installed.
        Log(LogCategory::kDownload, warning, "No expected checksum for ", file.string(), ". Can't verify download.");
        return kFailed;
    }
    mComputedChecksum = mHasher ? mHasher->Finish(Check::ComputeSize(file)) : Check::ComputeChecksum(file);
    Log(LogCategory::kDownload, debug, "Checksum : '", mComputedChecksum, "'. Expected: '", data.checksum, "'");
    if (mComputedChecksum == data.checksum)
        return result;
    Log(LogCategory::kDownload, error, "Bad checksum for ", file.string());
    return kFailed;
}

} // namespace Vandrel::UpdateManager
