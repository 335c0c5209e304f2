#pragma once
// Install reports: what each updater run says about how it ended, kept in SQLite and summed up per
// release for the maker.
//
// A report is a flat JSON object of known fields only (ParseReport): words from fixed sets, versions
// in the stated domain, short bounded codes, no free text. Anything else is refused whole, so
// nothing from a machine reaches the store beyond those fields.
//
// ReportStore keeps the raw reports and a daily roll-up (one row per day, product, release, channel,
// outcome and reason, with its count) that is updated in the same transaction as each batch of raw
// rows; a summary reads the roll-up alone. One writer thread owns the writing connection and takes
// reports from a bounded queue in batches (prepared statements, one transaction per batch); the
// database is in WAL mode so summaries read beside it on a connection of their own.
//
// RateLimiter: a token bucket per client address, so a flood from one address is refused while
// others are still taken.
//
// All classes are thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace Vandrel::ResourceServer {

constexpr std::size_t kMaxReportBytes = 2048;

// The words a report's outcome takes, in the order summaries list them.
extern const char* const
    kReportOutcomes[6];  // installed, up_to_date, refused, download_failed, install_failed, cancelled

struct Report {
    std::string type;
    std::string sku;
    std::string channel;  // "stable" when not given
    std::string from;     // installed version; may be empty
    std::string to;       // offered version; may be empty
    std::string outcome;
    std::string reason;  // may be empty
    bool delta = false;
    std::uint64_t bytes = 0;
    double seconds = 0;
    std::int32_t bucket = -1;  // -1: not given
    std::string os;
    std::string updater;

    // The release the report counts under: the offered version, else the installed one.
    const std::string& Release() const { return to.empty() ? from : to; }
};

// Reads a report from `body`; nullopt (with `error` set to a short reason) for a body that is too
// long, is not one flat JSON object, names an unknown field, repeats one, or carries a value outside
// its field's domain. type, sku and outcome are required.
std::optional<Report> ParseReport(const std::string& body, std::string& error);

class RateLimiter {
public:
    // Each address may send `burst` reports at once and `perMinute` more each minute after that.
    RateLimiter(double burst, double perMinute) : mBurst(burst), mPerSecond(perMinute / 60.0) {}
    // Whether `address` may send one more now (takes a token when it may).
    bool Allow(const std::string& address, std::chrono::steady_clock::time_point now);

private:
    struct Bucket {
        double tokens;
        std::chrono::steady_clock::time_point last;
    };
    std::mutex mMutex;
    double mBurst;
    double mPerSecond;
    std::map<std::string, Bucket> mBuckets;
};

// One release of one product, as reports name it.
struct ReleaseKey {
    std::string type;
    std::string sku;
    std::string version;
    bool operator<(const ReleaseKey& other) const
    {
        return std::tie(type, sku, version) < std::tie(other.type, other.sku, other.version);
    }
};

struct ReleaseSummary {
    std::string version;
    std::string channel;
    std::map<std::string, std::uint64_t> outcomes;                  // every outcome word, 0 included
    std::vector<std::pair<std::string, std::uint64_t>> topReasons;  // failures' reasons, most first
    std::vector<std::pair<std::string, std::uint64_t>> adoption;    // day (YYYY-MM-DD) -> runs ending on it
    std::uint64_t Total() const;
    std::uint64_t Failures() const;  // download_failed + install_failed
};

class ReportStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ReportStore {
public:
    // Opens (creating when missing) the database at `path`. Throws ReportStoreError.
    explicit ReportStore(const std::string& path, std::size_t maxQueued = 65536);
    ~ReportStore();
    ReportStore(const ReportStore&) = delete;
    ReportStore& operator=(const ReportStore&) = delete;

    // Queues `report`, dated `day` days since 1970-01-01 (UTC); false when the queue is full.
    bool Add(const Report& report, std::int64_t day);
    bool Add(const Report& report);
    // Waits until every report queued before the call is committed (and the listener has run).
    void Flush();
    // Called on the writer thread after each commit with the releases its reports count under, before
    // Flush returns for them. Set before the first Add.
    void SetCommitListener(std::function<void(const std::vector<ReleaseKey>&)> listener)
    {
        mListener = std::move(listener);
    }
    // The releases of one product, latest version first; adoption covers the `days` days up to `today`.
    std::vector<ReleaseSummary> Summary(const std::string& type, const std::string& sku, std::int64_t today,
                                        int days = 30);
    std::vector<ReleaseSummary> Summary(const std::string& type, const std::string& sku);
    // The reports of one release summed over its channels (version set, counts zero when none).
    ReleaseSummary ReleaseTotals(const ReleaseKey& release);
    // Every product that has reports, as (type, sku).
    std::vector<std::pair<std::string, std::string>> Products();

    static std::int64_t Today();

private:
    void WriterLoop();
    void WriteBatch(const std::vector<std::pair<Report, std::int64_t>>& batch);

    std::function<void(const std::vector<ReleaseKey>&)> mListener;
    sqlite3* mWriter = nullptr;
    sqlite3* mReader = nullptr;
    sqlite3_stmt* mInsertReport = nullptr;
    sqlite3_stmt* mUpsertDaily = nullptr;
    std::mutex mReadMutex;

    std::mutex mMutex;
    std::condition_variable mWake;
    std::condition_variable mDone;
    std::deque<std::pair<Report, std::int64_t>> mQueue;
    std::size_t mMaxQueued;
    std::uint64_t mQueuedCount = 0;
    std::uint64_t mWrittenCount = 0;
    bool mStopping = false;
    std::thread mWriterThread;
};

// The summary as the JSON the server answers: {"releases":[{"version":…,"channel":…,"outcomes":{…},
// "top_reasons":[{"reason":…,"count":N}],"adoption":[{"day":…,"count":N}]}]}.
std::string SummaryJson(const std::vector<ReleaseSummary>& releases);

}  // namespace Vandrel::ResourceServer
