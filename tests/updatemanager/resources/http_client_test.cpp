#include "resources/HttpClient.h"

#include "LogCapture.h"
#include "LogThreshold.h"
#include "SSLContextInitializer.h"
#include "SilentPeer.h"
#include "TestContent.h"
#include "TestHttpServer.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace Vandrel;
using namespace Vandrel::UpdateManager;
using TestSupport::Reply;
using TestSupport::TestContent;
using TestSupport::TestHttpServer;

namespace {

// What one transfer delivered.
struct Transfer {
    bool setup = false;
    std::string body;
    HttpClient::Result result = HttpClient::kResultNone;
    std::int64_t position = 0;
};

Transfer Fetch(HttpClient& client, const std::string& url, const HttpClient::Headers& headers = {})
{
    Transfer transfer;
    std::ostringstream out;
    client.Setup(url, headers);
    transfer.setup = client.HasSetupSucceeded();
    if (transfer.setup) {
        while (client.HasBytesToRead())
            client.Read(out);
    }
    transfer.body = out.str();
    transfer.result = client.GetResult();
    transfer.position = client.GetPosition();
    return transfer;
}

std::string Repeat(const std::string& piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

}  // namespace

TEST(HttpClientTest, DeliversAWholeBodyInChunks)
{
    const std::string content = TestContent(20000);
    TestHttpServer server;
    server.Route("/Setup.dmg", Reply::Text(200, content));
    HttpClient client;

    const Transfer transfer = Fetch(client, server.Url("/Setup.dmg"));

    EXPECT_TRUE(transfer.setup);
    EXPECT_EQ(transfer.result, HttpClient::kResultComplete);
    EXPECT_TRUE(transfer.body == content);
    EXPECT_EQ(transfer.position, 20000);
    EXPECT_EQ(client.GetTotalLenght(), 20000);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
    EXPECT_EQ(client.GetFileExtension(), ".dmg");
}

TEST(HttpClientTest, BodyEndsAsFramedOrIsInterrupted)
{
    const std::string content = TestContent(30000);
    struct Row {
        const char* desc;
        Reply reply;
        HttpClient::Result result;
        std::size_t minBody, maxBody;  // bytes delivered
    };
    Reply exact = Reply::Text(200, content);
    Reply chunked = exact;
    chunked.framing = Reply::Framing::kChunked;
    Reply closeDelimited = exact;
    closeDelimited.framing = Reply::Framing::kCloseDelimited;
    Reply shortBody = Reply::Text(200, content.substr(0, 10000));
    shortBody.announcedLength = content.size();
    Reply reset = exact;
    reset.dropAfter = 10000;
    reset.resetOnDrop = true;
    Reply chunkCut = chunked;
    chunkCut.dropAfter = 10000;  // inside the third chunk
    const Row rows[] = {
        {"body ends exactly at Content-Length", exact, HttpClient::kResultComplete, 30000, 30000},
        {"chunked body without Content-Length is read to its end", chunked, HttpClient::kResultComplete, 30000, 30000},
        {"body ended by closing the connection is read to its end", closeDelimited, HttpClient::kResultComplete, 30000,
         30000},
        {"peer closes after 10000 of 30000 announced bytes", shortBody, HttpClient::kResultInterrupted, 10000, 10000},
        // A reset may discard bytes the client has not read yet.
        {"connection reset after 10000 bytes", reset, HttpClient::kResultInterrupted, 0, 10000},
        {"chunked body cut inside a chunk", chunkCut, HttpClient::kResultInterrupted, 0, 10000},
    };
    for (const Row& row : rows) {
        TestHttpServer server;
        server.Route("/file", row.reply);
        HttpClient client;
        const Transfer transfer = Fetch(client, server.Url("/file"));
        EXPECT_TRUE(transfer.setup) << row.desc;
        EXPECT_EQ(transfer.result, row.result) << row.desc;
        EXPECT_GE(transfer.body.size(), row.minBody) << row.desc;
        EXPECT_LE(transfer.body.size(), row.maxBody) << row.desc;
        EXPECT_TRUE(content.compare(0, transfer.body.size(), transfer.body) == 0) << row.desc;
        // The position is the last good write position, whatever arrived before the end.
        EXPECT_EQ(transfer.position, static_cast<std::int64_t>(transfer.body.size())) << row.desc;
    }
}

TEST(HttpClientTest, UnreadableContentLengthIsAConnectionFailure)
{
    for (const char* length : {"-5", "99999999999999999999", "12abc"}) {
        Reply reply = Reply::Text(200, "abc");
        reply.framing = Reply::Framing::kCloseDelimited;
        reply.Header("Content-Length", length);
        TestHttpServer server;
        server.Route("/file", reply);
        TestSupport::LogCapture log;
        HttpClient client;
        const Transfer transfer = Fetch(client, server.Url("/file"));
        EXPECT_FALSE(transfer.setup) << length;
        EXPECT_EQ(transfer.result, HttpClient::kResultConnectionFailed) << length;
        EXPECT_TRUE(log.Contains("Error connecting to " + server.Url("/file") + ": ")) << length;
    }
}

TEST(HttpClientTest, RequestTargetIsEncodedOnce)
{
    struct Row {
        const char* desc;
        std::string url;  // after "127.0.0.1:port"
        const char* target;
    } rows[] = {
        {"empty path asks for /", "", "/"},
        {"; and , are reserved", "/api/resources/soft/A1;B2,C3/mac/latest",
         "/api/resources/soft/A1%3BB2%2CC3/mac/latest"},
        {"an encoded space stays encoded once", "/My%20App.dmg", "/My%20App.dmg"},
        {"a raw space is encoded", "/My App.dmg", "/My%20App.dmg"},
        {"an encoded query stays as given", "/f.zip?sig=a%2Fb&x=1", "/f.zip?sig=a%2Fb&x=1"},
        {"query on an empty path", "?x=1", "/?x=1"},
    };
    TestHttpServer server;
    for (const Row& row : rows) {
        HttpClient client;
        Fetch(client, "http://127.0.0.1:" + std::to_string(server.Port()) + row.url);
        ASSERT_FALSE(server.Requests().empty()) << row.desc;
        EXPECT_EQ(server.Requests().back().target, row.target) << row.desc;
    }
}

TEST(HttpClientTest, UrlWithoutSchemeIsPlainHttp)
{
    TestHttpServer server;
    server.Route("/x", Reply::Text(200, "plain"));
    HttpClient client;
    const Transfer transfer = Fetch(client, "127.0.0.1:" + std::to_string(server.Port()) + "/x");
    EXPECT_EQ(transfer.body, "plain");
}

TEST(HttpClientTest, SessionIsKeptForTheSameSchemeHostAndPort)
{
    TestHttpServer first;
    TestHttpServer second;
    HttpClient client;

    Fetch(client, first.Url("/a"));
    const Poco::Net::HTTPClientSession* session = &client.GetSession();
    Fetch(client, first.Url("/b"));
    EXPECT_EQ(&client.GetSession(), session);

    Fetch(client, second.Url("/c"));
    EXPECT_NE(&client.GetSession(), session);
    EXPECT_EQ(client.GetSession().getPort(), second.Port());

    session = &client.GetSession();
    Fetch(client, first.Url("/d", "localhost"));
    EXPECT_NE(&client.GetSession(), session) << "another host name is another session";
    EXPECT_EQ(client.GetSession().getHost(), "localhost");
}

TEST(HttpClientTest, RangeHeaderOnlyWithAStartingOffset)
{
    const std::string content = TestContent(5000);
    TestHttpServer server;
    server.ServeFile("/file.zip", content);
    HttpClient client;

    const Transfer resumed = Fetch(client.StartingAt(1000), server.Url("/file.zip"), {{"X-Client", "updater"}});
    EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=1000-");
    EXPECT_EQ(server.Requests().back().Header("X-Client"), "updater");
    EXPECT_EQ(resumed.result, HttpClient::kResultComplete);
    EXPECT_TRUE(resumed.body == content.substr(1000));
    EXPECT_EQ(client.GetTotalLenght(), 5000);

    const Transfer whole = Fetch(client.StartingAt(0), server.Url("/file.zip"));
    EXPECT_FALSE(server.Requests().back().HasHeader("Range"));
    EXPECT_TRUE(whole.body == content);

    // A resumed body without a length has no known total: progress stays 0 instead of passing 1.
    Reply unknownLength = Reply::Text(206, content.substr(1000)).Header("Content-Range", "bytes 1000-4999/*");
    unknownLength.framing = Reply::Framing::kChunked;
    server.Route("/chunked.zip", unknownLength);
    std::ostringstream out;
    out << std::string(1000, '-');  // the part downloaded before
    client.StartingAt(1000).Setup(server.Url("/chunked.zip"), {});
    while (client.HasBytesToRead())
        client.Read(out);
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    EXPECT_EQ(client.GetPosition(), 5000);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 0.0);
}

