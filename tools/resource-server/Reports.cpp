/*
 * Turns update-outcome reports into stored statistics. ParseReport checks a flat JSON body field
 * by field into a Report, ReportStore::Add queues it, and a background thread (WriterLoop,
 * WriteBatch) writes queued reports in batches to SQLite, as raw rows plus per-day counts in the
 * daily table. Summary, ReleaseTotals and Products read those counts through a second connection
 * held under its own mutex, so they never share a handle with the writer thread; SummaryJson
 * renders a summary. The queue, the stop flag and the queued and written counters are shared under
 * mMutex, and Flush waits on them. RateLimiter is a separate per-address token bucket under its
 * own mutex.
 */
#include "Reports.h"

#include "ReleaseStatement.h"
#include "VersionOrder.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>

namespace Vandrel::ResourceServer {

// The six outcome words a report may carry; their order here is the order of the "outcomes" object
// in SummaryJson, and Summary gives each of them a zero count when no row has it.
const char* const kReportOutcomes[6] = {"installed",       "up_to_date",     "refused",
                                        "download_failed", "install_failed", "cancelled"};

namespace {

// Exact, case-sensitive match against kReportOutcomes, so "Installed" is rejected.
bool IsOutcome(const std::string& word)
{
    return std::find_if(std::begin(kReportOutcomes), std::end(kReportOutcomes),
                        [&](const char* known) { return word == known; }) != std::end(kReportOutcomes);
}

// Only these two outcomes count toward adoption in Summary; the other four feed the top reasons
// instead.
bool IsSuccess(const std::string& outcome)
{
    return outcome == "installed" || outcome == "up_to_date";
}

// Whether `text` is at most `max` bytes long, each of them a letter, a digit or one of `extra`.
bool IsWord(const std::string& text, std::size_t min, std::size_t max, const char* extra)
{
    // `min` is a bound too: reason, os and updater pass 0, so those fields may be empty.
    if (text.size() < min || text.size() > max)
        return false;
    const std::string others(extra);
    return std::all_of(text.begin(), text.end(), [&](unsigned char c) {
        // Each byte goes in as unsigned char, as std::isalnum requires for bytes above 0x7f.
        return std::isalnum(c) || others.find(static_cast<char>(c)) != std::string::npos;
    });
}

// A strict reader of one flat JSON object whose values are strings without escapes, numbers and
// booleans: all a report is made of.
class FlatJson {
public:
    // Only a reference to `text` is kept, so the string must outlive the reader; ParseReport
    // builds and discards its reader within one expression.
    explicit FlatJson(const std::string& text) : mText(text) {}

    // Only the member matching `kind` means anything: `text` for strings and numbers, `flag` for
    // booleans.
    struct Value {
        enum class Kind { kString, kNumber, kBool } kind;
        std::string text;  // the string, or the number's text
        bool flag = false;
    };

    // Fails on text after the closing brace, on a repeated key, and on nested objects, arrays,
    // null or negative numbers, which no branch accepts; `fields` may keep what was read before a
    // failure. Example: {"a":1,"a":2} fails with "repeated field a".
    bool Read(std::map<std::string, Value>& fields, std::string& error)
    {
        Skip();
        if (!Take('{'))
            return Fail(error, "not a JSON object");
        Skip();
        if (Take('}'))
            return End(error);
        for (;;) {
            std::string key;
            Skip();
            if (!ReadString(key))
                return Fail(error, "malformed field name");
            Skip();
            if (!Take(':'))
                return Fail(error, "malformed object");
            Skip();
            Value value{};
            // The first byte picks the kind. compare clamps its count at the text's end and mPos
            // never passes the end, so a short tail like "tr" just fails to match. A word such as
            // "trueish" fails once "true" is taken and 'i' is neither ',' nor '}'.
            if (Peek() == '"') {
                value.kind = Value::Kind::kString;
                if (!ReadString(value.text))
                    return Fail(error, "malformed string in " + Safe(key));
            } else if (mText.compare(mPos, 4, "true") == 0) {
                value = {Value::Kind::kBool, "", true};
                mPos += 4;
            } else if (mText.compare(mPos, 5, "false") == 0) {
                value = {Value::Kind::kBool, "", false};
                mPos += 5;
            } else if (!ReadNumber(value.text)) {
                return Fail(error, "malformed value");
            } else {
                value.kind = Value::Kind::kNumber;
            }
            // emplace keeps the first value and reports false, so any repeated key ends the read,
            // even with an equal value.
            if (!fields.emplace(key, value).second)
                return Fail(error, "repeated field " + Safe(key));
            Skip();
            if (Take('}'))
                return End(error);
            if (!Take(','))
                return Fail(error, "malformed object");
        }
    }

