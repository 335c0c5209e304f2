#include "SSLContextInitializer.h"
#include "resources/HttpClient.h"

#include "LogCapture.h"
#include "TempDir.h"
#include "TestCertificates.h"
#include "TestHttpServer.h"

#include <Poco/Net/NetworkInterface.h>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

using namespace Vandrel;
using Vandrel::UpdateManager::HttpClient;
using TestSupport::Reply;
using TestSupport::TestHttpServer;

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

// The process-wide client context, trusting a test authority made for each test.
class TrustTest : public ::testing::Test {
protected:
    TrustTest() : mCertificates(mFolder.Str()) { mCertificates.TrustInThisProcess(); }

    TestSupport::TempDir mFolder;
    Poco::Vandrel::SSLContextInitializer mTls;
    TestSupport::TestCertificates mCertificates;
};

} // namespace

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
        {"certificate names another host", {"localhost", "127.0.0.1"}, address->c_str(),
         HttpClient::kResultConnectionFailed},
        {"through a loopback name the same certificate passes unchecked", {"wrong.example"}, "127.0.0.1",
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