TEST(HttpClientTest, RangeNotSatisfiable)
{
    struct Row {
        const char* desc;
        std::int64_t offset;
        const char* contentRange;  // nullptr: no header
        bool setup;
        HttpClient::Result result;
        const char* logged;
    } rows[] = {
        {"range starts exactly at the end", 5000, "bytes */5000", true, HttpClient::kResultComplete, nullptr},
        {"range starts inside the resource", 4000, "bytes */5000", false, HttpClient::kResultNone, nullptr},
        {"total size is not a number", 5000, "bytes */abc", false, HttpClient::kResultError,
         "Bad response header: Content-Range: bytes */abc"},
        {"no Content-Range header", 5000, nullptr, false, HttpClient::kResultConnectionFailed, "Error connecting to "},
    };
    for (const Row& row : rows) {
        TestHttpServer server;
        Reply reply = Reply::Text(416, "Requested range not satisfiable");
        if (row.contentRange)
            reply.Header("Content-Range", row.contentRange);
        server.Route("/file", reply);
        TestSupport::LogCapture log;
        HttpClient client;
        client.StartingAt(row.offset).Setup(server.Url("/file"), {});
        EXPECT_EQ(client.HasSetupSucceeded(), row.setup) << row.desc;
        EXPECT_FALSE(client.HasBytesToRead()) << row.desc;
        EXPECT_EQ(client.GetResult(), row.result) << row.desc;
        if (row.setup) {
            EXPECT_EQ(client.GetTotalLenght(), 5000) << row.desc;
        }
        if (row.logged) {
            EXPECT_TRUE(log.Contains(row.logged)) << row.desc;
        }
    }
}

