#include "SSLContextInitializer.h"
#include "resources/Downloader.h"
#include "resources/HttpClient.h"
#include "resources/HttpResourceClient.h"

#include "LogCapture.h"
#include "Md5.h"
#include "ScopedSetting.h"
#include "TempDir.h"
#include "TestCertificates.h"
#include "TestHttpServer.h"

#include <Poco/Net/NetworkInterface.h>

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

using namespace Vandrel;
using TestSupport::Reply;
using TestSupport::TestHttpServer;
using Vandrel::UpdateManager::HttpClient;

namespace {

HttpClient::Result Fetch(const std::string& url)
{
    HttpClient client;
    client.Setup(url, {});
    std::ostringstream body;
    while (client.HasSetupSucceeded() && client.HasBytesToRead())
        client.Read(body);
    return client.GetResult();
}

// An IPv4 address of this machine that is not a loopback one, if there is any.
std::optional<std::string> NonLoopbackAddress()
{
    for (const Poco::Net::NetworkInterface& interface : Poco::Net::NetworkInterface::list(true, true)) {
        for (const auto& entry : interface.addressList()) {
            const Poco::Net::IPAddress& address = entry.get<Poco::Net::NetworkInterface::IP_ADDRESS>();
            if (address.family() == Poco::Net::IPAddress::IPv4 && !address.isLoopback() && !address.isLinkLocal())
                return address.toString();
        }
    }
    return std::nullopt;
}

// True once `file` holds `size` bytes and another thread of this process waits in read(2),
// recvfrom(2) or a poll (epoll_wait, poll, ppoll, epoll_pwait): the downloader's worker waits for
// the rest of the record in a poll of its wait slices.
bool ThreadWaitsInRead(const std::string& file, std::uintmax_t size)
{
    boost::system::error_code ec;
    if (boost::filesystem::file_size(file, ec) != size)
        return false;
    const std::string self = std::to_string(syscall(SYS_gettid));  // reading the file shows a read
    for (const auto& task : boost::filesystem::directory_iterator("/proc/self/task", ec)) {
        if (task.path().filename() == self)
            continue;
        std::ifstream syscall((task.path() / "syscall").string());
        std::string number;
        if (syscall >> number &&
            (number == "0" || number == "45" || number == "232" || number == "7" || number == "271" || number == "281"))
            return true;
    }
    return false;
}

// The process-wide client context, trusting a test authority made for each test.
class TrustTest : public ::testing::Test {
protected:
    TrustTest() : mCertificates(mFolder.Str()) { mCertificates.TrustInThisProcess(); }

    TestSupport::TempDir mFolder;
    Poco::Vandrel::SSLContextInitializer mTls;
    TestSupport::TestCertificates mCertificates;
};

}  // namespace

TEST_F(TrustTest, ServerChainingToATrustedAuthorityIsAccepted)
{
    TestHttpServer server(mCertificates.MakeServer("good", {"localhost", "127.0.0.1"}));
    server.Route("/Setup.dmg", Reply::Text(200, "installer"));

    EXPECT_EQ(Fetch(server.Url("/Setup.dmg")), HttpClient::kResultComplete);
    EXPECT_EQ(Fetch(server.Url("/Setup.dmg", "localhost")), HttpClient::kResultComplete);
    const std::string capitals = "HTTPS://127.0.0.1:" + std::to_string(server.Port()) + "/Setup.dmg";
    EXPECT_EQ(Fetch(capitals), HttpClient::kResultComplete) << "a scheme in capitals is still https";
    EXPECT_EQ(server.RequestCount(), 3u);
}

TEST_F(TrustTest, InvalidCertificatesAreRefusedWithTheirReason)
{
    struct Row {
        const char* desc;
        TestSupport::TlsIdentity identity;
        const char* reason;
    } rows[] = {
        {"untrusted self-signed", mCertificates.MakeServer("self", {"localhost", "127.0.0.1"}, 30, false),
         "error number: 18"},
        {"expired", mCertificates.MakeServer("expired", {"localhost", "127.0.0.1"}, -1), "error number: 10"},
    };
    for (const Row& row : rows) {
        TestHttpServer server(row.identity);
        server.Route("/Setup.dmg", Reply::Text(200, "installer"));
        TestSupport::LogCapture log;

        EXPECT_EQ(Fetch(server.Url("/Setup.dmg")), HttpClient::kResultConnectionFailed) << row.desc;
        EXPECT_EQ(server.RequestCount(), 0u) << row.desc;
        EXPECT_TRUE(log.Contains("Error connecting to " + server.Url("/Setup.dmg"))) << row.desc;
        ASSERT_EQ(log.Count(Poco::Vandrel::kCertificateRejected), 1u) << row.desc;
        std::string rejection;
        for (const std::string& line : log.Lines()) {
            if (line.find(Poco::Vandrel::kCertificateRejected) != std::string::npos)
                rejection = line;
        }
        for (const char* field : {"error: ", row.reason, "; depth: 0", "; issuer: ", "; subject: ",
                                  "; common name: localhost", "; valid from: ", "; expires: ", "; now: ", " GMT"})
            EXPECT_NE(rejection.find(field), std::string::npos) << row.desc << ": " << field << " in " << rejection;
    }
}

