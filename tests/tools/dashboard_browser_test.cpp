// The maker's dashboard in a real browser: Debian's chromium, headless, driven through its DevTools
// protocol by a small node script (dashboard_browser.js, with puppeteer-core from scripts/install-deps),
// against the resource server program with a rollout in progress and reports it took over HTTP.

#include "ChildProcess.h"
#include "RolloutFolder.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

using namespace Vandrel;
using Vandrel::TestSupport::ChildProcess;

namespace {

constexpr const char* kNodeModules = "/opt/vandrel-test-npm/node_modules";
constexpr const char* kToken = "maker-token-for-the-browser-0123";

// The program `name` as the PATH finds it; "" when it is not there.
std::string OnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// The texts of a JSON array.
std::vector<std::string> Texts(const boost::property_tree::ptree& array)
{
    std::vector<std::string> texts;
    for (const auto& [key, value] : array)
        texts.push_back(value.data());
    return texts;
}

class DashboardBrowserTest : public TestSupport::RolloutFolder {
protected:
    void SetUp() override
    {
        mChromium = OnPath("chromium");
        mNode = OnPath("node");
        if (mChromium.empty() || mNode.empty())
            GTEST_SKIP() << "needs chromium and node (scripts/install-deps installs them)";
        RolloutFolder::SetUp();
    }

    // Posts one report to the server; its status.
    int PostReport(const std::string& body)
    {
        Poco::Net::HTTPClientSession session("127.0.0.1", mPort);
        Poco::Net::HTTPRequest request("POST", "/api/reports", Poco::Net::HTTPRequest::HTTP_1_1);
        request.setContentLength64(static_cast<Poco::Int64>(body.size()));
        session.sendRequest(request) << body;
        Poco::Net::HTTPResponse response;
        session.receiveResponse(response).ignore(1 << 20);
        return response.getStatus();
    }

    std::string Summary()
    {
        Poco::Net::HTTPClientSession session("127.0.0.1", mPort);
        Poco::Net::HTTPRequest request("GET", "/api/reports/summary?type=soft&sku=P", Poco::Net::HTTPRequest::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::string body;
        Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
        return body;
    }

    std::string mChromium;
    std::string mNode;
    unsigned short mPort = 0;
};

// The dashboard shows the release under rollout with the counts of the reports it took and the halt
// they call for; Halt pressed without the token changes nothing, with it the rollout is halted: the
// statement is signed anew with the share frozen where it stood.
TEST_F(DashboardBrowserTest, TheMakerSeesTheRolloutAndHaltsItWithTheToken)
{
    const std::string tokenFile = mDir.WriteFile("token", std::string(kToken) + "\n");
    ASSERT_EQ(::chmod(tokenFile.c_str(), 0600), 0);
    ChildProcess server(
        {RESOURCE_SERVER, "--root", Root(), "--port", "0", "--reports-db", mDir.Str() + "/r.db", "--reports-per-minute",
         "1000", "--halt-after", "5", "--dashboard-token-file", tokenFile, "--key", mMaker.privateKeyPath},
        {}, mDir.Str(), "server");
    const auto line = server.FirstLine(std::chrono::seconds(60));
    ASSERT_TRUE(line) << server.Errors();
    mPort = static_cast<unsigned short>(std::stoi(*line));

    const std::string to2 = R"({"type":"soft","sku":"P","from":"1.0","to":"2.0","os":"Linux 6.1","updater":"1.6.2",)";
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(PostReport(to2 + R"("outcome":"installed","bucket":)" + std::to_string(i) + "}"), 202);
    for (const char* reason : {"helper_refused", "helper_refused", "helper_refused", "disk_full"})
        ASSERT_EQ(PostReport(to2 + R"("outcome":"install_failed","reason":")" + reason + "\"}"), 202);
    ASSERT_EQ(PostReport(R"({"type":"soft","sku":"P","from":"1.0","outcome":"up_to_date"})"), 202);
    // The reports are written on the server's writer thread: wait until the summary counts them all
    // (the bound only ends a broken run).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Summary().find(R"("install_failed":4)") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Signing::ReleaseStatement before = Statement("2.0");

    const std::string origin = "http://127.0.0.1:" + std::to_string(mPort);
    const std::string profile = mDir.Str() + "/profile";
    ChildProcess browser({mNode, DASHBOARD_SCRIPT, mChromium, origin, kToken, profile},
                         {std::string("NODE_PATH=") + kNodeModules, "HOME=" + mDir.Str(),
                          "XDG_CONFIG_HOME=" + mDir.Str() + "/config", "XDG_CACHE_HOME=" + mDir.Str() + "/cache"},
                         mDir.Str(), "browser");
    ASSERT_EQ(browser.Wait(std::chrono::seconds(300)), 0) << browser.Errors() << server.Errors();
    boost::property_tree::ptree seen;
    std::istringstream output(browser.Output());
    boost::property_tree::read_json(output, seen);

    EXPECT_EQ(seen.get<int>("indexStatus"), 200);
    EXPECT_EQ(Texts(seen.get_child("productLinks")), std::vector<std::string>{"P"});
    EXPECT_EQ(seen.get<std::string>("productUrl"), origin + "/dashboard/soft/P");
    EXPECT_EQ(seen.get<std::string>("before.installed"), "6");
    EXPECT_EQ(seen.get<std::string>("before.installFailed"), "4");
    EXPECT_EQ(seen.get<std::string>("before.total"), "10");
    EXPECT_EQ(seen.get<std::string>("before.reasons"), "helper_refused (3)disk_full (1)");
    EXPECT_NE(seen.get<std::string>("before.rollout").find("now, growing"), std::string::npos);
    EXPECT_EQ(seen.get<std::string>("before.haltRecommended"), "halt recommended");
    EXPECT_EQ(
        seen.get<std::string>("before.haltCommand"),
        "resource-server rollout --root " + Root() + " --key PRIVATE.pem --type soft --product P --version 2.0 --halt");
    EXPECT_EQ(Texts(seen.get_child("chartSeries")), (std::vector<std::string>{"2.0", "1.0"}));
    EXPECT_GT(seen.get<double>("chartBox.width"), 100);
    // Nothing but the server's own pages was asked for: no outside asset.
    for (const std::string& url : Texts(seen.get_child("requests")))
        EXPECT_EQ(url.rfind(origin + "/", 0), 0u) << url;

    EXPECT_EQ(seen.get<int>("withoutTokenStatus"), 403);
    EXPECT_EQ(seen.get<std::string>("withoutTokenMessage"), "The token is not the maker's.");
    EXPECT_EQ(seen.get<std::string>("afterRefusal.rollout"), seen.get<std::string>("before.rollout"));

    EXPECT_EQ(seen.get<int>("withTokenStatus"), 200);
    const Signing::ReleaseStatement halted = Statement("2.0");
    ASSERT_TRUE(halted.mRolloutShare);
    EXPECT_GT(halted.mCounter, before.mCounter);
    EXPECT_EQ(seen.get<std::string>("notice"),
              "halted the rollout of P 2.0 at " + ResourceServer::SharePercent(*halted.mRolloutShare));
    EXPECT_EQ(seen.get<std::string>("after.rollout"),
              "halted at " + ResourceServer::SharePercent(*halted.mRolloutShare));
    EXPECT_FALSE(seen.get<bool>("after.haltButton"));
    EXPECT_EQ(seen.get<std::string>("after.haltRecommended"), "null") << "no halt recommended once halted";

    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(server.Errors().find(kToken), std::string::npos) << "the token is never logged";
}

}  // namespace