TEST(HttpClientTest, FileExtensionFromUrlOrContentDisposition)
{
    struct Row {
        const char* desc;
        const char* path;
        const char* disposition;  // nullptr: no header
        const char* extension;
    } rows[] = {
        {"extension of the last path segment", "/dl/Setup.dmg", nullptr, ".dmg"},
        {"name without a dot", "/dl/Setup", nullptr, ""},
        {"path ending in /", "/dl/", nullptr, ""},
        {"quoted file name wins over the URL", "/dl/Setup.dmg", "attachment; filename=\"Setup-1.2.pkg\"", ".pkg"},
        {"unquoted file name", "/dl/get", "attachment;filename=Tool.zip", ".zip"},
        {"a space cuts the quoted name: URL extension stays", "/dl/Setup.dmg", "attachment; filename=\"My Setup.pkg\"",
         ".dmg"},
        {"no filename piece", "/dl/Setup.dmg", "attachment", ".dmg"},
        {"a name that leaves its folder is ignored", "/dl/Setup.dmg", "attachment; filename=\"x.pkg/../../evil\"",
         ".dmg"},
    };
    TestHttpServer server;
    for (const Row& row : rows) {
        Reply reply = Reply::Text(200, "body");
        if (row.disposition)
            reply.Header("Content-Disposition", row.disposition);
        server.Route(row.path, reply);
        HttpClient client;
        const Transfer transfer = Fetch(client, server.Url(row.path));
        EXPECT_EQ(transfer.result, HttpClient::kResultComplete) << row.desc;
        EXPECT_EQ(client.GetFileExtension(), row.extension) << row.desc;
    }
}