TEST_F(TrustTest, HostNameIsCheckedOnANonLoopbackAddress)
{
    // Poco skips the host-name check for names that resolve to a loopback address unless
    // verification is strict, so the check is exercised through another address of this machine.
    const std::optional<std::string> address = NonLoopbackAddress();
    if (!address)
        GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
    struct Row {
        const char* desc;
        std::vector<std::string> names;
        const char* host;
        HttpClient::Result result;
    } rows[] = {
        {"certificate names the address", {*address}, address->c_str(), HttpClient::kResultComplete},
        {"certificate names another host",
         {"localhost", "127.0.0.1"},
         address->c_str(),
         HttpClient::kResultConnectionFailed},
        {"through a loopback name the same certificate passes unchecked",
         {"wrong.example"},
         "127.0.0.1",
         HttpClient::kResultComplete},
    };
    int label = 0;
    for (const Row& row : rows) {
        TestHttpServer server(mCertificates.MakeServer("host" + std::to_string(++label), row.names), "0.0.0.0");
        server.Route("/x", Reply::Text(200, "x"));
        TestSupport::LogCapture log;
        EXPECT_EQ(Fetch(server.Url("/x", row.host)), row.result) << row.desc;
        if (row.result == HttpClient::kResultConnectionFailed) {
            EXPECT_TRUE(log.Contains("Unacceptable certificate")) << row.desc;
        }
    }
}

TEST_F(TrustTest, RedirectFromHttpsToHttpIsNotFollowed)
{
    TestHttpServer plain;
    plain.Route("/Setup.dmg", Reply::Text(200, "installer"));
    TestHttpServer secure(mCertificates.MakeServer("good", {"localhost", "127.0.0.1"}));
    secure.Route("/latest", Reply::Redirect(302, plain.Url("/Setup.dmg")));
    TestSupport::LogCapture log;

    HttpClient client;
    client.Setup(secure.Url("/latest"), {});
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetResult(), HttpClient::kResultNone);
    EXPECT_EQ(plain.RequestCount(), 0u);
    EXPECT_TRUE(log.Contains("Redirect not followed: "));
}

namespace {

// `content`, of which the server sends 1000 bytes and then stops half-way through a TLS record.
Reply StallInsideARecord(const std::string& content)
{
    Reply reply = Reply::Text(200, content);
    reply.stallAfter = 1000;
    reply.partialRecordAtStall = true;
    return reply;
}

}  // namespace

// A server that stops half-way through a TLS record: the descriptor has polled as readable, and
// the rest of the record is waited for. A stop ends the download at once.
TEST_F(TrustTest, StopEndsADownloadWaitingInsideATlsRecord)
{
    const std::string content(100000, 'x');
    TestHttpServer server(mCertificates.MakeServer("good", {"localhost", "127.0.0.1"}));
    server.Route("/Setup.dmg", StallInsideARecord(content));
    UpdateManager::BackgroundDownloader downloader;
    UpdateManager::BackgroundDownloader::Data data;
    data.url = server.Url("/Setup.dmg");
    data.file = (mFolder.Path() / "Setup.dmg").string();
    data.checksum = TestSupport::Md5(content);
    downloader.StartDownload(data);
    ASSERT_TRUE(server.WaitForStall());
    // The first bytes are written; the worker then waits for the rest of the unfinished record.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ThreadWaitsInRead(data.file.string(), 1000) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
    ASSERT_TRUE(ThreadWaitsInRead(data.file.string(), 1000));

    const auto start = std::chrono::steady_clock::now();
    downloader.StopDownload(true);
    const auto took = std::chrono::steady_clock::now() - start;
    // Well below the connection's receive timeout (a minute), which used to end it.
    EXPECT_LT(took, std::chrono::seconds(5))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(downloader.GetState(), UpdateManager::BackgroundDownloader::kStopped);

    // The next download of the same downloader opens a new connection and completes.
    server.Route("/Setup.dmg", Reply::Text(200, content));
    server.ReleaseStalls();
    downloader.StartDownload(data);
    downloader.Wait();
    EXPECT_EQ(downloader.GetState(), UpdateManager::BackgroundDownloader::kCompleted);
}

