/*
 * Checks HttpResourceClient, ResourceRequest and ProductDescription against a local
 * TestHttpServer. Request tests route a path to a scripted Reply (plain, chunked, cut, stalled,
 * trickling or endless interim heads) and check Get's return value, the GetResult code and the
 * lines logged. Limits, deadlines, root keys and the state folder are set through ScopedSetting
 * for one test. Description tests build a ProductDescription from a local product with Product(),
 * feed it JSON elements parsed by Json(), and read its public members. Two folders of stored
 * answers and confirm files are replayed against the same code.
 */
#include "resources/HttpResourceClient.h"
#include "resources/ProductDescription.h"

#include "InstalledReleases.h"
#include "JsonFile.h"
#include "KeysDocument.h"
#include "LogCapture.h"
#include "LogThreshold.h"
#include "ResourceAnswerOracle.h"
#include "ScopedSetting.h"
#include "SystemVersion.h"
#include "TempDir.h"
#include "TestHttpServer.h"
#include "UpdateManager.h"
#include "resources/ResourceRequest.h"
#include "stlutils.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

using namespace Vandrel;
using namespace Vandrel::UpdateManager;
using TestSupport::Reply;
using TestSupport::TestHttpServer;
namespace pt = boost::property_tree;

namespace {

// Throws pt::json_parser_error on text that is not JSON, so tests pass only valid text here.
pt::ptree Json(const std::string& text)
{
    std::istringstream in(text);
    pt::ptree tree;
    pt::read_json(in, tree);
    return tree;
}

// A soft product with installed version "0.0"; an empty name means the product has no local name,
// which decides whether an element must carry one.
ProductDescription Product(const std::string& sku, const std::string& name = "")
{
    ProductDescription description;
    description.SetLocalDescription(LocalProduct(sku, ProductType::kSoft, name, "0.0", ""));
    return description;
}

// Holds every member the description reads, plus an unknown "extra" that must be ignored; size is
// a JSON number.
const char* const kFullElement = R"({
    "product_sku": "A1", "product_id": 42, "name": "Alpha", "version": "2.1.0",
    "permalink": "https://dl.example.com/Alpha-2.1.0.dmg",
    "links": {"product_page": {"href": "https://example.com/alpha"}},
    "platform_min_version": "10.9", "platform_max_version": "10.12", "platform_display_version": "macOS 10.9-10.12",
    "size": 1048576, "checksum": "0123456789abcdef0123456789abcdef", "extra": "ignored"})";

}  // namespace

// Host, type, the ids joined by ';', platform and the final part are concatenated as given;
// escaping happens only when the request is sent.
TEST(ResourceRequestTest, CreateUrlJoinsTheIdsWithoutEscaping)
{
    EXPECT_EQ(ProductDescription::CreateUrl("host:9091", ProductType::kFirmware, {"X", "Y"}, "mac", "latest"),
              "host:9091/api/resources/firmware/X;Y/mac/latest");
}

// Both SKUs go out in a single request; the recorded target shows the ';' encoded as %3B, and the
// third argument's header reaches the server.
TEST(ResourceRequestTest, TwoSkusGoOutAsOneEncodedGet)
{
    TestHttpServer server;
    server.Route("/api/resources/soft/A1;B2/mac/latest",
                 Reply::Text(200, R"({"resources": [{"product_sku": "A1"}, {"product_sku": "B2"}]})"));
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    HttpResourceClient client;
    pt::ptree answer;

    ASSERT_TRUE(client.Get(ProductDescription::CreateUrl(host, ProductType::kSoft, {"A1", "B2"},
                                                         UpdateManager::UpdateManager::kNativePlatform, "latest"),
                           answer, {{"X-Api-Key", "k1"}}));
    ASSERT_EQ(server.RequestCount(), 1u);
    const TestSupport::RecordedRequest request = server.Requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/resources/soft/A1%3BB2/mac/latest");
    EXPECT_EQ(request.Header("X-Api-Key"), "k1");
    EXPECT_EQ(answer.get_child("resources").size(), 2u);
}