    // `key` when it is a plain word, else a placeholder: errors are logged and answered.
    static std::string Safe(const std::string& key) { return IsWord(key, 1, 32, "_") ? key : "(name)"; }

private:
    char Peek() const { return mPos < mText.size() ? mText[mPos] : '\0'; }
    // The bound check matters only for c == '\0': Peek reports the end of text as '\0', which must
    // not count as a match.
    bool Take(char c)
    {
        if (Peek() != c || mPos >= mText.size())
            return false;
        ++mPos;
        return true;
    }
    void Skip()
    {
        while (mPos < mText.size() && std::strchr(" \t\r\n", mText[mPos]) != nullptr)
            ++mPos;
    }
    // A string of printable ASCII without escapes: every field's domain lies inside that.
    bool ReadString(std::string& out)
    {
        if (!Take('"'))
            return false;
        const std::size_t start = mPos;
        while (mPos < mText.size() && mText[mPos] != '"') {
            const unsigned char c = static_cast<unsigned char>(mText[mPos]);
            // Refusing the backslash is what rules out escapes, so the returned text is exactly
            // the bytes between the quotes.
            if (c < 0x20 || c > 0x7e || c == '\\')
                return false;
            ++mPos;
        }
        // An unterminated string fails instead of taking the rest of the text.
        if (mPos >= mText.size())
            return false;
        out = mText.substr(start, mPos - start);
        ++mPos;
        return true;
    }
    // A non-negative decimal number with an optional fraction, at most 24 characters.
    bool ReadNumber(std::string& out)
    {
        const std::size_t start = mPos;
        while (mPos < mText.size() && (std::isdigit(static_cast<unsigned char>(mText[mPos])) || mText[mPos] == '.'))
            ++mPos;
        out = mText.substr(start, mPos - start);
        // "12.5" passes; ".5", "5." and "1.2.3" fail. No sign or exponent is read: "-1" fails as a
        // malformed value, and "1e3" reads "1" and then fails at 'e' as a malformed object.
        return !out.empty() && out.size() <= 24 && std::isdigit(static_cast<unsigned char>(out.front())) &&
               std::isdigit(static_cast<unsigned char>(out.back())) && std::count(out.begin(), out.end(), '.') <= 1;
    }
    bool End(std::string& error)
    {
        Skip();
        // Trailing whitespace is allowed; any other byte fails.
        return mPos == mText.size() || Fail(error, "text after the object");
    }
    static bool Fail(std::string& error, const std::string& why)
    {
        error = why;
        return false;
    }