TEST(HttpClientTest, RefusedStatusReadsNothing)
{
    TestHttpServer server;
    server.Route("/missing", Reply::Text(404, "not here"));
    HttpClient client;
    client.Setup(server.Url("/missing"), {});
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetStatus(), 404);
    EXPECT_FALSE(client.HasBytesToRead());
    EXPECT_EQ(client.GetResult(), HttpClient::kResultNone);
}

TEST(HttpClientTest, CredentialsFromTheUrlNeverReachALogLine)
{
    TestHttpServer server;
    server.Route("/private", Reply::Text(200, "ok"));
    TestSupport::ScopedLogThreshold verbose("web", debug);
    TestSupport::LogCapture log;
    HttpClient client;

    Fetch(client, "http://user:s3cret@127.0.0.1:" + std::to_string(server.Port()) + "/private");
    EXPECT_EQ(server.Requests().back().Header("Authorization"), "Basic dXNlcjpzM2NyZXQ=");
    EXPECT_TRUE(log.Contains("Authenticate with user"));
    EXPECT_TRUE(log.Contains("Request URI: http://127.0.0.1:"));

    server.Route("/gone", [](const TestSupport::RecordedRequest&) -> Reply { throw std::runtime_error("hang up"); });
    const Transfer failed = Fetch(client, "http://user:s3cret@127.0.0.1:" + std::to_string(server.Port()) + "/gone");
    EXPECT_EQ(failed.result, HttpClient::kResultConnectionFailed);
    EXPECT_TRUE(log.Contains("Error connecting to http://127.0.0.1:"));
    EXPECT_EQ(log.Count("s3cret"), 0u);
}

TEST(HttpClientTest, FollowsRedirectsToTheFinalResource)
{
    for (const int status : {301, 302, 303, 307, 308}) {
        TestHttpServer server;
        server.Route("/latest.dmg", Reply::Redirect(status, "/files/Setup-2.0.pkg"));
        server.Route("/files/Setup-2.0.pkg", Reply::Text(200, "package"));
        HttpClient client;
        const Transfer transfer = Fetch(client, server.Url("/latest.dmg"));
        EXPECT_TRUE(transfer.setup) << status;
        EXPECT_EQ(transfer.body, "package") << status << ": the redirect's own body is never the resource";
        EXPECT_EQ(client.GetStatus(), 200) << status;
        EXPECT_EQ(client.GetFileExtension(), ".pkg") << status;
        EXPECT_EQ(server.RequestCount(), 2u) << status;
    }
}

TEST(HttpClientTest, StopsAfterFiveRedirects)
{
    TestHttpServer server;
    for (int hop = 0; hop < 6; ++hop)
        server.Route("/hop" + std::to_string(hop), Reply::Redirect(302, "/hop" + std::to_string(hop + 1)));
    server.Route("/hop6", Reply::Text(200, "far away"));
    server.Route("/start5", Reply::Redirect(302, "/hop2"));
    TestSupport::LogCapture log;
    HttpClient client;

    EXPECT_EQ(Fetch(client, server.Url("/start5")).body, "far away") << "five hops are followed";
    const Transfer six = Fetch(client, server.Url("/hop0"));
    EXPECT_FALSE(six.setup);
    EXPECT_EQ(six.result, HttpClient::kResultNone);
    EXPECT_TRUE(log.Contains("Redirect not followed: "));
}