// A 404 gives false with kResultNone and logs nothing; a body that is not JSON, or that nests too
// deeply, completes the transfer but fails to parse.
TEST(ResourceRequestTest, GetFailures)
{
    Reply dropped = Reply::Text(200, R"({"resources": [{"product_sku": "A1", "version": "2.0"}]})");
    dropped.dropAfter = 10;
    Reply chunked = Reply::Text(200, R"({"resources": []})");
    chunked.framing = Reply::Framing::kChunked;
    // Without limits these would exhaust the stack (the parser recurses per level) or the memory.
    const Reply deep = Reply::Text(200, std::string(200000, '['));
    // The parser skips three bytes after a first byte 0xEF (a byte-order mark); here they hide the
    // start of the brackets from a probe that counted from the first byte.
    const Reply deepBehindMark = Reply::Text(200, "\xef{\"" + std::string(200000, '['));
    // The text value opens with an escaped quote and ends with an escaped backslash before its
    // closing quote, so a depth probe must follow escapes to see that the 200 brackets are inside
    // a string.
    const Reply bracketsInText =
        Reply::Text(200, R"({"resources": [], "notes": "\")" + std::string(200, '[') + R"(\\"})");
    // One byte beyond the limit, with no length header, so the client finds the excess only while
    // it reads and ends with kResultError.
    Reply endless = Reply::Text(200, std::string(HttpResourceClient::kMaxAnswerSize + 1, ' '));
    endless.framing = Reply::Framing::kCloseDelimited;
    struct Row {
        const char* desc;
        Reply reply;
        bool ok;
        HttpClient::Result result;
        const char* logged;  // nullptr: no error line
    } rows[] = {
        {"chunked answer", chunked, true, HttpClient::kResultComplete, nullptr},
        {"refused status", Reply::Text(404, "{}"), false, HttpClient::kResultNone, nullptr},
        {"body is not JSON", Reply::Text(200, "<html>"), false, HttpClient::kResultComplete,
         "Invalid json format Response: "},
        {"connection dropped in the body", dropped, false, HttpClient::kResultInterrupted,
         "Failed to get resources, connection interrupted."},
        {"brackets inside a string are text", bracketsInText, true, HttpClient::kResultComplete, nullptr},
        {"arrays nested 200000 deep", deep, false, HttpClient::kResultComplete, "Invalid json format Response: "},
        {"arrays nested 200000 deep behind a byte-order mark", deepBehindMark, false, HttpClient::kResultComplete,
         "Invalid json format Response: "},
        // A result code tells a cut answer from a refused status.
        {"answer larger than the limit", endless, false, HttpClient::kResultError,
         "Failed to get resources, answer larger than "},
    };
    for (const Row& row : rows) {
        TestHttpServer server;
        server.Route("/api", row.reply);
        TestSupport::LogCapture log;
        HttpResourceClient client;
        pt::ptree answer;
        EXPECT_EQ(client.Get(server.Url("/api"), answer, {}), row.ok) << row.desc;
        EXPECT_EQ(client.GetResult(), row.result) << row.desc;
        // A row with no expected line requires the log to hold no lines at all.
        if (row.logged) {
            EXPECT_TRUE(log.Contains(row.logged)) << row.desc;
        } else {
            EXPECT_TRUE(log.Lines().empty()) << row.desc;
        }
    }
}

