// The built updater, started as a host product would start it, against a resource server, with a
// temporary HOME: what lands in ~/Downloads, what is installed, and what is relaunched.
#include "ChildProcess.h"
#include "JsonFile.h"
#include "Md5.h"
#include "ReleaseStatement.h"
#include "TempDir.h"
#include "TestContent.h"
#include "TestHttpServer.h"
#include "TestSigningKey.h"

#include <Poco/DateTime.h>
#include <Poco/Zip/Compress.h>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

using Vandrel::TestSupport::ChildProcess;
using Vandrel::TestSupport::Md5;
using Vandrel::TestSupport::ReadFile;
using Vandrel::TestSupport::Reply;
using Vandrel::TestSupport::TempDir;
using Vandrel::TestSupport::TestContent;
using Vandrel::TestSupport::TestHttpServer;
using Vandrel::TestSupport::TestSigningKey;
namespace fs = boost::filesystem;

namespace {

constexpr const char* kSku = "E2E";
constexpr const char* kVersion = "2.0.0";
const std::string kInstallerName = std::string(kSku) + "-" + kVersion + ".zip";
// Relaunch arguments as given after "--", and as the relaunched program must receive them.
const std::vector<std::string> kRelaunchArguments{"two words", ""};
const std::string kRecorded = "\"" ARGV_RECORDER "\"\n\"two words\"\n\"\"\n";
// Generous bounds that only turn a hung program into a failure.
constexpr std::chrono::seconds kRunLimit(240);

// A zip archive holding SampleHost/VERSION and an incompressible payload large enough that a
// transfer cut after 100000 bytes can be resumed.
std::string MakeZip()
{
    const std::string payload = TestContent(300000, 7);
    std::ostringstream zip;
    Poco::Zip::Compress compress(zip, true);
    std::istringstream version(kVersion);
    compress.addFile(version, Poco::DateTime(), Poco::Path("SampleHost/VERSION"), Poco::Zip::ZipCommon::CM_STORE);
    std::istringstream data(payload);
    compress.addFile(data, Poco::DateTime(), Poco::Path("SampleHost/payload.bin"), Poco::Zip::ZipCommon::CM_STORE);
    compress.close();
    return zip.str();
}

class UpdaterEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the updater needs a display: run under xvfb-run -a";
        fs::create_directories(Downloads());
        mZip = MakeZip();
        mMaker.Sign(mDir.WriteFile(ReleasePath(), mZip));
        WriteStatement(mMaker);
    }

    // The signed release statement beside the installer, by `signer`.
    void WriteStatement(const TestSigningKey& signer) const
    {
        Vandrel::Signing::ReleaseStatement statement;
        statement.mType = "soft";
        statement.mProductSku = kSku;
        statement.mPlatform = "mac";
        statement.mVersion = kVersion;
        statement.mInstaller = kInstallerName;
        statement.mSize = mZip.size();
        statement.mSha256 = Vandrel::Signing::Sha256Hex(mZip);
        statement.mMd5 = Md5(mZip);
        statement.mPublished = 1717243200;
        statement.mCounter = 1;
        std::string error;
        EXPECT_TRUE(Vandrel::Signing::WriteSignedStatement(
            signer.privateKeyPath, statement, (mDir.Path() / ReleasePath()).string() + ".statement", error))
            << error;
    }

    std::string ReleasePath() const
    {
        return "releases/soft/" + std::string(kSku) + "/" + kVersion + "/" + kInstallerName;
    }

    fs::path Home() const { return mDir.Path() / "home"; }
    fs::path Downloads() const { return Home() / "Downloads"; }
    std::string Record() const { return (mDir.Path() / "argv.txt").string(); }

    // Starts the resource server on a free port; returns its address.
    std::string StartServer(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> argv{RESOURCE_SERVER, "--root", (mDir.Path() / "releases").string(), "--port", "0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        mServer = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, mDir.Str(), "server");
        const auto port = mServer->FirstLine(std::chrono::seconds(60));
        EXPECT_TRUE(port) << mServer->Errors();
        return "http://127.0.0.1:" + port.value_or("0");
    }

    // Starts the updater for `sku`, trusting the maker's key.
    std::unique_ptr<ChildProcess> StartUpdater(const std::string& sku, const std::string& server)
    {
        std::vector<std::string> argv{UPDATER_APP,     "--product-sku",     sku,  "--server",   server,
                                      "--release-key", mMaker.publicKeyHex, "--", ARGV_RECORDER};
        argv.insert(argv.end(), kRelaunchArguments.begin(), kRelaunchArguments.end());
        return std::make_unique<ChildProcess>(
            argv, std::vector<std::string>{"HOME=" + Home().string(), "RECORD_FILE=" + Record()}, mDir.Str(),
            "updater");
    }

    // Runs the updater to its end; its exit status, or -1 when it had to be stopped.
    int RunUpdater(const std::string& sku, const std::string& server)
    {
        const auto updater = StartUpdater(sku, server);
        const auto status = updater->Wait(kRunLimit);
        if (!status) {
            ADD_FAILURE() << "the updater did not end; output:\n" << updater->Output() << updater->Errors();
            return updater->Stop(), -1;
        }
        mUpdaterOutput = updater->Output() + updater->Errors();
        return *status;
    }

    // Only a verified download is installed; the installer and its confirm file may be cleaned
    // up once installed, and when they stay they must describe the release.
    void ExpectInstalledAndRelaunched() const
    {
        EXPECT_EQ(ReadFile((Downloads() / "SampleHost/VERSION").string()), kVersion) << mUpdaterOutput;
        EXPECT_TRUE(fs::exists(Downloads() / "SampleHost/payload.bin") &&
                    fs::file_size(Downloads() / "SampleHost/payload.bin") == 300000u);
        EXPECT_EQ(ReadFile(Record()), kRecorded) << mUpdaterOutput;
        const fs::path installer = Downloads() / kInstallerName;
        if (fs::exists(installer)) {
            EXPECT_EQ(ReadFile(installer.string()), mZip);
        }
        const fs::path confirmFile = Downloads() / (kInstallerName + ".confirm");
        if (fs::exists(confirmFile)) {
            boost::property_tree::ptree confirm;
            ASSERT_NO_THROW(Vandrel::UpdateManager::ReadJsonFile(confirmFile.string(), confirm));
            EXPECT_EQ(confirm.get("checksum", ""), Md5(mZip));
        }
    }

    void ExpectNothingInstalledNorRelaunched() const
    {
        EXPECT_FALSE(fs::exists(Downloads() / "SampleHost"));
        EXPECT_FALSE(fs::exists(Downloads() / (kInstallerName + ".confirm")));
        EXPECT_FALSE(fs::exists(Record())) << mUpdaterOutput;
    }

    TempDir mDir;
    TestSigningKey mMaker{mDir.Str(), "maker"};
    std::string mZip;
    std::unique_ptr<ChildProcess> mServer;
    std::string mUpdaterOutput;
};

}  // namespace