    // A reference, not a copy; see the constructor.
    const std::string& mText;
    std::size_t mPos = 0;
};

// Whole numbers up to `max` only. Sixteen characters keep std::stoull in range (the largest 64-bit
// value has 20 digits), and since ReadNumber lets through only digits and one dot, refused here,
// stoull never throws. Example: "42" with max 100 gives 42 and true; "4.0" fails.
bool ReadInteger(const std::string& text, std::uint64_t max, std::uint64_t& out)
{
    if (text.empty() || text.size() > 16 || text.find('.') != std::string::npos)
        return false;
    out = std::stoull(text);
    return out <= max;
}

// Days since 1970-01-01 as YYYY-MM-DD (the proleptic Gregorian calendar).
std::string DayText(std::int64_t days)
{
    // Shifts the epoch to 0000-03-01 so leap days fall at the end of a counted year, then splits
    // into 400-year eras of 146097 days, rounding the era toward minus infinity for negative
    // input. Trace for 0: days 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, d 1, m 1, y
    // 369+1600+1 = 1970, giving "1970-01-01".
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March (0 is March), so 10 and 11 are January and February of the next
    // calendar year, hence the +1 to y below.
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char text[16];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                  static_cast<long long>(d));
    return text;
}

// SQLITE_DONE and SQLITE_ROW count as success so step results can be checked too. The connection's
// message is preferred; without a connection the code's own text is used.
void Check(sqlite3* db, int rc, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw ReportStoreError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

void Exec(sqlite3* db, const char* sql)
{
    Check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

sqlite3* Open(const std::string& path)
{
    sqlite3* db = nullptr;
    // NOMUTEX leaves serializing to the caller: the writer handle is used by the writer thread,
    // the reader only under mReadMutex.
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A handle may come back even on failure; its message is read before it is closed.
        const std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw ReportStoreError("cannot open the reports database " + path + ": " + why);
    }
    // Waits up to 5000 ms on a locked database before a call fails as busy.
    sqlite3_busy_timeout(db, 5000);
    return db;
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    Check(db, sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), sql);
    return statement;
}

// Owns one prepared statement for a single query and finalizes it when the scope ends, also when
// Step throws.
struct Statement {
    Statement(sqlite3* db, const char* sql) : db(db), stmt(Prepare(db, sql)) {}
    ~Statement() { sqlite3_finalize(stmt); }
    void Bind(int index, const std::string& text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the argument need not outlive the call.
        sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    // True while a row is ready, false at the end; any other code throws ReportStoreError.
    bool Step()
    {
        const int rc = sqlite3_step(stmt);
        Check(db, rc, "query");
        return rc == SQLITE_ROW;
    }
    std::string Text(int column) const
    {
        const auto* text = sqlite3_column_text(stmt, column);
        // A NULL column reads as an empty string.
        return text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3* db;
    sqlite3_stmt* stmt;
};

}  // namespace

std::optional<Report> ParseReport(const std::string& body, std::string& error)
{
    // Checked before parsing, so an oversized body costs no parsing.
    if (body.size() > kMaxReportBytes) {
        error = "too long";
        return std::nullopt;
    }
    std::map<std::string, FlatJson::Value> fields;
    if (!FlatJson(body).Read(fields, error))
        return std::nullopt;
    using Kind = FlatJson::Value::Kind;
    Report report;
    // Absent "channel" means stable; other absent optional strings stay empty.
    report.channel = "stable";
    // Fields come in key order, so with several bad fields the error names the alphabetically
    // first.
    for (const auto& [key, value] : fields) {
        const std::string& text = value.text;
        bool fits = false;
        if (value.kind == Kind::kString) {
            // Example: "sku":"abc-1.2" passes; "sku":"a b" fails as a bad value.
            if (key == "type" || key == "sku")
                fits = IsWord(text, 1, 64, "._-");
            else if (key == "channel")
                fits = text == "stable" || Signing::IsChannelName(text);
            else if (key == "from" || key == "to")
                fits = text.empty() || Signing::IsStatedVersion(text);
            else if (key == "outcome")
                fits = IsOutcome(text);
            else if (key == "reason")
                fits = IsWord(text, 0, 48, "_-.");
            else if (key == "os")
                fits = IsWord(text, 0, 48, " ._-");
            else if (key == "updater")
                fits = IsWord(text, 0, 32, "._+-");
            else {
                error = "unknown field " + FlatJson::Safe(key);
                return std::nullopt;
            }
            if (fits) {
                // Every other string key was matched or refused above, so the final fallback is
                // the updater.
                std::string& slot = key == "type"      ? report.type
                                    : key == "sku"     ? report.sku
                                    : key == "channel" ? report.channel
                                    : key == "from"    ? report.from
                                    : key == "to"      ? report.to
                                    : key == "outcome" ? report.outcome
                                    : key == "reason"  ? report.reason
                                    : key == "os"      ? report.os
                                                       : report.updater;
                slot = text;
            }
        } else if (key == "delta") {
            fits = value.kind == Kind::kBool;
            report.delta = value.flag;
        } else if (key == "bytes" && value.kind == Kind::kNumber) {
            // Byte counts are capped at 2^50.
            fits = ReadInteger(text, 1ULL << 50, report.bytes);
        } else if (key == "bucket" && value.kind == Kind::kNumber) {
            std::uint64_t bucket = 0;
            // The value is bounded by ReadInteger before the cast.
            fits = ReadInteger(text, Signing::kRolloutAll - 1, bucket);
            report.bucket = static_cast<std::int32_t>(bucket);
        } else if (key == "seconds" && value.kind == Kind::kNumber) {
            // strtod reads text ReadNumber already checked; the bound keeps seconds at or below
            // 1e7.
            report.seconds = std::strtod(text.c_str(), nullptr);
            fits = std::isfinite(report.seconds) && report.seconds <= 1e7;
        } else if (key != "type" && key != "sku" && key != "channel" && key != "from" && key != "to" &&
                   key != "outcome" && key != "reason" && key != "os" && key != "updater" && key != "delta" &&
                   key != "bytes" && key != "bucket" && key != "seconds") {
            error = "unknown field " + FlatJson::Safe(key);
            return std::nullopt;
        }
        // A known key of the wrong kind, such as "bytes":true, reaches here with fits still false;
        // a quoted number such as "bytes":"5" is taken as a string and refused as an unknown
        // field.
        if (!fits) {
            error = "bad value for " + key;
            return std::nullopt;
        }
    }
    // Runs after validation, so each required field that is present has already passed its check.
    for (const char* required : {"type", "sku", "outcome"}) {
        if (!fields.count(required)) {
            error = std::string("missing ") + required;
            return std::nullopt;
        }
    }
    return report;
}

// One bucket per address holding up to mBurst tokens, refilled at mPerSecond; each allowed call
// spends one. Example: burst 5 and 0.5 per second: five quick calls pass, the sixth is refused,
// and 2 seconds later one more passes.
bool RateLimiter::Allow(const std::string& address, std::chrono::steady_clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Addresses whose buckets have refilled hold nothing worth keeping: forget them before the map
    // grows past a bound, so that many addresses cannot grow it without end.
    if (mBuckets.size() >= 100000) {
        for (auto it = mBuckets.begin(); it != mBuckets.end();) {
            const double elapsed = std::chrono::duration<double>(now - it->second.last).count();
            // An entry is dropped when its refill would reach the burst, making it no different
            // from a new address.
            it = it->second.tokens + elapsed * mPerSecond >= mBurst ? mBuckets.erase(it) : std::next(it);
        }
        // If pruning leaves the map at the bound, every call is refused, known address or not,
        // until entries refill.
        if (mBuckets.size() >= 100000)
            return false;
    }
    // A new address starts full and spends its first token below.
    auto [it, added] = mBuckets.try_emplace(address, Bucket{mBurst, now});
    Bucket& bucket = it->second;
    if (!added) {
        const double elapsed = std::chrono::duration<double>(now - bucket.last).count();
        // max(0) keeps a `now` earlier than the last call from draining tokens; min caps the
        // refill at the burst.
        bucket.tokens = std::min(mBurst, bucket.tokens + std::max(0.0, elapsed) * mPerSecond);
        bucket.last = now;
    }
    if (bucket.tokens < 1.0)
        return false;
    bucket.tokens -= 1.0;
    return true;
}

std::uint64_t ReleaseSummary::Total() const
{
    std::uint64_t total = 0;
    for (const auto& [word, count] : outcomes)
        total += count;
    return total;
}

// Only download and install failures count; refused and cancelled are left out.
std::uint64_t ReleaseSummary::Failures() const
{
    // find instead of operator[], which the const method cannot call.
    const auto count = [this](const char* word) {
        const auto it = outcomes.find(word);
        return it == outcomes.end() ? 0 : it->second;
    };
    return count("download_failed") + count("install_failed");
}

ReportStore::ReportStore(const std::string& path, std::size_t maxQueued) : mMaxQueued(maxQueued)
{
    try {
        mWriter = Open(path);
        // WAL lets the reader connection read while the writer holds a write transaction.
        Exec(mWriter, "PRAGMA journal_mode=WAL");
        Exec(mWriter, "PRAGMA synchronous=NORMAL");
        Exec(mWriter,
             "CREATE TABLE IF NOT EXISTS reports (id INTEGER PRIMARY KEY, day INTEGER NOT NULL, type TEXT NOT NULL,"
             " sku TEXT NOT NULL, channel TEXT NOT NULL, from_version TEXT NOT NULL, to_version TEXT NOT NULL,"
             " outcome TEXT NOT NULL, reason TEXT NOT NULL, delta INTEGER NOT NULL, bytes INTEGER NOT NULL,"
             " seconds REAL NOT NULL, bucket INTEGER NOT NULL, os TEXT NOT NULL, updater TEXT NOT NULL)");
        // The primary key allows one count per release, channel, outcome, reason and day.
        Exec(mWriter,
             "CREATE TABLE IF NOT EXISTS daily (day INTEGER NOT NULL, type TEXT NOT NULL, sku TEXT NOT NULL,"
             " version TEXT NOT NULL, channel TEXT NOT NULL, outcome TEXT NOT NULL, reason TEXT NOT NULL,"
             " count INTEGER NOT NULL,"
             " PRIMARY KEY (type, sku, version, channel, outcome, reason, day)) WITHOUT ROWID");
        mInsertReport = Prepare(mWriter,
                                "INSERT INTO reports (day, type, sku, channel, from_version, to_version, outcome,"
                                " reason, delta, bytes, seconds, bucket, os, updater)"
                                " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        // The first report of a key inserts count 1; later ones hit the key conflict and add 1.
        mUpsertDaily = Prepare(mWriter,
                               "INSERT INTO daily (day, type, sku, version, channel, outcome, reason, count)"
                               " VALUES (?,?,?,?,?,?,?,1) ON CONFLICT DO UPDATE SET count = count + 1");
        mReader = Open(path);
    } catch (...) {
        sqlite3_finalize(mInsertReport);
        sqlite3_finalize(mUpsertDaily);
        sqlite3_close(mWriter);
        sqlite3_close(mReader);
        throw;
    }
    // Started last, so the thread only sees fully prepared statements.
    mWriterThread = std::thread([this] { WriterLoop(); });
}

ReportStore::~ReportStore()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // WriterLoop returns only when the queue is empty, so reports already accepted are written
        // before join returns.
        mStopping = true;
    }
    mWake.notify_all();
    mWriterThread.join();
    // Closed only after join, when no thread uses them.
    sqlite3_finalize(mInsertReport);
    sqlite3_finalize(mUpsertDaily);
    sqlite3_close(mWriter);
    sqlite3_close(mReader);
}

std::int64_t ReportStore::Today()
{
    // UTC day number: whole days since 1970.
    return static_cast<std::int64_t>(std::time(nullptr)) / 86400;
}

bool ReportStore::Add(const Report& report)
{
    return Add(report, Today());
}

bool ReportStore::Add(const Report& report, std::int64_t day)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Refuses instead of blocking when stopping or when mMaxQueued reports wait; false means
        // the report was dropped.
        if (mStopping || mQueue.size() >= mMaxQueued)
            return false;
        mQueue.emplace_back(report, day);
        // Only ever grows, so Flush can name a point in the stream.
        ++mQueuedCount;
    }
    mWake.notify_one();
    return true;
}