TEST(ResourceRequestTest, TricklingOrSilentServerEndsTheRequest)
{
    // One byte every 50 ms after the first ten, or interim answers and never a final one: with a
    // floor of 1000 bytes per second over half a second and a one-second head deadline, both end.
    const Reply trickle =
        Reply::Trickle(R"({"resources": [)" + std::string(2000, ' ') + "]}", 10, std::chrono::milliseconds(50));
    // A 100 Continue every 50 ms never completes the head, so the one-second head timeout ends it
    // as a failed connection.
    const Reply silent = Reply::RepeatedInterim("HTTP/1.1 100 Continue\r\n\r\n", std::chrono::milliseconds(50));
    struct Row {
        const char* desc;
        Reply reply;
        HttpClient::Result result;
    } rows[] = {
        {"trickling body", trickle, HttpClient::kResultInterrupted},
        {"endless interim answers", silent, HttpClient::kResultConnectionFailed},
    };
    for (const Row& row : rows) {
        TestHttpServer server;
        server.Route("/api", row.reply);
        TestSupport::LogCapture log;
        HttpResourceClient client;
        // Set on this client only; other tests set the shared TransferLimitsSetting instead.
        TransferLimits limits;
        limits.headTimeout = std::chrono::seconds(1);
        limits.lowSpeedBytesPerSecond = 1000;
        limits.lowSpeedTime = std::chrono::milliseconds(500);
        client.SetLimits(limits);
        pt::ptree answer;
        EXPECT_FALSE(client.Get(server.Url("/api"), answer, {})) << row.desc;
        EXPECT_EQ(client.GetResult(), row.result) << row.desc;
    }
}

// Limits far beyond any test: a request that ends did so by its stop or by the bound under test.
TransferLimits HourLongLimits()
{
    // The low-speed floor is left at its default; only the times are stretched.
    TransferLimits limits;
    limits.connectTimeout = std::chrono::hours(1);
    limits.headTimeout = std::chrono::hours(1);
    limits.lowSpeedTime = std::chrono::hours(1);
    return limits;
}

TEST(ResourceRequestTest, StopEndsAGetWhateverTheServerDoes)
{
    // With hour-long limits only the stop can end these requests; one that ignored it would hang.
    const std::string answer = R"({"resources": [)" + std::string(2000, ' ') + "]}";
    Reply stalledBody = Reply::Text(200, answer);
    // The body halts after 100 bytes until ReleaseStalls.
    stalledBody.stallAfter = 100;
    const struct Row {
        const char* desc;
        Reply reply;
    } rows[] = {
        {"head never ends", Reply::RepeatedInterim("HTTP/1.1 200 OK\r\nContent-", std::chrono::hours(1))},
        {"endless interim answers",
         Reply::RepeatedInterim("HTTP/1.1 100 Continue\r\n\r\n", std::chrono::milliseconds(50))},
        {"body stalls", stalledBody},
        {"body trickles", Reply::Trickle(answer, 10, std::chrono::milliseconds(50))},
    };
    // Applies to every client built in the loop, since none of them calls SetLimits.
    TestSupport::ScopedSetting<TransferLimits> limits(TransferLimitsSetting(), HourLongLimits());
    for (const Row& row : rows) {
        TestHttpServer server;
        server.Route("/api", row.reply);
        TestSupport::LogCapture log;
        HttpResourceClient client;
        // Waits until the server has seen the request, so that Stop lands during Get and not
        // before it.
        std::thread stopper([&] {
            while (server.RequestCount() == 0)
                std::this_thread::yield();
            client.Stop();
        });
        pt::ptree tree;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.Get(server.Url("/api"), tree, {})) << row.desc;
        const auto took = std::chrono::steady_clock::now() - start;
        stopper.join();
        EXPECT_TRUE(client.WasStopped()) << row.desc;
        EXPECT_TRUE(tree.empty()) << row.desc;
        // A stop is no fault of the server: nothing is logged as an error.
        EXPECT_EQ(log.Count("| error  |"), 0u) << row.desc;
        std::cout << row.desc << ": ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms after the request began\n";
        // A stopped client asks nothing more.
        const std::size_t asked = server.RequestCount();
        EXPECT_FALSE(client.Get(server.Url("/api"), tree, {})) << row.desc;
        EXPECT_EQ(server.RequestCount(), asked) << row.desc;
        // Lets replies held by stalls or long intervals go on before the server leaves scope.
        server.ReleaseStalls();
    }
}