// Bytes that trickle inside a TLS record, or stop half-way through one, are waited for in the same
// slices as plain ones: the speed floor ends the transfer, where a blocking read inside the record
// would have waited for the connection's receive timeout.
TEST_F(TrustTest, SpeedFloorHoldsInsideATlsRecord)
{
    const std::string content(100000, 'x');
    TestHttpServer server(mCertificates.MakeServer("good", {"localhost", "127.0.0.1"}));
    server.Route("/Setup.dmg", StallInsideARecord(content));
    UpdateManager::TransferLimits limits;
    limits.lowSpeedBytesPerSecond = 1000;
    limits.lowSpeedTime = std::chrono::milliseconds(300);
    HttpClient client;
    client.SetLimits(limits);
    TestSupport::LogCapture log;
    client.Setup(server.Url("/Setup.dmg"), {});
    ASSERT_TRUE(client.HasSetupSucceeded());
    std::ostringstream body;
    while (client.HasBytesToRead())
        client.Read(body);
    EXPECT_EQ(client.GetResult(), HttpClient::kResultInterrupted);
    EXPECT_TRUE(log.Contains("Transfer too slow: under 1000 bytes per second for 300 ms"));
    EXPECT_LE(body.str().size(), 1000u);
    server.ReleaseStalls();
}

namespace {

// A chunked answer sent as scripted: one chunk of `json`, the last chunk, then `trailer` and the
// blank line that ends it.
Reply ChunkedWithTrailer(const std::string& json, const std::string& trailer)
{
    std::ostringstream wire;
    wire << std::hex << json.size() << "\r\n" << json << "\r\n0\r\n" << trailer << "\r\n";
    Reply reply = Reply::Text(200, wire.str());
    reply.headers = {{"Transfer-Encoding", "chunked"}};
    reply.framing = Reply::Framing::kRaw;
    reply.closeConnection = true;
    return reply;
}

std::string Repeat(const std::string& piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

}  // namespace

// The resource server's answer over TLS keeps the bounds of a download: a head that trickles or
// stops half-way ends at the head deadline, an answer that stops inside a record or a trailer that
// trickles ends at the speed floor, and a trailer flood at the size bound of a head.
TEST_F(TrustTest, ResourceAnswerOverTlsEndsByItsBounds)
{
    const std::string json = R"({"resources": []})";
    Reply trickledTrailer = ChunkedWithTrailer(json, Repeat("X-T: 1\r\n", 10000));
    trickledTrailer.trickleAfter = json.size() + 10;  // the trailer goes one byte at a time
    trickledTrailer.trickleInterval = std::chrono::milliseconds(20);
    const struct Row {
        const char* desc;
        Reply reply;
        HttpClient::Result result;
        const char* logged;
    } rows[] = {
        {"endless interim answers",
         Reply::RepeatedInterim("HTTP/1.1 100 Continue\r\n\r\n", std::chrono::milliseconds(50)),
         HttpClient::kResultConnectionFailed, "Error connecting to "},
        {"head stops half-way", Reply::RepeatedInterim("HTTP/1.1 200 OK\r\nContent-", std::chrono::hours(1)),
         HttpClient::kResultConnectionFailed, "Error connecting to "},
        {"answer stops inside a record", StallInsideARecord(R"({"resources": [)" + std::string(5000, ' ') + "]}"),
         HttpClient::kResultInterrupted, "Transfer too slow: under 1000 bytes per second for 300 ms"},
        {"trailer flood", ChunkedWithTrailer(json, Repeat("X-T: 1\r\n", 10000)), HttpClient::kResultInterrupted,
         "Failed to get resources, connection interrupted."},
        {"trailer trickles", trickledTrailer, HttpClient::kResultInterrupted,
         "Transfer too slow: under 1000 bytes per second for 300 ms"},
    };
    UpdateManager::TransferLimits limits;
    limits.headTimeout = std::chrono::seconds(1);
    limits.lowSpeedBytesPerSecond = 1000;
    limits.lowSpeedTime = std::chrono::milliseconds(300);
    TestSupport::ScopedSetting<UpdateManager::TransferLimits> scopedLimits(UpdateManager::TransferLimitsSetting(),
                                                                           limits);
    for (const Row& row : rows) {
        TestHttpServer server(mCertificates.MakeServer("good", {"localhost", "127.0.0.1"}));
        server.Route("/api", row.reply);
        TestSupport::LogCapture log;
        UpdateManager::HttpResourceClient client;
        boost::property_tree::ptree answer;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.Get(server.Url("/api"), answer, {})) << row.desc;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(client.GetResult(), row.result) << row.desc;
        EXPECT_TRUE(log.Contains(row.logged)) << row.desc;
        std::cout << row.desc << ": ended after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms\n";
        server.ReleaseStalls();
    }
}