TEST(HttpClientTest, OneHeadDeadlineCoversAllRedirects)
{
    // Every hop answers well inside the head deadline, but the hops together take longer: the
    // request fails at the deadline instead of waiting anew at each hop.
    TestHttpServer server;
    for (int hop = 0; hop < 5; ++hop) {
        server.Route("/hop" + std::to_string(hop), [hop](const TestSupport::RecordedRequest&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a slow server
            return Reply::Redirect(302, "/hop" + std::to_string(hop + 1));
        });
    }
    server.Route("/hop5", Reply::Text(200, "far away"));
    TransferLimits limits;
    limits.headTimeout = std::chrono::milliseconds(500);
    HttpClient client;
    client.SetLimits(limits);
    TestSupport::LogCapture log;
    const Transfer transfer = Fetch(client, server.Url("/hop0"));
    EXPECT_FALSE(transfer.setup);
    EXPECT_EQ(transfer.result, HttpClient::kResultConnectionFailed);
    EXPECT_TRUE(log.Contains("no complete response head in time"));
    EXPECT_LT(server.RequestCount(), 6u);
}

TEST(HttpClientTest, CredentialsStayWithTheirOwnServer)
{
    TestHttpServer other;
    other.Route("/file", Reply::Text(200, "elsewhere"));
    TestHttpServer origin;
    origin.Route("/same", Reply::Redirect(302, "/file"));
    origin.Route("/file", Reply::Text(200, "here"));
    origin.Route("/away", Reply::Redirect(302, other.Url("/file")));
    HttpClient client;
    const std::string base = "http://user:pw@127.0.0.1:" + std::to_string(origin.Port());
    const HttpClient::Headers headers = {{"Authorization", "Bearer token"}, {"X-Client", "updater"}};

    EXPECT_EQ(Fetch(client, base + "/same", headers).body, "here");
    EXPECT_TRUE(origin.Requests().back().HasHeader("Authorization"));

    EXPECT_EQ(Fetch(client, base + "/away", headers).body, "elsewhere");
    const TestSupport::RecordedRequest elsewhere = other.Requests().back();
    EXPECT_FALSE(elsewhere.HasHeader("Authorization"));
    EXPECT_EQ(elsewhere.Header("X-Client"), "updater");
}

TEST(HttpClientTest, ReadsOnAfterAStall)
{
    const std::string content = TestContent(20000);
    TestHttpServer server;
    Reply stalled = Reply::Text(200, content);
    stalled.stallAfter = 5000;
    server.Route("/slow", stalled);
    HttpClient client;

    auto transfer = std::async(std::launch::async, [&] { return Fetch(client, server.Url("/slow")); });
    ASSERT_TRUE(server.WaitForStall());
    server.ReleaseStalls();
    const Transfer done = transfer.get();
    EXPECT_EQ(done.result, HttpClient::kResultComplete);
    EXPECT_TRUE(done.body == content);
}

TEST(HttpClientTest, FailedOutputStreamShowsAsPositionMinusOne)
{
    TestHttpServer server;
    server.Route("/file", Reply::Text(200, TestContent(10000)));
    HttpClient client;
    std::ofstream closed;  // never opened: every write fails
    client.Setup(server.Url("/file"), {});
    while (client.HasBytesToRead())
        client.Read(closed);
    EXPECT_EQ(client.GetPosition(), -1);
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
}

namespace {

// A reply sent exactly as scripted: `headers` as given and `wire` as the body bytes.
Reply Raw(int status, std::vector<std::pair<std::string, std::string>> headers, const std::string& wire)
{
    Reply reply = Reply::Text(status, wire);
    reply.headers = std::move(headers);
    reply.framing = Reply::Framing::kRaw;
    reply.closeConnection = true;
    return reply;
}

}  // namespace

