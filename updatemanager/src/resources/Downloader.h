#pragma once
// BackgroundDownloader: downloads one installer file at a time on a worker thread of its own,
// resumes a partial file, and verifies the finished file by size and MD5 checksum. Once the server
// answers, "<file>.partial" records which release the bytes belong to and the server's validator
// (PartialDownload.h): a resume sends it as If-Range, a partial file recorded for another release is
// fetched anew, and the record goes once the download is verified or has failed.
//
// Threads: the owner (the manager's UI thread) calls StartDownload, StopDownload and HasStopped and
// reads progress and state at any time; the worker writes them. Position, total length, computed
// checksum and extension are written by the worker only; read the checksum and the extension once
// the state is kCompleted (stored after them). At most one worker runs per downloader: a new start
// waits for the previous one. While it transfers, the worker runs a TrailingChecksum thread that
// hashes the file just behind the written bytes, so the verification ends soon after the last
// byte. The destructor stops and joins the worker (which joins its hashing thread).
//
// With a delta (Data::delta), the worker first downloads the delta file (bounded, resumed and stopped
// like the installer, checked against its signed size and SHA-256), rebuilds the installer at the
// file's path from the kept installer (Delta::ApplyDelta), and verifies the result exactly as a
// downloaded installer. Any failure of that removes the delta and a rebuilt file, logs one line
// saying why, and downloads the whole installer in the same run. The owner sees one download: the
// state stays kRunning until the worker ends, and the progress covers the delta's bytes first and the
// rebuild after them (by size), going back to 0 only when the whole installer is fetched instead.

#include "resources/DownloadFile.h"
#include "resources/HttpClient.h"
#include "resources/TrailingChecksum.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace Vandrel::UpdateManager {

class BackgroundDownloader {
public:
    struct Data {
        std::string url;
        boost::filesystem::path file;
        std::string checksum;  // expected MD5, lower-case hex; empty when unknown
        std::string sha256;    // expected SHA-256, lower-case hex (from a signed statement); empty: not checked
        // Announced by the resource server: the initial progress, and (above 0) the most bytes the
        // file may grow to; a server that sends more fails the download and the file is removed.
        std::int64_t expectedSize = 0;
        std::int64_t startingPosition = 0;  // replaced by the file's size when the file exists
        // A delta that rebuilds the installer from the one kept after the last install.
        struct DeltaPart {
            std::string url;                    // the delta file's URL
            boost::filesystem::path file;       // where it is downloaded (beside the installer)
            std::int64_t size = 0;              // its signed size: the most bytes it may have
            std::string sha256;                 // its signed SHA-256, lower-case hex
            boost::filesystem::path reference;  // the kept installer it applies to
            std::string referenceSha256;        // that installer's SHA-256, as its record holds it
        };
        std::optional<DeltaPart> delta;
    };

    enum State {
        kIdle = 0,     // nothing started since the last start
        kRunning,      // the worker is transferring
        kInterrupted,  // broke off with more than kResumeBackOff bytes in place; resumable
        kStopped,      // stopped on request
        kCompleted,    // complete and verified
        kFailed,       // failed early, or the verification failed
    };

    static const std::string kDefaultScheme;                 // "http"
    static constexpr std::int64_t kResumeBackOff = 32768;    // refetched tail, and the failure threshold
    static constexpr std::int64_t kMaxSignatureSize = 1024;  // a larger "<url>.sig" is not a signature

    BackgroundDownloader();
    virtual ~BackgroundDownloader();
    BackgroundDownloader(const BackgroundDownloader&) = delete;
    BackgroundDownloader& operator=(const BackgroundDownloader&) = delete;

    // Stops and waits for a previous worker, then starts a new one for `data`.
    void StartDownload(const Data& data);
    // Asks the worker to stop; it ends within a fraction of a second whatever the server does (a
    // connect, a TLS handshake, a wait for the server or a read inside an unfinished TLS record is
    // cut short; a name lookup in progress is not). With `wait`, waits until it has ended.
    void StopDownload(bool wait);
    // Waits until the current worker (if any) has ended, without asking it to stop.
    void Wait();
    // The state is neither kIdle nor kRunning.
    bool HasStopped() const;

