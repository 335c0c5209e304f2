/*
 * Tests the update report path from end to end. ParseReport takes only known fields with bounded,
 * word-like values, and RateLimiter gives each client address its own token bucket. ReportStore
 * rolls reports up into daily counts that Summary reads, and ResourceServer serves POST
 * /api/reports and the summary over HTTP. The ReportServerTest fixture starts servers over a
 * temporary root and a shared store and records their log lines, so tests post through Send and
 * read the effect back from the summary or the last log line. The updater side is covered too:
 * RunReportJson bodies, the ReportsEnabled settings, ReportSender deadlines, and the CallsForHalt
 * and ParseShare rollout helpers.
 */
#include "Reports.h"
#include "ReleaseSelection.h"
#include "ResourceServer.h"
#include "RolloutHealth.h"
#include "RunReport.h"
#include "ScopedSetting.h"
#include "TempDir.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include <sqlite3.h>

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <mutex>

using namespace Vandrel::ResourceServer;
using Vandrel::TestSupport::TempDir;

namespace {

// A report that uses every field the parser knows, each value within its bounds.
const std::string kFull =
    R"({"type":"soft","sku":"A1","channel":"beta","from":"1.9","to":"2.0.1","outcome":"install_failed",)"
    R"("reason":"helper_refused","delta":true,"bytes":123456,"seconds":4.25,"bucket":9999,"os":"Linux 6.1.0",)"
    R"("updater":"3.2.0+7"})";

// Builds the least a stored report needs, always from 1.0 under type soft and sku A1, so tests
// vary only release, outcome, reason and channel.
Report Made(const std::string& to, const std::string& outcome, const std::string& reason = "",
            const std::string& channel = "stable")
{
    Report report;
    report.type = "soft";
    report.sku = "A1";
    report.channel = channel;
    report.from = "1.0";
    report.to = to;
    report.outcome = outcome;
    report.reason = reason;
    return report;
}

struct Reply {
    int status = 0;
    std::string body;
};

// Sends one HTTP/1.1 request to the local server and returns its status and whole body. When there
// is a body, Content-Length is set from its size, since the server refuses bodies without a
// length.
Reply Send(unsigned short port, const std::string& method, const std::string& target, const std::string* body,
           const std::map<std::string, std::string>& headers = {})
{
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPRequest::HTTP_1_1);
    for (const auto& [name, value] : headers)
        request.set(name, value);
    if (body) {
        request.setContentLength64(static_cast<Poco::Int64>(body->size()));
        session.sendRequest(request) << *body;
    } else {
        session.sendRequest(request);
    }
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Reply reply;
    reply.status = response.getStatus();
    Poco::StreamCopier::copyToString(in, reply.body);
    return reply;
}

// Posts to the report endpoint, with any extra headers such as X-Real-IP.
Reply Post(unsigned short port, const std::string& body, const std::map<std::string, std::string>& headers = {})
{
    return Send(port, "POST", "/api/reports", &body, headers);
}

}  // namespace