TEST(HttpClientTest, BodyFramingIsCheckedStrictly)
{
    const std::string ten = "0123456789";
    struct Row {
        const char* desc;
        Reply reply;
        std::int64_t offset;
        bool setup;
        HttpClient::Result result;
        std::string body;
    } rows[] = {
        {"chunked wins over Content-Length",
         Raw(200, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "4"}}, "a\r\n" + ten + "\r\n0\r\n\r\n"), 0,
         true, HttpClient::kResultComplete, ten},
        {"chunked body without its last chunk", Raw(200, {{"Transfer-Encoding", "chunked"}}, "a\r\n" + ten + "\r\n"), 0,
         true, HttpClient::kResultInterrupted, ten},
        {"malformed chunk size",
         Raw(200, {{"Transfer-Encoding", "chunked"}}, "a\r\n" + ten + "\r\nzz\r\nabc\r\n0\r\n\r\n"), 0, true,
         HttpClient::kResultInterrupted, ten},
        {"chunk data longer than its size", Raw(200, {{"Transfer-Encoding", "chunked"}}, "2\r\nabc\r\n0\r\n\r\n"), 0,
         true, HttpClient::kResultInterrupted, "ab"},
        {"trailers after the last chunk",
         Raw(200, {{"Transfer-Encoding", "chunked"}}, "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"), 0, true,
         HttpClient::kResultComplete, "abc"},
        {"trailer section larger than a head",
         Raw(200, {{"Transfer-Encoding", "chunked"}}, "3\r\nabc\r\n0\r\n" + Repeat("X-T: 1\r\n", 10000) + "\r\n"), 0,
         true, HttpClient::kResultInterrupted, "abc"},
        {"two different Content-Length values", Raw(200, {{"Content-Length", "10"}, {"Content-Length", "12"}}, ten), 0,
         false, HttpClient::kResultConnectionFailed, ""},
        {"the same Content-Length twice", Raw(200, {{"Content-Length", "10"}, {"Content-Length", "10"}}, ten), 0, true,
         HttpClient::kResultComplete, ten},
        {"length that overflows the total with the offset",
         Raw(206, {{"Content-Length", "9223372036854775800"}, {"Content-Range", "bytes 1000-9223372036854776799/*"}},
             ten),
         1000, false, HttpClient::kResultConnectionFailed, ""},
    };
    for (const Row& row : rows) {
        TestHttpServer server;
        server.Route("/file", row.reply);
        TestSupport::LogCapture log;
        HttpClient client;
        client.StartingAt(row.offset);
        const Transfer transfer = Fetch(client, server.Url("/file"));
        EXPECT_EQ(transfer.setup, row.setup) << row.desc;
        EXPECT_EQ(transfer.result, row.result) << row.desc;
        EXPECT_EQ(transfer.body, row.body) << row.desc;
        EXPECT_GE(client.GetTotalLenght(), -1) << row.desc;
    }
}

TEST(HttpClientTest, PartialContentMustStartAtTheOffset)
{
    const std::string part(50, 'x');
    struct Row {
        const char* desc;
        const char* contentRange;  // nullptr: none
        bool setup;
        std::int64_t total;
    } rows[] = {
        {"range at the offset", "bytes 50-99/100", true, 100},
        {"total from Content-Range, not offset + length", "bytes 50-99/300", true, 300},
        {"unknown total", "bytes 50-99/*", true, -1},
        {"range from another offset", "bytes 0-49/100", false, -1},
        {"range longer than the body", "bytes 50-149/200", false, -1},
        {"range past the total", "bytes 50-99/60", false, -1},
        {"no Content-Range", nullptr, false, -1},
        {"not a byte range", "items 50-99/100", false, -1},
    };
    for (const Row& row : rows) {
        TestHttpServer server;
        Reply reply = Reply::Text(206, part);
        if (row.contentRange)
            reply.Header("Content-Range", row.contentRange);
        server.Route("/file", reply);
        TestSupport::LogCapture log;
        HttpClient client;
        client.StartingAt(50);
        const Transfer transfer = Fetch(client, server.Url("/file"));
        EXPECT_EQ(transfer.setup, row.setup) << row.desc;
        EXPECT_EQ(transfer.body, row.setup ? part : "") << row.desc;
        if (row.setup) {
            EXPECT_EQ(client.GetTotalLenght(), row.total) << row.desc;
            EXPECT_EQ(transfer.result, HttpClient::kResultComplete) << row.desc;
        } else {
            EXPECT_EQ(transfer.result, HttpClient::kResultError) << row.desc;
            EXPECT_TRUE(log.Contains("Bad response header: Content-Range: ")) << row.desc;
        }
    }
}