TEST_F(UpdaterEndToEndTest, ZipReleaseIsDownloadedVerifiedExtractedAndTheProductRelaunched)
{
    const std::string server = StartServer();
    EXPECT_EQ(RunUpdater(kSku, server), 0) << mUpdaterOutput;
    ExpectInstalledAndRelaunched();
}

TEST_F(UpdaterEndToEndTest, UnknownSkuEndsWithStatusOne)
{
    const std::string server = StartServer();
    EXPECT_EQ(RunUpdater("NoSuchProduct", server), 1) << mUpdaterOutput;
    EXPECT_TRUE(fs::is_empty(Downloads()));
    EXPECT_FALSE(fs::exists(Record()));
}

TEST_F(UpdaterEndToEndTest, ConnectionDroppedDuringTheDownloadStillEndsInstalled)
{
    const std::string server = StartServer({"--drop-after", "100000"});
    EXPECT_EQ(RunUpdater(kSku, server), 0) << mUpdaterOutput;
    EXPECT_NE(mServer->Errors().find("cut the transfer"), std::string::npos) << mServer->Errors();
    ExpectInstalledAndRelaunched();
}

// A compromised server can ship a release whose size and checksum it announces correctly: only the
// maker's signature over its statement tells it apart, and nothing is downloaded.
TEST_F(UpdaterEndToEndTest, ReleaseNotSignedByTheMakerIsNeverDownloadedNorInstalled)
{
    const TestSigningKey impostor(mDir.Str(), "impostor");
    impostor.Sign((mDir.Path() / ReleasePath()).string());
    WriteStatement(impostor);
    const std::string server = StartServer();
    EXPECT_EQ(RunUpdater(kSku, server), 1) << mUpdaterOutput;
    EXPECT_FALSE(fs::exists(Downloads() / kInstallerName));
    ExpectNothingInstalledNorRelaunched();
}

// A server whose answer carries no signed statement (here with a checksum the installer does not
// have either): with a trusted key nothing is downloaded.
TEST_F(UpdaterEndToEndTest, AnswerWithoutStatementEndsWithStatusOneWithoutDownload)
{
    TestHttpServer server;
    server.ServeFile("/" + kInstallerName, mZip);
    server.Route(
        "/api/resources/soft/" + std::string(kSku) + "/mac/latest",
        Reply::Text(200, R"({"resources": [{"product_sku": ")" + std::string(kSku) +
                             R"(", "name": "E2E", "version": ")" + kVersion + R"(", "permalink": ")" +
                             server.Url("/" + kInstallerName) + R"(", "resources_site_link": "s", "size": )" +
                             std::to_string(mZip.size()) + R"(, "checksum": ")" + Md5("other bytes") + R"("}]})"));
    EXPECT_EQ(RunUpdater(kSku, server.Url("")), 1) << mUpdaterOutput;
    EXPECT_FALSE(fs::exists(Downloads() / kInstallerName));
    ExpectNothingInstalledNorRelaunched();
}