TEST(ReportParseTest, KnownFieldsAndWordsOnly)
{
    std::string error;
    // Release() is the to field when present, 2.0.1 here; for the least report below it falls back
    // to from.
    const auto full = ParseReport(kFull, error);
    ASSERT_TRUE(full) << error;
    EXPECT_EQ(full->channel, "beta");
    EXPECT_EQ(full->Release(), "2.0.1");
    EXPECT_TRUE(full->delta);
    EXPECT_EQ(full->bytes, 123456u);
    EXPECT_EQ(full->bucket, 9999);
    EXPECT_EQ(full->os, "Linux 6.1.0");
    // Blanks around the object and after separators are accepted, and a missing channel reads as
    // stable.
    const auto least = ParseReport(R"( {"type":"soft", "sku":"A1", "outcome":"up_to_date", "from":"1.0"} )", error);
    ASSERT_TRUE(least) << error;
    EXPECT_EQ(least->channel, "stable");
    EXPECT_EQ(least->Release(), "1.0");

    // A bucket of 9999 passes but 10000 does not. Numbers must be JSON numbers and delta a
    // boolean. Values with an escape, a path, an object or trailing text are refused whole rather
    // than cleaned.
    const std::string refused[] = {
        "",
        "[]",
        "{",
        R"({"type":"soft","sku":"A1"})",                                               // no outcome
        R"({"type":"soft","sku":"A1","outcome":"exploded"})",                          // unknown word
        R"({"type":"soft","sku":"A1","outcome":"installed","user":"ann"})",            // unknown field
        R"({"type":"soft","sku":"A1","outcome":"installed","outcome":"refused"})",     // repeated
        R"({"type":"soft","sku":"A1","outcome":"installed","to":"2.0-beta"})",         // not a version
        R"({"type":"soft","sku":"A1","outcome":"installed","reason":"/home/ann/x"})",  // a path
        R"({"type":"soft","sku":"A1","outcome":"installed","os":"host\u0041"})",       // an escape
        R"({"type":"soft","sku":"A1","outcome":"installed","bucket":10000})",          // past the buckets
        R"({"type":"soft","sku":"A1","outcome":"installed","bytes":-1})",
        R"({"type":"soft","sku":"A1","outcome":"installed","bytes":"12"})",  // text for a number
        R"({"type":"soft","sku":"A1","outcome":"installed","delta":1})",
        R"({"type":"soft","sku":"A1","outcome":"installed","seconds":1e9})",
        R"({"type":"soft","sku":"A1","outcome":"installed","channel":"Stable"})",
        R"({"type":"soft","sku":"A1","outcome":"installed","to":{"v":"2.0"}})",              // nested
        R"({"type":"soft","sku":"A1","outcome":"installed"} {})",                            // trailing text
        R"({"type":"soft","sku":")" + std::string(65, 'A') + R"(","outcome":"installed"})",  // too long a word
        R"({"type":"soft","sku":"A1","outcome":"installed","os":")" + std::string(3000, 'x') + "\"}",
    };
    // Every refused body must also leave a non-empty error.
    for (const std::string& body : refused) {
        error.clear();
        EXPECT_FALSE(ParseReport(body, error)) << body;
        EXPECT_FALSE(error.empty()) << body;
    }
}

TEST(ReportRateTest, EachAddressHasItsOwnBucket)
{
    // A refill of 60 per minute is one token a second. After three posts at start the bucket is
    // empty; at 900 ms it holds 0.9, too little; at 1900 ms it holds 1.9, so one post passes and
    // the next one, facing 0.9, fails.
    RateLimiter limiter(3, 60);  // three at once, then one a second
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.Allow("10.0.0.1", start));
    EXPECT_FALSE(limiter.Allow("10.0.0.1", start));
    // Another address starts with a full bucket of its own.
    EXPECT_TRUE(limiter.Allow("10.0.0.2", start));
    EXPECT_FALSE(limiter.Allow("10.0.0.1", start + std::chrono::milliseconds(900)));
    EXPECT_TRUE(limiter.Allow("10.0.0.1", start + std::chrono::milliseconds(1900)));
    EXPECT_FALSE(limiter.Allow("10.0.0.1", start + std::chrono::milliseconds(1900)));
}

