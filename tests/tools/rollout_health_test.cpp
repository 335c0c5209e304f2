#include "Answers.h"
#include "ChecksumCache.h"
#include "ChildProcess.h"
#include "ReleaseFolder.h"
#include "ReleaseStatement.h"
#include "Reports.h"
#include "Rollout.h"
#include "RolloutFolder.h"
#include "RolloutHealth.h"
#include "TempDir.h"
#include "TestSigningKey.h"
#include "TextCodes.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>

using namespace Vandrel;
using namespace Vandrel::ResourceServer;
using Vandrel::TestSupport::ChildProcess;
using Vandrel::TestSupport::TempDir;
using Vandrel::TestSupport::TestSigningKey;

namespace {

class RolloutHealthFixture : public TestSupport::RolloutFolder {};

std::string Percent(std::uint32_t share)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%02u %%", share / 100, share % 100);
    return text;
}

Report Failed(const std::string& version)
{
    Report report;
    report.type = "soft";
    report.sku = "P";
    report.from = "0.9";
    report.to = version;
    report.outcome = "install_failed";
    report.reason = "helper_refused";
    return report;
}

}  // namespace

// Reports on their own change nothing until a release under rollout reaches the bar; then its share
// is frozen where it stands, once, and the decision is logged. A release without a rollout that
// reaches the bar is left as it is.
TEST_F(RolloutHealthFixture, AFailingRolloutIsHaltedOnceItHasEnoughReports)
{
    ReportStore store(mDir.Str() + "/reports.db");
    std::vector<std::string> logged;
    RolloutGuard guard(Root(), mMaker.privateKeyPath, store, HealthOptions{},
                       [&](const std::string& line) { logged.push_back(line); });
    store.SetCommitListener([&](const std::vector<ReleaseKey>& releases) { guard.Check(releases); });

    for (int i = 0; i < 49; ++i) {
        store.Add(Failed("2.0"));
        store.Add(Failed("1.0"));
    }
    store.Flush();
    EXPECT_FALSE(Statement("2.0").mRolloutShare);
    EXPECT_TRUE(logged.empty());

    store.Add(Failed("2.0"));
    store.Add(Failed("1.0"));
    store.Flush();
    const Signing::ReleaseStatement halted = Statement("2.0");
    ASSERT_TRUE(halted.mRolloutShare);
    EXPECT_GT(*halted.mRolloutShare, 0u);
    EXPECT_LT(*halted.mRolloutShare, Signing::kRolloutAll);
    EXPECT_FALSE(Statement("1.0").mRolloutShare);
    ASSERT_EQ(logged.size(), 2u);
    std::sort(logged.begin(), logged.end());  // the two may be written in either order
    EXPECT_EQ(logged[0], "auto-halt: halted the rollout of P 2.0 at " + Percent(*halted.mRolloutShare) +
                             " (50 of 50 reports failed)");
    EXPECT_EQ(logged[1],
              "auto-halt: soft/P 1.0 calls for a halt (50 of 50 reports failed) but is left as it is: "
              "the release 1.0 of P has no rollout to halt");

    store.Add(Failed("2.0"));
    store.Flush();
    EXPECT_EQ(guard.Decisions().size(), 2u);
    EXPECT_EQ(Statement("2.0").mCounter, halted.mCounter);
}

// The program: 60 reports of a failed install sent to a server with --auto-halt halt the release.
TEST_F(RolloutHealthFixture, TheServerHaltsARolloutThatItsReportsSayFails)
{
    ChildProcess server({RESOURCE_SERVER, "--root", Root(), "--port", "0", "--reports-db", mDir.Str() + "/r.db",
                         "--reports-per-minute", "1000", "--auto-halt", "--key", mMaker.privateKeyPath},
                        {}, mDir.Str(), "server");
    const auto line = server.FirstLine(std::chrono::seconds(60));
    ASSERT_TRUE(line) << server.Errors();
    const auto port = static_cast<unsigned short>(std::stoi(*line));
    const std::string body = R"({"type":"soft","sku":"P","from":"1.0","to":"2.0","outcome":"install_failed",)"
                             R"("reason":"helper_refused","bucket":17,"os":"Linux 6.1","updater":"1.6.2"})";
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    for (int i = 0; i < 60; ++i) {
        Poco::Net::HTTPRequest request("POST", "/api/reports", Poco::Net::HTTPRequest::HTTP_1_1);
        request.setContentLength64(static_cast<Poco::Int64>(body.size()));
        session.sendRequest(request) << body;
        Poco::Net::HTTPResponse response;
        session.receiveResponse(response).ignore(1 << 20);
        ASSERT_EQ(response.getStatus(), 202) << i;
    }
    // The reports are written and looked at on the server's writer thread, which logs the halt once
    // the statement is signed anew: wait for that line (the bound only ends a broken run).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.Errors().find("auto-halt: ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Statement("2.0").mRolloutShare);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Errors().find("auto-halt: halted the rollout of P 2.0 at "), std::string::npos) << server.Errors();
}

// A statement and its signature are replaced one after the other while answers are built: every answer
// carries a pair that verifies, never a new statement with the old signature.
TEST_F(RolloutHealthFixture, AnswersNeverPairAStatementWithAnotherStatementsSignature)
{
    const std::string installer = Root() + "/soft/P/2.0/P-2.0.zip";
    Signing::ReleaseStatement statement = Statement("2.0");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::uint32_t i = 0; i < 200; ++i) {
            statement.mRolloutShare = i;
            ++statement.mCounter;
            std::string error;
            EXPECT_TRUE(
                Signing::WriteSignedStatement(mMaker.privateKeyPath, statement, installer + ".statement", error))
                << error;
        }
        done = true;
    });
    const ReleaseFolder folder(Root());
    ChecksumCache checksums;
    while (!done) {
        std::istringstream body(BuildAnswer(folder, checksums, "soft", "P", "mac", "http://h", {}).body);
        boost::property_tree::ptree answer;
        boost::property_tree::read_json(body, answer);
        std::string bytes;
        std::string signature;
        ASSERT_TRUE(Signing::FromBase64(answer.get<std::string>("resources..statement"), bytes));
        ASSERT_TRUE(TextCodes::FromHex(answer.get<std::string>("resources..statement_signature"), signature));
        Signing::ReleaseStatement read;
        std::string error;
        if (!Signing::VerifyReleaseStatement({mMaker.publicKey}, bytes, signature, read, error)) {
            ADD_FAILURE() << error;
            break;
        }
    }
    writer.join();
}