TEST(ResourceRequestTest, AnswerThatTricklesAboveTheFloorEndsAtItsDeadline)
{
    // 50 bytes per second clear a floor of 10 forever; the answer's own deadline ends it.
    TransferLimits limits = HourLongLimits();
    limits.lowSpeedBytesPerSecond = 10;
    limits.lowSpeedTime = std::chrono::milliseconds(200);
    TestSupport::ScopedSetting<TransferLimits> scopedLimits(TransferLimitsSetting(), limits);
    TestSupport::ScopedSetting<std::chrono::milliseconds> deadline(ResourceAnswerTimeoutSetting(),
                                                                   std::chrono::milliseconds(500));
    TestHttpServer server;
    server.Route("/api", Reply::Trickle(R"({"resources": [)" + std::string(2000, ' ') + "]}", 10,
                                        std::chrono::milliseconds(20)));
    TestSupport::LogCapture log;
    HttpResourceClient client;
    pt::ptree tree;
    EXPECT_FALSE(client.Get(server.Url("/api"), tree, {}));
    EXPECT_EQ(client.GetResult(), HttpClient::kResultInterrupted);
    EXPECT_FALSE(client.WasStopped());
    EXPECT_TRUE(log.Contains("Failed to get resources, answer not complete after 500 ms."));
}

// With a root key the keys document and its signature come before the answer: the three share the
// answer's one deadline, so a server that keeps each just within its own hour-long limits ends the
// question when that deadline passes. (A guard stops the client after a minute, so that the old
// behaviour fails instead of hanging.)
TEST(ResourceRequestTest, TheKeysDocumentItsSignatureAndTheAnswerShareOneDeadline)
{
    TestSupport::TempDir state;
    TestSupport::ScopedSetting<TransferLimits> limits(TransferLimitsSetting(), HourLongLimits());
    TestSupport::ScopedSetting<std::chrono::milliseconds> deadline(ResourceAnswerTimeoutSetting(),
                                                                   std::chrono::milliseconds(300));
    // Any root key makes Ask fetch the keys document and its signature before the answer.
    TestSupport::ScopedSetting<std::vector<Signing::PublicKey>> roots(Signing::RootKeysSetting(),
                                                                      std::vector<Signing::PublicKey>{{1}});
    TestSupport::ScopedSetting<std::string> stateFolder(StateFolderSetting(), state.Str());
    // Under hour-long limits only the shared 300 ms deadline can end this reply.
    const Reply stalled = Reply::RepeatedInterim("HTTP/1.1 100 Continue\r\n\r\n", std::chrono::milliseconds(50));
    const struct Row {
        const char* desc;
        std::vector<std::pair<std::string, Reply>> routes;
    } rows[] = {
        {"the keys document never comes", {{"/keys.txt", stalled}}},
        {"its signature never comes", {{"/keys.txt", Reply::Text(200, "x")}, {"/keys.txt.sig", stalled}}},
    };
    for (const Row& row : rows) {
        TestHttpServer server;
        for (const auto& [path, reply] : row.routes)
            server.Route(path, reply);
        TestSupport::LogCapture log;
        HttpResourceClient client;
        std::atomic<bool> done{false};
        std::atomic<bool> guarded{false};
        // Waits up to a minute for the question to finish; if it has not, it stops the client and
        // records that it did.
        std::thread guard([&] {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (!done.load() && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!done.load()) {
                guarded.store(true);
                client.Stop();
            }
        });
        // One soft id on the mac platform, asked of the test server's base URL.
        ResourceRequest::Question question;
        question.host = server.Url("");
        question.platform = "mac";
        question.idsByType = {{"soft", {"APP"}}};
        // No valid keys document means no answer is used, so the result is empty.
        EXPECT_TRUE(ResourceRequest::Ask(client, question).empty()) << row.desc;
        done.store(true);
        guard.join();
        EXPECT_FALSE(guarded.load()) << row.desc << ": only the guard ended the question";
        EXPECT_TRUE(log.Contains("No valid keys document from")) << row.desc;
        server.ReleaseStalls();
    }
}