// The summary: one entry per release and channel, latest first, every outcome counted, failure
// reasons most frequent first, adoption by day within the window; it is read from the daily roll-up
// alone, and what was committed outlives the store.
TEST(ReportStoreTest, SummaryComesFromTheDailyRollUp)
{
    TempDir dir;
    const std::string db = dir.Str() + "/reports.db";
    // Days are plain day numbers. The reports at today - 2 through today fall in the adoption
    // window, and the one at today - 40 does not.
    const std::int64_t today = 20000;
    {
        ReportStore store(db);
        for (int i = 0; i < 3; ++i)
            store.Add(Made("2.0", "installed"), today - i);
        store.Add(Made("2.0", "installed"), today - 40);  // outside the adoption window, still counted
        store.Add(Made("2.0", "install_failed", "disk_full"), today);
        store.Add(Made("2.0", "install_failed", "helper_refused"), today);
        store.Add(Made("2.0", "download_failed", "helper_refused"), today);
        store.Add(Made("2.0", "installed", "", "beta"), today);
        store.Add(Made("10.0", "up_to_date"), today);
        Report other = Made("2.0", "installed");
        other.sku = "B2";
        store.Add(other, today);
        // Flush commits pending reports before the store closes at the end of this block, so the
        // store reopened below sees them.
        store.Flush();
    }
    ReportStore store(db);
    // Three releases: 10.0 stable, 2.0 stable and 2.0 beta. 10.0 comes first, so versions compare
    // as numbers; as text, 10.0 would sort below 2.0. Sku B2 is not included.
    const auto releases = store.Summary("soft", "A1", today);
    ASSERT_EQ(releases.size(), 3u);
    EXPECT_EQ(releases[0].version, "10.0");
    EXPECT_EQ(releases[0].outcomes.at("up_to_date"), 1u);
    // The order of the two 2.0 channels is not checked, so the stable one is picked by name.
    const ReleaseSummary& stable = releases[1].channel == "stable" ? releases[1] : releases[2];
    EXPECT_EQ(stable.version, "2.0");
    // 4 installed (three recent, one at today - 40) plus 2 install failures and 1 download failure
    // make 7 in all, 3 of them failures. helper_refused, counted across both failure kinds,
    // reaches 2 and comes before disk_full's 1.
    EXPECT_EQ(stable.outcomes.at("installed"), 4u);
    EXPECT_EQ(stable.outcomes.at("cancelled"), 0u);
    EXPECT_EQ(stable.Total(), 7u);
    EXPECT_EQ(stable.Failures(), 3u);
    ASSERT_EQ(stable.topReasons.size(), 2u);
    EXPECT_EQ(stable.topReasons[0], std::make_pair(std::string("helper_refused"), std::uint64_t{2}));
    const std::vector<std::pair<std::string, std::uint64_t>> adoption = {
        {"2024-10-02", 1}, {"2024-10-03", 1}, {"2024-10-04", 1}};
    EXPECT_EQ(stable.adoption, adoption);

    // The reports table is emptied behind the store's back, and the summary must come out
    // unchanged.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "DELETE FROM reports", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    EXPECT_EQ(SummaryJson(store.Summary("soft", "A1", today)), SummaryJson(releases));
    const std::vector<std::pair<std::string, std::string>> products = {{"soft", "A1"}, {"soft", "B2"}};
    // B2's product is listed even though its report never appears in A1's summary.
    EXPECT_EQ(store.Products(), products);
}

class ReportServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The file gives the server a catalog to serve. The store lives in the same temporary
        // folder and is shared with each server, so tests can flush it and read it.
        mDir.WriteFile("root/soft/A1/1.0/A1.zip", "zip");
        mStore = std::make_shared<ReportStore>(mDir.Str() + "/reports.db");
    }
    std::unique_ptr<ResourceServer> Start(double burst = 100)
    {
        ServerOptions options;
        options.root = mDir.Str() + "/root";
        options.reports = mStore;
        options.reportBurst = burst;
        // A refill of 0.001 per minute is next to nothing within a test, so burst alone sets how
        // many posts one address gets.
        options.reportsPerMinute = 0.001;
        // The server calls log from its own threads, so mLog is only touched under mLogMutex.
        options.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mLogMutex);
            mLog.push_back(line);
        };
        return std::make_unique<ResourceServer>(options);
    }
    // The last line logged (each request is logged before it is answered).
    std::string LastLine()
    {
        std::lock_guard<std::mutex> lock(mLogMutex);
        return mLog.empty() ? "" : mLog.back();
    }
    std::string Summary(unsigned short port)
    {
        // Flushes first so reports still pending in the store show up in the summary.
        mStore->Flush();
        return Send(port, "GET", "/api/reports/summary?type=soft&sku=A1", nullptr).body;
    }

    TempDir mDir;
    std::shared_ptr<ReportStore> mStore;
    std::mutex mLogMutex;
    std::vector<std::string> mLog;
};