    // The URL to request: `data.url` as a URI, with kDefaultScheme when it has no scheme.
    static std::string CreatePath(const Data& data);

    // The download speed (bytes per second) of the latest body of at least kSpeedSampleBytes that any
    // downloader of the process received; 0 before there was one. Deltas are chosen by it.
    static double MeasuredBytesPerSecond();
    static constexpr std::int64_t kSpeedSampleBytes = 1 << 20;

    double GetProgress() const { return mProgress.load(); }
    State GetState() const { return mShownState.load(); }
    std::int64_t GetPosition() const { return mPosition.load(); }
    std::int64_t GetTotalLength() const { return mTotalLength.load(); }
    const std::string& GetComputedChecksum() const { return mComputedChecksum; }
    // The SHA-256 of the verified file, when one was expected (read once the state is kCompleted).
    const std::string& GetComputedSha256() const { return mComputedSha256; }
    const std::string& GetExtension() const { return mExtension; }
    // The body bytes this downloader has received since it was made, over all its downloads (deltas
    // included); what a run transferred.
    std::int64_t GetBytesReceived() const { return mBytesReceived.load(); }
    // Whether the download that completed last was rebuilt from a delta (false again at each start).
    bool WasRebuiltFromDelta() const { return mRebuiltFromDelta.load(); }

protected:
    // The worker body: the delta when there is one, else (or when it fails) one transfer into
    // data.file, then the verification; the state it ends with is then shown to the owner.
    void HttpDownload(const Data& data);
    // Verifies a finished transfer: kCompleted or kFailed. Without an expected MD5 only a file with
    // an expected SHA-256 (a delta) can pass.
    State CheckDownload(const Data& data, const boost::filesystem::path& file);

private:
    // One transfer of data.url into data.file and its verification; with `withSignature`, the
    // signature of a verified file is fetched too. Leaves the outcome in mState.
    void Fetch(const Data& data, bool withSignature);
    // Downloads the delta, rebuilds data.file from it and verifies it. Returns the state the
    // download ends with (kCompleted, kStopped), or kFailed with the reason in `reason` when the whole
    // installer is to be fetched instead, also right after the delta's transfer broke (the delta, its
    // partial record and a rebuilt file are then removed).
    State RebuildFromDelta(const Data& data, std::string& reason);
    // Progress stored from here on is `base` + `span` times the fraction of the current step.
    void SetProgressScale(double base, double span);
    void StoreProgress(double fraction);
    State StateAfterBrokenTransfer() const;
    // Whether the download's detached signature is fetched: only when it is what the install checks
    // (a key is trusted and no signed statement gave a SHA-256).
    static bool SignatureNeeded(const Data& data);
    // The signature's URL for the installer's `url`: ".sig" appended to its path, before any query.
    static std::string SignatureUrl(const std::string& url);
    // After a verified download: fetches the signature (SignatureUrl) into "<file>.sig" (replaced
    // atomically, never through a link), under the same limits as the installer. A signature that
    // cannot be fetched (an error status, one too large, a transfer that broke) counts as none: no
    // "<file>.sig" is left behind (logged), and the install decides whether it needs one. Returns the
    // download's state: kCompleted, or kStopped when a stop ended it.
    State FetchSignature(const std::string& url, const boost::filesystem::path& file);
    // Works out the resume offset from the file on disk (deleting a file that changed since the
    // start), sets the initial progress and position, and opens the file for writing at the offset
    // without truncating it. Returns the offset; `out` is failed (state kFailed, error line) when
    // the file cannot be opened or is a symbolic link, or when the bytes still to fetch (by the
    // expected size) exceed the free space of the download folder.
    std::int64_t OpenAtResumeOffset(const Data& data, DownloadFile& out);
    // Requests `url` from `offset` and writes the body into `out`; sets the state of a transfer
    // that did not run to its end. False (state still kRunning) when the partial file cannot be
    // continued and should be fetched from byte 0; mRangeRefused is then set when the server
    // refused the range (an error status). A 416 whose total is the size of the file on disk ends
    // with the state kRunning and nothing transferred: the file is verified as it is. With
    // `emptyWhenAnswered`, `out` is emptied once the server answers with the body.
    bool Transfer(const Data& data, const std::string& url, std::int64_t offset, DownloadFile& out,
                  bool emptyWhenAnswered = false);
    // Transfer from `offset`; when the partial file cannot be continued, empties it and transfers
    // once more from byte 0 (state kFailed when that cannot be continued either). After a refused
    // range the file is emptied only once the request from byte 0 is answered.
    void TransferOrStartOver(const Data& data, const std::string& url, std::int64_t offset, DownloadFile& out);
    // Whether a resource of `total` bytes (-1: unknown, which fits) can be the one a partial file of
    // `offset` + kResumeBackOff bytes was cut from: not shorter, and of `expectedSize` when that is
    // known (above 0).
    static bool PartialFileFits(std::int64_t offset, std::int64_t total, std::int64_t expectedSize);
    // Whether the answer to a request from `offset` continues the partial file. False (warning
    // logged) when the server sent another range than asked for, or when the resource that a 2xx or
    // 416 answer describes does not fit the partial file. Always true from byte 0.
    bool AnswerContinuesPartialFile(const Data& data, const std::string& url, std::int64_t offset,
                                    std::int64_t total) const;
    // The server ignored the range and sends the whole resource: empties the file (and restarts the
    // hash) so the body is written from byte 0; `total` was computed with `offset` added.
    void StartOverForWholeResource(const std::string& url, std::int64_t offset, std::int64_t total, DownloadFile& out);
    // Writes the body into `out` while it has bytes, publishing position and progress. False when it
    // ended early with its state set: kStopped when a stop was asked for, kFailed (the file to be
    // removed) when the file grew past `data.expectedSize` or a write failed (error line with its
    // cause). A body of at least kSpeedSampleBytes leaves its speed for MeasuredBytesPerSecond.
    bool ReceiveBody(const Data& data, DownloadFile& out);
    bool ReceiveBodyBytes(const Data& data, DownloadFile& out);
    // Whether a resource of `total` bytes (-1: unknown) exceeds the expected size; logs and sets the
    // state kFailed (the file to be removed) when it does.
    bool ExceedsExpectedSize(const Data& data, const std::string& url, std::int64_t total);
    // The state after a body that ended: unchanged (kRunning) for a complete body that reaches
    // `total`, else interrupted, stopped or broken by how it ended and how far it got.
    void SetStateAfterBody(std::int64_t total);
    // Records beside the file which release it is part of, with the validator of the answer being
    // written (PartialDownload.h); a record that cannot be written is logged, the download goes on.
    void RecordPartialFile(const Data& data);
    void PublishProgress();