TEST(ResourceRequestTest, AnswersThatOnceSlippedPastTheNestingProbe)
{
    // Each body must read without harm; when it parses, its tree may nest no deeper than the probe
    // that keeps the recursive parser off a stack overflow measured, and the descriptions must
    // take or refuse its elements as the fuzz target's oracle expects.
    const std::function<std::size_t(const pt::ptree&)> depth = [&depth](const pt::ptree& tree) {
        std::size_t deepest = 0;
        for (const auto& child : tree)
            deepest = std::max(deepest, depth(child.second));
        return tree.empty() ? 0 : deepest + 1;
    };
    std::size_t files = 0;
    // ANSWER_REGRESSION_DIR names a folder of stored answer bodies; the count at the end makes
    // sure it was read.
    for (const auto& entry : boost::filesystem::directory_iterator(ANSWER_REGRESSION_DIR)) {
        const std::string text = TestSupport::ReadFile(entry.path().string());
        pt::ptree tree;
        ++files;
        try {
            // A body that does not parse passes by having been read without harm.
            ReadJsonText(text, tree);
        } catch (const pt::json_parser_error&) {
            continue;
        }
        // The probe's measure taken on the raw text must be at least the depth of the tree that
        // was actually built.
        EXPECT_LE(depth(tree), JsonNestingDepth(text)) << entry.path().filename();
        EXPECT_TRUE(Fuzz::ResourceAnswer::CheckResourceAnswer(text)) << entry.path().filename();
    }
    EXPECT_GT(files, 0u);
}

TEST(ResourceRequestTest, UnreadableAnswerIsDumpedAtDebugLevel)
{
    TestHttpServer server;
    server.Route("/api", Reply::Text(200, "<html>oops</html>"));
    // Turns the "web" logger up to debug for this test, so that the body is logged after
    // "Received:".
    TestSupport::ScopedLogThreshold verbose("web", debug);
    TestSupport::LogCapture log;
    HttpResourceClient client;
    pt::ptree answer;
    EXPECT_FALSE(client.Get(server.Url("/api"), answer, {}));
    EXPECT_TRUE(log.Contains("Received:\n<html>oops</html>"));
}