TEST_F(ReportServerTest, AReportIsTakenAndSummedUp)
{
    auto server = Start();
    // 202 means the report was taken; Summary flushes before reading it back.
    EXPECT_EQ(Post(server->Port(), kFull).status, 202);
    // Every outcome is listed even at zero, and adoption stays empty because no installed outcome
    // was reported.
    EXPECT_EQ(Summary(server->Port()),
              R"({"releases":[{"version":"2.0.1","channel":"beta","outcomes":{"installed":0,"up_to_date":0,)"
              R"("refused":0,"download_failed":0,"install_failed":1,"cancelled":0},)"
              R"("top_reasons":[{"reason":"helper_refused","count":1}],"adoption":[]}]})"
              "\n");
    const struct {
        const char* target;
        int status;
    } queries[] = {
        {"/api/reports/summary?type=soft", 400}, {"/api/reports/summary?type=soft&sku=Z9", 200}, {"/api/reports", 405}};
    for (const auto& query : queries)
        EXPECT_EQ(Send(server->Port(), "GET", query.target, nullptr).status, query.status) << query.target;
}

// Whatever is refused leaves no trace in the store.
TEST_F(ReportServerTest, BadInputIsRefusedWithAStatusAndNeverStored)
{
    auto server = Start();
    const unsigned short port = server->Port();
    // Taken before any post, so later summaries can be compared with the empty one.
    const std::string empty = Summary(port);
    EXPECT_EQ(empty, "{\"releases\":[]}\n");
    // The log line of a refused report says why, without quoting what was sent.
    const struct {
        std::string body;
        int status;
        std::string logged;
    } rows[] = {
        {std::string(kMaxReportBytes + 1, ' '), 413, "413 (refused: too large)"},
        {"{\"type\":\"soft\"", 400, "400 (refused: malformed object)"},
        {R"({"type":"soft","sku":"A1","outcome":"installed","host":"ann-laptop"})", 400,
         "400 (refused: unknown field host)"},
        {R"({"type":"soft","sku":"A1","outcome":"blew_up"})", 400, "400 (refused: bad value for outcome)"},
    };
    // Each refusal comes with its status and a log line naming the rule that refused it; the
    // oversized body is one byte past kMaxReportBytes.
    for (const auto& row : rows) {
        EXPECT_EQ(Post(port, row.body).status, row.status) << row.body;
        EXPECT_EQ(LastLine(), "POST /api/reports " + row.logged) << row.body;
    }
    // A body sent without a length (chunked) is not read at all.
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    // The 20-second receive timeout bounds the test if the server waited for a body instead of
    // answering.
    socket.setReceiveTimeout(Poco::Timespan(20, 0));
    const std::string head = "POST /api/reports HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    socket.sendBytes(head.data(), static_cast<int>(head.size()));
    char reply[64] = {};
    socket.receiveBytes(reply, sizeof reply - 1);
    // The reply must begin with the 411 status line.
    EXPECT_EQ(std::string(reply).rfind("HTTP/1.1 411", 0), 0u) << reply;
    EXPECT_EQ(LastLine(), "POST /api/reports 411 (refused: no length)");
    // None of the refused posts changed the summary.
    EXPECT_EQ(Summary(port), empty);

    ServerOptions none;
    none.root = mDir.Str() + "/root";
    ResourceServer withoutStore(none);
    // A server built without a report store answers posts with 404.
    EXPECT_EQ(Post(withoutStore.Port(), kFull).status, 404);
}