void ReportStore::Flush()
{
    // Waits for every report queued before the call, written or lost with its batch; later reports
    // are not waited for. Example: 10 queued and 4 written, it waits until the written count
    // reaches 10.
    std::unique_lock<std::mutex> lock(mMutex);
    const std::uint64_t target = mQueuedCount;
    mDone.wait(lock, [&] { return mWrittenCount >= target || mStopping; });
}

void ReportStore::WriterLoop()
{
    for (;;) {
        std::vector<std::pair<Report, std::int64_t>> batch;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mWake.wait(lock, [this] { return mStopping || !mQueue.empty(); });
            if (mQueue.empty())
                return;
            // At most 4096 reports per batch keeps one transaction bounded and the lock held only
            // for the move.
            const std::size_t n = std::min<std::size_t>(mQueue.size(), 4096);
            batch.assign(std::make_move_iterator(mQueue.begin()), std::make_move_iterator(mQueue.begin() + n));
            mQueue.erase(mQueue.begin(), mQueue.begin() + n);
        }
        try {
            // Written outside the lock, so Add never waits on disk.
            WriteBatch(batch);
            if (mListener) {
                // A set, so each release reaches the listener once per batch, in sorted order.
                std::set<ReleaseKey> touched;
                for (const auto& [report, day] : batch)
                    touched.insert({report.type, report.sku, report.Release()});
                mListener({touched.begin(), touched.end()});
            }
        } catch (const ReportStoreError&) {
            // A batch that cannot be written is lost; the server keeps answering.
            sqlite3_exec(mWriter, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Counted even when the batch was lost, so Flush does not wait for it forever.
            mWrittenCount += batch.size();
        }
        mDone.notify_all();
    }
}