TEST(ProductDescriptionTest, ReadsEveryMemberOfAnElement)
{
    ProductDescription description = Product("A1");
    // Every member is read, and mReleaseNotes stays empty because the element has no
    // release_notes_html.
    ASSERT_TRUE(description.AddResourceServerInfo(Json(kFullElement)));
    EXPECT_EQ(description.mName, "Alpha");
    EXPECT_EQ(description.mLatestVersion, "2.1.0");
    EXPECT_EQ(description.mPermalink, "https://dl.example.com/Alpha-2.1.0.dmg");
    EXPECT_EQ(description.mProductPage, "https://example.com/alpha");
    EXPECT_EQ(description.mPlatformMinVersion, "10.9");
    EXPECT_EQ(description.mPlatformMaxVersion, "10.12");
    EXPECT_EQ(description.mPlatformDisplayVersion, "macOS 10.9-10.12");
    EXPECT_EQ(description.mSize, 1048576u);
    EXPECT_EQ(description.mChecksum, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(description.mReleaseNotes, "");

    // A later answer replaces every server member: what it lacks is cleared.
    ASSERT_TRUE(description.AddResourceServerInfo(
        Json(R"({"product_sku": "A1", "version": "2.2", "permalink": "p", "resources_site_link": "s"})")));
    EXPECT_EQ(description.mLatestVersion, "2.2");
    // With no links member the product page falls back to resources_site_link.
    EXPECT_EQ(description.mProductPage, "s");
    EXPECT_EQ(description.mChecksum, "");
    EXPECT_EQ(description.mSize, 0u);
    EXPECT_EQ(description.mPlatformMaxVersion, "");
}

// An element matches when product_sku or product_id equals the local SKU, but product_sku must be
// present as text either way. version, permalink and a non-empty product page (href, else
// resources_site_link) are required; a name is required only when the product has no local one,
// and a local name is never replaced.
TEST(ProductDescriptionTest, MatchingAndRequiredMembers)
{
    struct Row {
        const char* desc;
        const char* localName;
        const char* element;
        bool accepted;
        bool parseError;
        const char* name;
        const char* page;
    } rows[] = {
        {"matched by product_id", "", R"({"product_sku": "X9", "product_id": "A1", "name": "N", "version": "1.0",
             "permalink": "p", "resources_site_link": "s"})",
         true, false, "N", "s"},
        {"another product", "", R"({"product_sku": "B2", "product_id": "7", "name": "N", "version": "1.0",
             "permalink": "p", "resources_site_link": "s"})",
         false, false, "", ""},
        {"product_sku missing although product_id matches", "", R"({"product_id": "A1", "name": "N",
             "version": "1.0", "permalink": "p", "resources_site_link": "s"})",
         false, true, "", ""},
        {"empty product page and no site link", "", R"({"product_sku": "A1", "name": "N", "version": "1.0",
             "permalink": "p", "links": {"product_page": {"href": ""}}})",
         false, true, "", ""},
        {"empty product page, site link present", "", R"({"product_sku": "A1", "name": "N", "version": "1.0",
             "permalink": "p", "links": {"product_page": {"href": ""}}, "resources_site_link": "s"})",
         true, false, "N", "s"},
        {"version missing", "", R"({"product_sku": "A1", "name": "N", "permalink": "p",
             "resources_site_link": "s"})",
         false, true, "", ""},
        {"a local name is kept", "Local", R"({"product_sku": "A1", "name": "Other", "version": "1.0",
             "permalink": "p", "resources_site_link": "s"})",
         true, false, "Local", "s"},
        {"no name needed when the product has one", "Local", R"({"product_sku": "A1", "version": "1.0",
             "permalink": "p", "resources_site_link": "s"})",
         true, false, "Local", "s"},
        {"name required when the product has none", "", R"({"product_sku": "A1", "version": "1.0",
             "permalink": "p", "resources_site_link": "s"})",
         false, true, "", ""},
        // A member that holds an object or an array carries no text: it is missing, not empty.
        {"version given as an object", "", R"({"product_sku": "A1", "name": "N", "version": {"v": "1.0"},
             "permalink": "p", "resources_site_link": "s"})",
         false, true, "", ""},
        {"permalink given as an array", "", R"({"product_sku": "A1", "name": "N", "version": "1.0",
             "permalink": ["p", "q"], "resources_site_link": "s"})",
         false, true, "", ""},
        {"product_sku given as an object", "", R"({"product_sku": {"A1": "A1"}, "name": "N", "version": "1.0",
             "permalink": "p", "resources_site_link": "s"})",
         false, true, "", ""},
    };
    for (const Row& row : rows) {
        TestSupport::LogCapture log;
        ProductDescription description = Product("A1", row.localName);
        EXPECT_EQ(description.AddResourceServerInfo(Json(row.element)), row.accepted) << row.desc;
        // A parse error is logged exactly for the rows that set parseError, while another product
        // is refused silently.
        EXPECT_EQ(log.Contains("AddResourceServerInfoParse error: "), row.parseError) << row.desc;
        // A refused element leaves the local name as it was.
        EXPECT_EQ(description.mName, row.accepted ? row.name : row.localName) << row.desc;
        EXPECT_EQ(description.mProductPage, row.page) << row.desc;
    }
}

// A JSON number or numeric text is read as unsigned; negative, fractional, non-numeric and empty
// values give 0, and so does one past UINT64_MAX, which overflows.
TEST(ProductDescriptionTest, SizeIsAnUnsignedNumberOrZero)
{
    struct Row {
        const char* size;  // JSON text of the value
        std::uint64_t expected;
    } rows[] = {
        {"1048576", 1048576},
        {"\"1048576\"", 1048576},
        {"\"1.5 MB\"", 0},
        {"-5", 0},
        {"1.5", 0},
        {"\"\"", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 0},
    };
    for (const Row& row : rows) {
        ProductDescription description = Product("A1", "N");
        ASSERT_TRUE(description.AddResourceServerInfo(
            Json(std::string(R"({"product_sku": "A1", "version": "1", "permalink": "p", "resources_site_link": "s",
                "size": )") +
                 row.size + "}")))
            << row.size;
        EXPECT_EQ(description.mSize, row.expected) << row.size;
    }
}