// A flood from one address is refused once its bucket is empty while other addresses (as a proxy on
// this machine names them) are still taken; only what was taken is counted.
TEST_F(ReportServerTest, AFloodFromOneAddressIsRefused)
{
    // With a burst of 5 and almost no refill, only the first five posts from this address are
    // taken.
    auto server = Start(5);
    const unsigned short port = server->Port();
    const std::string body = R"({"type":"soft","sku":"A1","to":"1.0","outcome":"installed"})";
    int taken = 0;
    int refused = 0;
    for (int i = 0; i < 20; ++i)
        (Post(port, body).status == 202 ? taken : refused) += 1;
    EXPECT_EQ(taken, 5);
    EXPECT_EQ(refused, 15);
    EXPECT_EQ(LastLine(), "POST /api/reports 429 (refused: too many from one address)");
    // A valid X-Real-IP names another address, which gets its own full bucket. A header that is
    // not an address does not, so that post meets the emptied bucket and gets 429.
    EXPECT_EQ(Post(port, body, {{"X-Real-IP", "192.0.2.7"}}).status, 202);
    EXPECT_EQ(Post(port, body, {{"X-Real-IP", "not an address"}}).status, 429);
    // Six installed: the five first posts plus the one sent with a valid X-Real-IP.
    EXPECT_NE(Summary(port).find("\"installed\":6,"), std::string::npos) << Summary(port);
}