TEST(HttpClientTest, InterimAnswersAreSkipped)
{
    for (const char* interim : {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n",
                                "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"}) {
        TestHttpServer server;
        Reply reply = Reply::Text(200, "final");
        reply.interim = interim;
        server.Route("/file", reply);
        HttpClient client;
        const Transfer transfer = Fetch(client, server.Url("/file"));
        EXPECT_EQ(client.GetStatus(), 200) << interim;
        EXPECT_EQ(transfer.result, HttpClient::kResultComplete) << interim;
        EXPECT_EQ(transfer.body, "final") << interim;
    }
}

TEST(HttpClientTest, SchemeRelativeRedirectNamesAnotherHost)
{
    TestHttpServer other;
    other.Route("/files/Setup.pkg", Reply::Text(200, "elsewhere"));
    TestHttpServer origin;
    origin.Route("/latest", Reply::Redirect(302, "//127.0.0.1:" + std::to_string(other.Port()) + "/files/Setup.pkg"));
    HttpClient client;
    const Transfer transfer = Fetch(client, origin.Url("/latest"));
    EXPECT_EQ(transfer.result, HttpClient::kResultComplete);
    EXPECT_EQ(transfer.body, "elsewhere");
    EXPECT_EQ(other.RequestCount(), 1u);
}

TEST(HttpClientTest, SlowPeersEndTheTransfer)
{
    const std::string content = TestContent(400);
    const Reply trickle = Reply::Trickle(content, 100, std::chrono::milliseconds(50));
    const Reply endlessInterim = Reply::RepeatedInterim("HTTP/1.1 100 Continue\r\n\r\n", std::chrono::milliseconds(50));
    const Reply stalledHead = Reply::RepeatedInterim("HTTP/1.1 200 OK\r\nContent-", std::chrono::seconds(30));
    struct Row {
        const char* desc;
        Reply reply;
        bool setup;
        HttpClient::Result result;
    } rows[] = {
        {"one byte every 50 ms after 100 bytes", trickle, true, HttpClient::kResultInterrupted},
        {"100 Continue over and over", endlessInterim, false, HttpClient::kResultConnectionFailed},
        {"head cut off and never finished", stalledHead, false, HttpClient::kResultConnectionFailed},
    };
    TransferLimits limits;
    limits.headTimeout = std::chrono::seconds(1);
    limits.lowSpeedBytesPerSecond = 1000;
    limits.lowSpeedTime = std::chrono::milliseconds(500);
    for (const Row& row : rows) {
        TestHttpServer server;
        server.Route("/file", row.reply);
        TestSupport::LogCapture log;
        HttpClient client;
        client.SetLimits(limits);
        const Transfer transfer = Fetch(client, server.Url("/file"));
        EXPECT_EQ(transfer.setup, row.setup) << row.desc;
        EXPECT_EQ(transfer.result, row.result) << row.desc;
        // What arrived was handed on as it came, without waiting for a full buffer.
        EXPECT_TRUE(content.compare(0, transfer.body.size(), transfer.body) == 0) << row.desc;
        if (row.setup) {
            EXPECT_GE(transfer.body.size(), 100u) << row.desc;
            EXPECT_LT(transfer.body.size(), content.size()) << row.desc;
        }
    }
}

TEST(HttpClientTest, CancelFlagEndsAWaitForTheServer)
{
    TestHttpServer server;
    Reply stalled = Reply::Text(200, TestContent(20000));
    stalled.stallAfter = 5000;
    server.Route("/slow", stalled);
    std::atomic<bool> cancel{false};
    HttpClient client;
    client.SetCancelFlag(&cancel);
    auto transfer = std::async(std::launch::async, [&] { return Fetch(client, server.Url("/slow")); });
    ASSERT_TRUE(server.WaitForStall());
    cancel = true;
    const Transfer done = transfer.get();  // returns although the server never goes on
    EXPECT_EQ(done.result, HttpClient::kResultInterrupted);
    EXPECT_LE(done.body.size(), 5000u);
}