// Notes go to temp/soft_<sku>.html under the resources folder, whose name holds a space, and the
// returned file URL encodes that space as %20. temp is not created by the test, so the write
// brings it into being.
TEST(ProductDescriptionTest, ReleaseNotesCopy)
{
    TestSupport::TempDir folder;
    const std::string resources = folder.Str() + "/My Resources";
    boost::filesystem::create_directory(resources);
    const ProductDescription description = Product("A1");

    const std::string url = description.WriteReleaseNotes(resources + "/", "<p>first</p>");
    const std::string file = resources + "/temp/soft_A1.html";
    EXPECT_EQ(TestSupport::ReadFile(file), "<p>first</p>");
    EXPECT_EQ(url, "file://" + stlutils::replace_all(file, " ", "%20"));

    // Written a second time without the trailing slash, the same file is replaced.
    description.WriteReleaseNotes(resources, "<p>second</p>");
    EXPECT_EQ(TestSupport::ReadFile(file), "<p>second</p>") << "a folder without its trailing / works the same";

    EXPECT_EQ(description.WriteReleaseNotes(folder.Str() + "/missing/", "x"), "") << "no resources folder, no copy";
    // With this directory present, the path temp/soft_x/../../escaped.html would resolve to a real
    // place, so an empty result means the SKU was refused rather than stopped by a missing folder.
    boost::filesystem::create_directory(resources + "/temp/soft_x");
    EXPECT_EQ(Product("x/../../escaped").WriteReleaseNotes(resources, "x"), "") << "a SKU never leaves the temp folder";
    EXPECT_FALSE(boost::filesystem::exists(resources + "/escaped.html"));
}

TEST(ProductDescriptionTest, ReleaseNotesWithoutResourcesFolder)
{
    TestSupport::LogCapture log;
    ProductDescription description = Product("A1", "N");
    // The notes are given, but with no resources folder set they are dropped and logged instead of
    // written.
    ASSERT_TRUE(description.AddResourceServerInfo(Json(
        R"({"product_sku": "A1", "version": "1", "permalink": "p", "resources_site_link": "s",
            "release_notes_html": "<p>notes</p>"})")));
    EXPECT_EQ(description.mReleaseNotes, "");
    EXPECT_TRUE(log.Contains("Resources Folder not yet defined"));
}

// Bounds are inclusive and an empty bound is ignored. A system version of 0.0.0 never blocks,
// while an unreadable maximum rejects. A maximum is compared with all its parts, so 10.12.3 passes
// a maximum of 10.12.3.1.
TEST(ProductDescriptionTest, OsSupportWithinPlatformBounds)
{
    struct Row {
        const char* desc;
        const char* min;
        const char* max;
        Platform::SystemVersion system;
        bool supported;
    } rows[] = {
        {"inside 10.9..10.12", "10.9", "10.12", {10, 12, 6}, true},
        {"above the maximum", "10.9", "10.12", {10, 13, 0}, false},
        {"below the minimum", "10.9", "10.12", {10, 8, 5}, false},
        {"at the minimum", "10.9", "10.12", {10, 9, 0}, true},
        {"no bounds", "", "", {15, 1, 0}, true},
        {"a three-part maximum admits itself", "", "10.12.3", {10, 12, 3}, true},
        {"a three-part maximum rejects the next", "", "10.12.3", {10, 12, 4}, false},
        {"a four-part maximum is compared as written", "", "10.12.3.1", {10, 12, 3}, true},
        {"only a minimum", "11.0", "", {12, 0, 0}, true},
        {"an unreadable system version never blocks", "10.9", "10.12", {0, 0, 0}, true},
        {"an unreadable maximum rejects", "", "latest", {10, 12, 0}, false},
    };
    for (const Row& row : rows) {
        ProductDescription description;
        description.mPlatformMinVersion = row.min;
        description.mPlatformMaxVersion = row.max;
        // Replaces the reported system version for this row only.
        TestSupport::ScopedSetting system(Platform::SystemVersionSetting(), row.system);
        EXPECT_EQ(description.IsOsSupported(), row.supported) << row.desc;
    }
}