TEST(RolloutHealthTest, HaltThresholdsAndShares)
{
    const auto summed = [](std::uint64_t installed, std::uint64_t downloadFailed, std::uint64_t installFailed,
                           std::uint64_t cancelled) {
        ReleaseSummary release;
        release.outcomes = {{"installed", installed},
                            {"download_failed", downloadFailed},
                            {"install_failed", installFailed},
                            {"cancelled", cancelled}};
        return release;
    };
    const HealthOptions options;  // 50 reports, 5 %
    // 95 + 2 + 3 = 100 reports with 5 failures is exactly 5 % and halts, so the bound is
    // inclusive. 49 failures out of 49 do not halt, because there are too few reports.
    const struct {
        ReleaseSummary release;
        bool halt;
    } rows[] = {
        {summed(0, 0, 49, 0), false},   // too few reports, all failed
        {summed(0, 0, 50, 0), true},    // enough, all failed
        {summed(95, 2, 3, 0), true},    // exactly 5 %, both kinds of failure
        {summed(96, 0, 4, 0), false},   // below 5 %
        {summed(90, 0, 0, 10), false},  // cancelled runs are not failures
        {summed(0, 0, 0, 0), false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CallsForHalt(row.release, options), row.halt)
            << row.release.Total() << " reports, " << row.release.Failures() << " failed";

    // ParseShare reads a percent, with an optional blank and % sign, into ten-thousandths: 2.5
    // gives 250, 100 gives 10000. It refuses 0, values above 100, negatives, a trailing point,
    // more than two decimals, and empty or non-numeric text.
    const struct {
        const char* text;
        std::uint32_t share;  // 0: refused
    } shares[] = {{"5", 500}, {"5%", 500}, {"2.5 %", 250}, {"0.25", 25}, {"100", 10000}, {"0", 0},
                  {"101", 0}, {"-5", 0},   {"5.", 0},      {"1.234", 0}, {"", 0},        {"x", 0}};
    for (const auto& row : shares) {
        std::uint32_t share = 0;
        EXPECT_EQ(ParseShare(row.text, share), row.share != 0) << row.text;
        if (row.share)
            EXPECT_EQ(share, row.share) << row.text;
    }
}

// What a run sends is what the server takes: every field arrives, and text outside a field's words
// (a path, a host name) is left out rather than sent.
TEST(RunReportTest, TheUpdatersBodyIsTakenAndCarriesNoFreeText)
{
    namespace UM = Vandrel::UpdateManager;
    UM::RunReport run;
    run.sku = "A1";
    run.from = "1.9";
    run.to = "2.0.1";
    run.outcome = UM::kOutcomeInstallFailed;
    run.reason = "install_error";
    run.delta = true;
    run.bytes = 123;
    run.seconds = 2.5;
    run.bucket = 4711;
    // OsWord gives the os value the updater really sends, and the parser must take it unchanged.
    run.os = UM::OsWord();
    run.updater = "1.6.2.852";
    std::string error;
    // The updater's serializer builds the body and the server's parser reads it, so the two must
    // agree on every field.
    const auto taken = ParseReport(UM::RunReportJson(run), error);
    ASSERT_TRUE(taken) << error << "\n" << UM::RunReportJson(run);
    EXPECT_EQ(taken->to, "2.0.1");
    EXPECT_EQ(taken->outcome, "install_failed");
    EXPECT_EQ(taken->bucket, 4711);
    EXPECT_EQ(taken->os, run.os);
    EXPECT_EQ(taken->updater, "1.6.2.852");

    // A reason outside the known words and an os value with a host name and a line feed must both
    // be left out of the body, which must still parse.
    run.reason = "/home/zqx/.config";
    run.os = "linux zqx-laptop\n";
    const std::string body = UM::RunReportJson(run);
    EXPECT_EQ(body.find("zqx"), std::string::npos) << body;
    EXPECT_TRUE(ParseReport(body, error)) << error;
}

TEST(RunReportTest, SettingsFileTurnsReportsOnAndOff)
{
    namespace UM = Vandrel::UpdateManager;
    TempDir config;
    // Points the config folder setting at the temporary directory, where ReportsEnabled looks for
    // its settings file.
    Vandrel::TestSupport::ScopedSetting folder(UM::ConfigFolderSetting(), config.Str());
    const struct {
        const char* file;  // null: no file
        bool byDefault;
        bool enabled;
    } rows[] = {
        {nullptr, true, true},
        {nullptr, false, false},
        {"channel=beta\n", true, true},
        {"reports=off\n", true, false},
        {"# quiet\nreports=off\nchannel=beta\n", true, false},
        {"reports=on\n", false, true},
        {"reports=no\n", true, true},               // not a word it takes: the default
        {"reports=off\nreports=on\n", true, true},  // repeated: the default
    };
    for (const auto& row : rows) {
        // Each row starts with no settings file, then writes its own if it has one.
        boost::filesystem::remove(config.Path() / UM::kSettingsFileName);
        if (row.file)
            config.WriteFile(UM::kSettingsFileName, row.file);
        // ReportsEnabled uses this default when there is no file, when the file does not mention
        // reports, or when its value is unknown or repeated. Comment lines are skipped, and
        // reports=off or reports=on override the default.
        Vandrel::TestSupport::ScopedSetting byDefault(UM::ReportsDefaultSetting(), row.byDefault);
        EXPECT_EQ(UM::ReportsEnabled(), row.enabled) << (row.file ? row.file : "(none)") << row.byDefault;
    }
}

// The sender hands its body to the server and reads the status; a static catalog without the
// endpoint (404) is just an answer; a server that never answers is left behind at the deadline.
TEST_F(ReportServerTest, TheSenderPostsAndNeverWaitsPastItsDeadline)
{
    namespace UM = Vandrel::UpdateManager;
    auto server = Start();
    const std::string base = "http://127.0.0.1:" + std::to_string(server->Port());
    {
        // The base URL here ends in a slash; the later ones do not, and both must reach the
        // endpoint.
        UM::ReportSender sender(UM::ReportsUrl(base + "/"), kFull);
        // WaitUntil returns true once an answer came before the deadline. The sender is destroyed
        // at the end of this block, before the summary is read.
        EXPECT_TRUE(sender.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        EXPECT_EQ(sender.Status(), 202);
    }
    EXPECT_NE(Summary(server->Port()).find("\"install_failed\":1"), std::string::npos);

    ServerOptions none;
    none.root = mDir.Str() + "/root";
    ResourceServer withoutStore(none);
    UM::ReportSender refused(UM::ReportsUrl("http://127.0.0.1:" + std::to_string(withoutStore.Port())), kFull);
    EXPECT_TRUE(refused.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    // 404 is still an answer, so WaitUntil returns true and Status carries that code.
    EXPECT_EQ(refused.Status(), 404);

    // A listener that takes the connection and never answers.
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
    UM::ReportSender waiting(UM::ReportsUrl("http://127.0.0.1:" + std::to_string(silent.address().port())), kFull);
    // After 100 ms the wait gives up with false, and Status stays 0, meaning no answer.
    EXPECT_FALSE(waiting.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    EXPECT_EQ(waiting.Status(), 0);
}