    std::future<void> mWorker;
    std::atomic_flag mContinue = ATOMIC_FLAG_INIT;
    std::atomic<bool> mStopRequested{false};  // set by StopDownload; cuts the client's waits short
    std::atomic<double> mProgress{0.0};
    std::atomic<State> mState{kIdle};       // the worker's own; steps of a delta are not the download's end
    std::atomic<State> mShownState{kIdle};  // what GetState shows: kRunning while the worker runs, then its end
    double mProgressBase = 0.0;             // worker only
    double mProgressSpan = 1.0;             // worker only
    HttpClient mClient;
    std::atomic<std::int64_t> mPosition{0};
    std::atomic<std::int64_t> mTotalLength{0};
    std::atomic<std::int64_t> mBytesReceived{0};
    std::atomic<bool> mRebuiltFromDelta{false};
    std::string mComputedChecksum;
    std::string mComputedSha256;
    std::string mExtension;
    // Hashes the file behind the transfer while the worker runs; null otherwise.
    std::unique_ptr<Check::TrailingChecksum> mHasher;
    // Set by the worker when what it wrote is not (part of) the resource: removed at the end.
    bool mDiscardFile = false;
    bool mRangeRefused = false;  // the last Transfer's range was refused by an error status
    // Sent as If-Range with a resumed request: the validator recorded for the partial file.
    std::string mValidator;
};

}  // namespace Vandrel::UpdateManager