void ReportStore::WriteBatch(const std::vector<std::pair<Report, std::int64_t>>& batch)
{
    // One transaction per batch. Parameters: 1 day, 2 to 8 type through reason, 9 delta, 10 bytes,
    // 11 seconds, 12 bucket, 13 os, 14 updater.
    Exec(mWriter, "BEGIN");
    for (const auto& [report, day] : batch) {
        // Each statement is reset and rebound for every report; SQLITE_STATIC suffices as the
        // batch's strings live until the step.
        sqlite3_stmt* s = mInsertReport;
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, day);
        int i = 2;
        for (const std::string* text :
             {&report.type, &report.sku, &report.channel, &report.from, &report.to, &report.outcome, &report.reason})
            sqlite3_bind_text(s, i++, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
        sqlite3_bind_int(s, 9, report.delta ? 1 : 0);
        sqlite3_bind_int64(s, 10, static_cast<sqlite3_int64>(report.bytes));
        sqlite3_bind_double(s, 11, report.seconds);
        sqlite3_bind_int(s, 12, report.bucket);
        sqlite3_bind_text(s, 13, report.os.data(), static_cast<int>(report.os.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 14, report.updater.data(), static_cast<int>(report.updater.size()), SQLITE_STATIC);
        Check(mWriter, sqlite3_step(s), "insert a report");

        // The daily row is keyed by Report::Release(), not by the raw from and to versions.
        sqlite3_stmt* u = mUpsertDaily;
        sqlite3_reset(u);
        sqlite3_bind_int64(u, 1, day);
        i = 2;
        for (const std::string* text :
             {&report.type, &report.sku, &report.Release(), &report.channel, &report.outcome, &report.reason})
            sqlite3_bind_text(u, i++, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
        Check(mWriter, sqlite3_step(u), "count a report");
    }
    Exec(mWriter, "COMMIT");
}

std::vector<ReleaseSummary> ReportStore::Summary(const std::string& type, const std::string& sku)
{
    return Summary(type, sku, Today());
}

std::vector<ReleaseSummary> ReportStore::Summary(const std::string& type, const std::string& sku, std::int64_t today,
                                                 int days)
{
    // All three maps are keyed by (version, channel).
    std::map<std::pair<std::string, std::string>, ReleaseSummary> releases;
    std::map<std::pair<std::string, std::string>, std::map<std::string, std::uint64_t>> reasons;
    std::map<std::pair<std::string, std::string>, std::map<std::int64_t, std::uint64_t>> adoption;
    {
        std::lock_guard<std::mutex> lock(mReadMutex);
        Statement query(mReader,
                        "SELECT version, channel, outcome, reason, day, count FROM daily WHERE type = ? AND sku = ?");
        query.Bind(1, type);
        query.Bind(2, sku);
        // Each daily row adds to its outcome total over all days; reasons gather only failed rows
        // with a reason, and adoption only successes in the `days` days ending at `today`, e.g.
        // today 20000 and days 30 cover 19971 to 20000.
        while (query.Step()) {
            const auto key = std::make_pair(query.Text(0), query.Text(1));
            const std::string outcome = query.Text(2);
            const std::string reason = query.Text(3);
            const std::int64_t day = sqlite3_column_int64(query.stmt, 4);
            const auto count = static_cast<std::uint64_t>(sqlite3_column_int64(query.stmt, 5));
            ReleaseSummary& release = releases[key];
            release.outcomes[outcome] += count;
            if (!IsSuccess(outcome) && !reason.empty())
                reasons[key][reason] += count;
            if (IsSuccess(outcome) && day <= today && day > today - days)
                adoption[key][day] += count;
        }
    }
    std::vector<ReleaseSummary> out;
    for (auto& [key, release] : releases) {
        release.version = key.first;
        release.channel = key.second;
        // Zero-fills missing outcomes so SummaryJson's at() finds every word.
        for (const char* word : kReportOutcomes)
            release.outcomes.try_emplace(word, 0);
        for (const auto& [reason, count] : reasons[key])
            release.topReasons.emplace_back(reason, count);
        // Highest count first; the stable sort keeps ties in reason-name order from the map.
        std::stable_sort(release.topReasons.begin(), release.topReasons.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        if (release.topReasons.size() > 5)
            release.topReasons.resize(5);
        // Ascending by day, as the map holds them.
        for (const auto& [day, count] : adoption[key])
            release.adoption.emplace_back(DayText(day), count);
        out.push_back(std::move(release));
    }
    // Newest version first by CompareVersions; the stable sort keeps channels of one version in
    // name order.
    std::stable_sort(out.begin(), out.end(), [](const ReleaseSummary& a, const ReleaseSummary& b) {
        return Signing::CompareVersions(a.version, b.version) > 0;
    });
    return out;
}

// Sums one version's outcomes over all its channels, matching the version text exactly; channel
// ends as that of the last matching part, and with no match the outcomes are all zero and the
// channel empty.
ReleaseSummary ReportStore::ReleaseTotals(const ReleaseKey& release)
{
    ReleaseSummary total;
    total.version = release.version;
    for (const char* word : kReportOutcomes)
        total.outcomes[word] = 0;
    for (const ReleaseSummary& part : Summary(release.type, release.sku)) {
        if (part.version != release.version)
            continue;
        total.channel = part.channel;
        for (const auto& [word, count] : part.outcomes)
            total.outcomes[word] += count;
    }
    return total;
}

std::vector<std::pair<std::string, std::string>> ReportStore::Products()
{
    std::lock_guard<std::mutex> lock(mReadMutex);
    // Each (type, sku) with at least one daily row, sorted.
    Statement query(mReader, "SELECT DISTINCT type, sku FROM daily ORDER BY type, sku");
    std::vector<std::pair<std::string, std::string>> out;
    while (query.Step())
        out.emplace_back(query.Text(0), query.Text(1));
    return out;
}

std::string SummaryJson(const std::vector<ReleaseSummary>& releases)
{
    // Every text in a summary passed ParseReport's word checks, so none needs escaping.
    std::ostringstream out;
    // Output shape:
    // {"releases":[{"version":…,"channel":…,"outcomes":{…},"top_reasons":[{"reason":…,"count":…}],"adoption":[{"day":…,"count":…}]}]}
    // followed by a newline.
    out << "{\"releases\":[";
    for (std::size_t r = 0; r < releases.size(); ++r) {
        const ReleaseSummary& release = releases[r];
        out << (r ? "," : "") << "{\"version\":\"" << release.version << "\",\"channel\":\"" << release.channel
            << "\",\"outcomes\":{";
        for (std::size_t i = 0; i < std::size(kReportOutcomes); ++i)
            out << (i ? "," : "") << '"' << kReportOutcomes[i] << "\":" << release.outcomes.at(kReportOutcomes[i]);
        out << "},\"top_reasons\":[";
        for (std::size_t i = 0; i < release.topReasons.size(); ++i)
            out << (i ? "," : "") << "{\"reason\":\"" << release.topReasons[i].first
                << "\",\"count\":" << release.topReasons[i].second << '}';
        out << "],\"adoption\":[";
        for (std::size_t i = 0; i < release.adoption.size(); ++i)
            out << (i ? "," : "") << "{\"day\":\"" << release.adoption[i].first
                << "\",\"count\":" << release.adoption[i].second << '}';
        out << "]}";
    }
    out << "]}\n";
    return out.str();
}

}  // namespace Vandrel::ResourceServer