TEST(HttpClientTest, FailedConnectionSetUpIsAConnectionFailure)
{
    Poco::Vandrel::SSLContextInitializer tls;  // HTTPS sessions use the process's client context
    using Mode = TestSupport::SilentPeer::Mode;
    unsigned short closedPort = 0;
    {
        Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
        closedPort = listener.address().port();
    }
    struct Row {
        const char* desc;
        std::optional<Mode> peer;  // none: nothing listens
        const char* scheme;
        const char* reason;
    } rows[] = {
        {"TCP connect that never completes", Mode::kNeverAccepts, "http", "TCP connect not finished within 300 ms"},
        {"TLS hello never answered", Mode::kAcceptsSilently, "https", "TLS handshake not finished within 300 ms"},
        {"nothing listens on the port", std::nullopt, "https", "Connection refused"},
    };
    TransferLimits limits;
    limits.connectTimeout = std::chrono::milliseconds(300);
    for (const Row& row : rows) {
        std::optional<TestSupport::SilentPeer> peer;
        std::string url = std::string(row.scheme) + "://127.0.0.1:" + std::to_string(closedPort) + "/Setup.dmg";
        if (row.peer) {
            peer.emplace(*row.peer);
            url = peer->Url(row.scheme, "/Setup.dmg");
        }
        TestSupport::LogCapture log;
        HttpClient client;
        client.SetLimits(limits);
        const Transfer transfer = Fetch(client, url);
        EXPECT_FALSE(transfer.setup) << row.desc;
        EXPECT_EQ(transfer.result, HttpClient::kResultConnectionFailed) << row.desc;
        EXPECT_TRUE(log.Contains("Error connecting to " + url + ": ")) << row.desc;
        EXPECT_TRUE(log.Contains(row.reason)) << row.desc;
    }
}

namespace {

// A peer that always has bytes: chunks of one body byte, each behind a long chunk extension, and
// after `chunks` of them the last chunk.
class FramingHeavySource : public ByteSource {
public:
    explicit FramingHeavySource(std::size_t chunks) : mLeft(chunks) {}
    bool WaitReadable(std::chrono::milliseconds) override { return true; }
    int ReadSome(char* buffer, int size) override
    {
        const std::string& piece = mLeft > 0 ? mChunk : mLast;
        const std::size_t count = std::min(piece.size() - mAt, static_cast<std::size_t>(size));
        std::memcpy(buffer, piece.data() + mAt, count);
        mAt += count;
        if (mAt == piece.size() && mLeft > 0) {
            mAt = 0;
            --mLeft;
        }
        return static_cast<int>(count);
    }

private:
    std::size_t mLeft;
    std::size_t mAt = 0;
    const std::string mChunk = "1;" + std::string(8000, 'x') + "\r\nA\r\n";
    const std::string mLast = "0\r\n\r\n";
};

}  // namespace

TEST(ResponseReaderTest, OnlyBodyBytesCountTowardTheSpeedFloor)
{
    // Framing arrives at memory speed, the body at one byte per 8 KB of it: far below a floor of
    // 1 GB/s (a byte per nanosecond), while the framing is far above it. The transfer ends too
    // slow long before the million chunks are through.
    TransferLimits limits;
    limits.lowSpeedBytesPerSecond = 1000 * 1000 * 1000;
    limits.lowSpeedTime = std::chrono::milliseconds(10);
    FramingHeavySource source(1000000);
    ResponseReader reader(HttpClient::kBufferSize);
    reader.BeginBody(ResponseReader::Framing::kChunked, -1, limits);
    ResponseReader::Step step = ResponseReader::Step::kWaiting;
    std::size_t bodyBytes = 0;
    for (;;) {
        const char* data = nullptr;
        std::size_t size = 0;
        step = reader.Next(source, nullptr, data, size);
        if (step == ResponseReader::Step::kData)
            bodyBytes += size;
        else if (step != ResponseReader::Step::kWaiting)
            break;
    }
    EXPECT_EQ(step, ResponseReader::Step::kTooSlow);
    EXPECT_GT(bodyBytes, 0u);
    EXPECT_LT(bodyBytes, 1000000u);
}
