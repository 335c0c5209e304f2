// The built updater, started as a host product would start it, against a resource server, with a
// temporary HOME: what lands in ~/Downloads, what is installed, and what is relaunched.
#include "ChildProcess.h"
#include "Delta.h"
#include "Digests.h"
#include "InstalledReleases.h"
#include "JsonFile.h"
#include "Md5.h"
#include "ReleaseStatement.h"
#include "SilentPeer.h"
#include "TempDir.h"
#include "TestContent.h"
#include "TestHttpServer.h"
#include "TestSigningKey.h"

#include <Poco/DateTime.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>
#include <Poco/Zip/Compress.h>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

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

// A zip archive of `files` (relative path -> content), stored.
std::string MakeZip(const std::map<std::string, std::string>& files)
{
    std::ostringstream zip;
    Poco::Zip::Compress compress(zip, true);
    for (const auto& [name, content] : files) {
        std::istringstream data(content);
        compress.addFile(data, Poco::DateTime(), Poco::Path(name), Poco::Zip::ZipCommon::CM_STORE);
    }
    compress.close();
    return zip.str();
}

// SampleHost/VERSION and an incompressible payload large enough that a transfer cut after 100000
// bytes can be resumed.
const std::map<std::string, std::string> kRelease{
    {"SampleHost/VERSION", kVersion},
    {"SampleHost/payload.bin", TestContent(300000, 7)},
};

std::string MakeZip()
{
    return MakeZip(kRelease);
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

    // The signed release statement of `installer` (the release's zip by default) beside it, by
    // `signer`; `change` alters what is stated before it is signed.
    void WriteStatement(const TestSigningKey& signer,
                        const std::function<void(Vandrel::Signing::ReleaseStatement&)>& change = {},
                        const std::string& version = kVersion, const std::string& installer = "") const
    {
        const std::string& content = installer.empty() ? mZip : installer;
        Vandrel::Signing::ReleaseStatement statement;
        statement.mType = "soft";
        statement.mProductSku = kSku;
        statement.mPlatform = "mac";
        statement.mVersion = version;
        Vandrel::TestSupport::SetInstaller(statement, InstallerName(version), content);
        statement.mPublished = 1717243200;
        statement.mCounter = 1;
        if (change)
            change(statement);
        std::string error;
        EXPECT_TRUE(Vandrel::Signing::WriteSignedStatement(
            signer.privateKeyPath, statement, (mDir.Path() / ReleasePath(version)).string() + ".statement", error))
            << error;
    }

    static std::string InstallerName(const std::string& version) { return std::string(kSku) + "-" + version + ".zip"; }
    static std::string ReleasePath(const std::string& version = kVersion)
    {
        return "releases/soft/" + std::string(kSku) + "/" + version + "/" + InstallerName(version);
    }

    fs::path Home() const { return mHome; }
    // XDG_STATE_HOME for updaters that are given one.
    fs::path StateHome() const { return mDir.Path() / "state"; }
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
        mServerUrl = "http://127.0.0.1:" + port.value_or("0");
        return mServerUrl;
    }

    // Starts the updater for `sku`, trusting the maker's key, with `environment` laid over the test's.
    std::unique_ptr<ChildProcess> StartUpdater(const std::string& sku, const std::string& server,
                                               const std::vector<std::string>& environment = {})
    {
        const std::string& key = mReleaseKey.empty() ? mMaker.publicKeyHex : mReleaseKey;
        std::vector<std::string> argv{UPDATER_APP, "--product-sku", sku, "--server", server, "--release-key", key,
                                      "--",        ARGV_RECORDER};
        argv.insert(argv.end(), kRelaunchArguments.begin(), kRelaunchArguments.end());
        // A runtime folder of the test's own: the lock of the product is not shared with other tests.
        std::vector<std::string> variables{"HOME=" + Home().string(), "RECORD_FILE=" + Record(),
                                           "XDG_RUNTIME_DIR=" + mDir.Str() + "/run"};
        variables.insert(variables.end(), environment.begin(), environment.end());
        return std::make_unique<ChildProcess>(argv, variables, mDir.Str(), "updater" + std::to_string(++mUpdaters));
    }

    // The server's log lines that answered a GET of the release file `name`, from line `from` on.
    std::vector<std::string> RequestsFor(const std::string& name, std::size_t from = 0) const
    {
        std::vector<std::string> found;
        std::istringstream lines(mServer->Errors());
        std::string line;
        for (std::size_t i = 0; std::getline(lines, line); ++i) {
            if (i >= from && line.find(": GET /files/") != std::string::npos &&
                line.find(name + " ") != std::string::npos)
                found.push_back(line);
        }
        return found;
    }
    // The same for the installer itself.
    std::vector<std::string> InstallerRequests(std::size_t from = 0) const { return RequestsFor(kInstallerName, from); }
    // The server's log lines for any request under /files/, from line `from` on.
    std::size_t FileRequests(std::size_t from) const
    {
        std::istringstream lines(mServer->Errors());
        std::string line;
        std::size_t found = 0;
        for (std::size_t i = 0; std::getline(lines, line); ++i)
            found += i >= from && line.find(" /files/") != std::string::npos;
        return found;
    }
    std::size_t ServerLogLines() const
    {
        const std::string log = mServer->Errors();
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    }

    // Starts the updater and ends it (SIGTERM, as a user's logout or a crash would) once its partial
    // download holds at least half of the installer; the size of the partial file then.
    std::uintmax_t RunUpdaterUntilHalfDownloaded()
    {
        const auto updater = StartUpdater(kSku, mServerUrl);
        const fs::path installer = Downloads() / kInstallerName;
        const auto limit = std::chrono::steady_clock::now() + kRunLimit;
        boost::system::error_code ec;
        while (std::chrono::steady_clock::now() < limit && !updater->Wait(std::chrono::seconds(0))) {
            const std::uintmax_t size = fs::file_size(installer, ec);
            if (!ec && size >= mZip.size() / 2)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        updater->Stop();
        const std::uintmax_t size = fs::file_size(installer, ec);
        EXPECT_FALSE(ec) << updater->Output() << updater->Errors();
        return ec ? 0 : size;
    }

    // Runs the updater to its end; its exit status, or -1 when it had to be stopped.
    int RunUpdater(const std::string& sku, const std::string& server, const std::vector<std::string>& environment = {})
    {
        const auto updater = StartUpdater(sku, server, environment);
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
            ASSERT_NO_THROW(Vandrel::ReadJsonFile(confirmFile.string(), confirm));
            EXPECT_EQ(confirm.get("checksum", ""), Md5(mZip));
        }
    }

    // The files of the product's entries in the download folder (relative path -> content).
    std::map<std::string, std::string> Product() const
    {
        std::map<std::string, std::string> files;
        for (const char* entry : {"Legacy", "SampleHost"}) {
            boost::system::error_code ec;
            if (!fs::exists(fs::symlink_status(Downloads() / entry, ec)))
                continue;
            for (fs::recursive_directory_iterator it(Downloads() / entry), end; it != end; ++it)
                if (fs::is_regular_file(it->symlink_status()))
                    files[fs::relative(it->path(), Downloads()).string()] = ReadFile(it->path().string());
        }
        return files;
    }

    void ExpectNothingInstalledNorRelaunched() const
    {
        EXPECT_FALSE(fs::exists(Downloads() / "SampleHost"));
        EXPECT_FALSE(fs::exists(Downloads() / (kInstallerName + ".confirm")));
        EXPECT_FALSE(fs::exists(Record())) << mUpdaterOutput;
    }

    TempDir mDir;
    fs::path mHome = mDir.Path() / "home";  // HOME of the updaters started
    TestSigningKey mMaker{mDir.Str(), "maker"};
    std::string mReleaseKey;  // the key the updater trusts, when not the maker's
    std::string mZip;
    std::unique_ptr<ChildProcess> mServer;
    std::string mServerUrl;
    std::string mUpdaterOutput;
    int mUpdaters = 0;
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

// A server that takes the question and never answers: the window shows that it checks, and its close
// button ends the run at once, saying why nothing was installed. The screen is kept in the build folder.
TEST_F(UpdaterEndToEndTest, ASilentServerShowsTheCheckingWindowWhichClosesAtOnce)
{
    using Vandrel::TestSupport::SilentPeer;
    const SilentPeer silent(SilentPeer::Mode::kAcceptsSilently);
    ChildProcess atoms({X_WINDOW, "hold"}, {}, mDir.Str(), "atoms");
    ASSERT_EQ(atoms.FirstLine(std::chrono::seconds(60)), std::optional<std::string>("ready"));
    const auto updater = StartUpdater(kSku, "http://127.0.0.1:" + std::to_string(silent.Port()));
    ASSERT_EQ(Vandrel::Platform::RunProcess({X_WINDOW, "wait", "Auto Update"}).exitStatus, 0)
        << updater->Output() << updater->Errors();
    const std::string screenshot = std::string(SCREENSHOT_FOLDER) + "/checking-window.png";
    EXPECT_EQ(Vandrel::Platform::RunProcess({"import", "-window", "root", screenshot}).exitStatus, 0);
    EXPECT_FALSE(updater->Wait(std::chrono::seconds(0)));  // still waiting for the answer

    const auto closing = std::chrono::steady_clock::now();
    ASSERT_EQ(Vandrel::Platform::RunProcess({X_WINDOW, "close", "Auto Update"}).exitStatus, 0);
    EXPECT_EQ(updater->Wait(kRunLimit), std::optional<int>(0)) << updater->Output() << updater->Errors();
    std::cout
        << "the run ended "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing).count()
        << " ms after the close\n";
    EXPECT_EQ(updater->Errors(),
              "Nothing was installed: the window was closed while the server's answer was awaited\n");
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

// One home folder over two runs: the first ends half-way through the download, the second fetches
// only the rest of the same release (the throttled server keeps the first run slow enough to end).
TEST_F(UpdaterEndToEndTest, DownloadEndedHalfWayIsResumedByTheNextRun)
{
    StartServer({"--rate", "50000"});
    const std::uintmax_t kept = RunUpdaterUntilHalfDownloaded();
    ASSERT_GE(kept, mZip.size() / 2);
    ASSERT_LT(kept, mZip.size());
    ASSERT_TRUE(fs::exists(Downloads() / (kInstallerName + ".partial")));
    const std::size_t firstRunLines = ServerLogLines();

    EXPECT_EQ(RunUpdater(kSku, mServerUrl), 0) << mUpdaterOutput;
    ExpectInstalledAndRelaunched();
    // One request in the second run, for the rest only (the last bytes of the partial file again).
    const std::vector<std::string> second = InstallerRequests(firstRunLines);
    ASSERT_EQ(second.size(), 1u) << mServer->Errors();
    const std::string from = "bytes " + std::to_string(kept - 32768) + "-";
    EXPECT_NE(second[0].find(" 206 " + from), std::string::npos) << second[0];
    EXPECT_FALSE(fs::exists(Downloads() / (kInstallerName + ".partial")));
}

// The release is replaced under the same name between the runs: the partial file of the old one is
// discarded and the new one fetched whole.
TEST_F(UpdaterEndToEndTest, PartialDownloadOfAnotherReleaseIsDiscarded)
{
    StartServer({"--rate", "50000"});
    ASSERT_GE(RunUpdaterUntilHalfDownloaded(), mZip.size() / 2);
    const std::size_t firstRunLines = ServerLogLines();

    const fs::path release = mDir.Path() / ReleasePath();
    const std::time_t written = fs::last_write_time(release);
    mZip = MakeZip({{"SampleHost/VERSION", kVersion}, {"SampleHost/payload.bin", TestContent(300000, 8)}});
    mMaker.Sign(mDir.WriteFile(ReleasePath(), mZip));
    WriteStatement(mMaker);
    fs::last_write_time(release, written + 10);

    EXPECT_EQ(RunUpdater(kSku, mServerUrl), 0) << mUpdaterOutput;
    ExpectInstalledAndRelaunched();
    EXPECT_EQ(ReadFile((Downloads() / "SampleHost/payload.bin").string()), TestContent(300000, 8));
    const std::vector<std::string> second = InstallerRequests(firstRunLines);
    ASSERT_EQ(second.size(), 1u) << mServer->Errors();
    EXPECT_NE(second[0].find(" 200"), std::string::npos) << second[0];
}

// Two updaters started together for one product: one updates, the other ends at once; the product
// is installed once and started again once, and the one download is never cut.
TEST_F(UpdaterEndToEndTest, TwoUpdatersForOneProductInstallAndRelaunchOnce)
{
    const std::string server = StartServer({"--rate", "200000"});
    const auto first = StartUpdater(kSku, server);
    const auto second = StartUpdater(kSku, server);
    const auto firstStatus = first->Wait(kRunLimit);
    const auto secondStatus = second->Wait(kRunLimit);
    mUpdaterOutput = first->Output() + first->Errors() + second->Output() + second->Errors();
    EXPECT_EQ(firstStatus, std::optional<int>(0)) << mUpdaterOutput;
    EXPECT_EQ(secondStatus, std::optional<int>(0)) << mUpdaterOutput;

    const std::string ended = "Another updater is already updating E2E; this one ends.\n";
    const auto endedAtOnce = [&](const ChildProcess& updater) {
        return updater.Errors().find(ended) != std::string::npos;
    };
    EXPECT_EQ(endedAtOnce(*first) + endedAtOnce(*second), 1) << mUpdaterOutput;
    ExpectInstalledAndRelaunched();  // the record holds one relaunch
    const std::vector<std::string> requests = InstallerRequests();
    ASSERT_EQ(requests.size(), 1u) << mServer->Errors();
    EXPECT_NE(requests[0].find(" 200"), std::string::npos) << requests[0];
}

// One home folder, two runs: the second finds the release recorded as installed, asks for no file
// and starts the product again.
TEST_F(UpdaterEndToEndTest, SecondStartAfterAnInstallDownloadsNothingAndRelaunches)
{
    const std::string server = StartServer();
    ASSERT_EQ(RunUpdater(kSku, server), 0) << mUpdaterOutput;
    ExpectInstalledAndRelaunched();
    fs::remove(Record());
    const std::size_t firstRunLines = ServerLogLines();

    EXPECT_EQ(RunUpdater(kSku, server), 0) << mUpdaterOutput;
    EXPECT_EQ(ReadFile(Record()), kRecorded) << mUpdaterOutput;
    EXPECT_EQ(FileRequests(firstRunLines), 0u) << mServer->Errors();
    ExpectInstalledAndRelaunched();
}

// A verified download of the release (the installer and its confirm file, as a run that ended before
// the install leaves them) is changed in the download folder before the next run: that run downloads
// the release again, installs it and starts the product again. A signature file beside a release whose
// statement verified plays no part.
TEST_F(UpdaterEndToEndTest, VerifiedDownloadChangedBeforeTheInstallIsDownloadedAgainAndInstalled)
{
    const std::string otherBytes = TestContent(mZip.size(), 11);
    struct Change {
        const char* name;
        std::string installer;  // what the download folder holds under the installer's name
        std::string confirmed;  // the bytes its confirm file describes
        std::string signature;  // the ".sig" beside it; none when empty
        std::size_t fetches;    // GETs of the installer
    };
    const Change changes[] = {
        {"other bytes of the same size", otherBytes, mZip, "", 1},
        {"truncated", mZip.substr(0, mZip.size() / 2), mZip, "", 1},
        {"another release's zip", MakeZip({{"SampleHost/VERSION", "6.6.6"}}), mZip, "", 1},
        {"confirm file of other bytes", mZip, otherBytes, "", 1},
        {"a broken signature file", mZip, mZip, "not a signature", 0},
    };
    const std::string server = StartServer();
    int home = 0;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        mHome = mDir.Path() / ("home" + std::to_string(++home));
        fs::remove(Record());
        const fs::path installer = Downloads() / kInstallerName;
        fs::create_directories(Downloads());
        std::ofstream(installer.string(), std::ios::binary) << change.installer;
        std::ofstream(installer.string() + ".confirm")
            << R"({"size": ")" << change.confirmed.size() << R"(", "checksum": ")" << Md5(change.confirmed)
            << R"(", "extension": ".zip"})";
        if (!change.signature.empty())
            std::ofstream(installer.string() + ".sig") << change.signature;
        const std::size_t before = ServerLogLines();

        EXPECT_EQ(RunUpdater(kSku, server), 0) << mUpdaterOutput;
        ExpectInstalledAndRelaunched();
        EXPECT_EQ(InstallerRequests(before).size(), change.fetches) << mServer->Errors();
    }
}

namespace {

// A release the updater must refuse although it is signed by the maker's key: how the case is set up
// (it returns the server to ask), and what the run must end with.
class RefusedReleaseTest;
struct Refusal {
    const char* name;
    std::string (RefusedReleaseTest::*arrange)();
    int status;       // a download refused once under way closes the window (0), a refused answer ends with 1
    bool relaunched;  // a release that is merely not newer leaves the product up to date
    bool downloads;   // whether the installer may be requested at all
    // What the one line on standard error and the log file say: null for a run that ends up to date
    // (no such line), "" where only the line's presence is checked.
    const char* why;
};

class RefusedReleaseTest : public UpdaterEndToEndTest, public ::testing::WithParamInterface<Refusal> {
public:
    // 2.0.0 is recorded as installed; the server offers a correctly signed 1.0.0.
    std::string OlderRelease()
    {
        fs::rename(mDir.Path() / "releases/soft" / kSku / kVersion, mDir.Path() / "later");
        const std::string older = MakeZip({{"SampleHost/VERSION", "1.0.0"}});
        mMaker.Sign(mDir.WriteFile(ReleasePath("1.0.0"), older));
        WriteStatement(mMaker, {}, "1.0.0", older);
        Vandrel::UpdateManager::InstalledRelease installed;
        installed.mVersion = kVersion;
        mDir.WriteFile(
            fs::relative(Vandrel::UpdateManager::InstalledReleasePath((StateHome() / "vandrel").string(),
                                                                      Vandrel::UpdateManager::ProductKey(kSku, "soft")),
                         mDir.Path())
                .string(),
            Vandrel::UpdateManager::InstalledReleaseJson(installed));
        return StartServer();
    }

    std::string AnotherProduct()
    {
        WriteStatement(mMaker, [](auto& statement) { statement.mProductSku = "OTHER"; });
        return StartServer();
    }

    // The statement describes other bytes of the same size under the same name.
    std::string AnotherFile()
    {
        const std::string other =
            MakeZip({{"SampleHost/VERSION", kVersion}, {"SampleHost/payload.bin", TestContent(300000, 9)}});
        EXPECT_EQ(other.size(), mZip.size());
        WriteStatement(mMaker, {}, kVersion, other);
        return StartServer();
    }

    std::string Expired()
    {
        WriteStatement(mMaker, [](auto& statement) { statement.mExpires = statement.mPublished + 86400; });
        return StartServer();
    }

    // A server that answers with the maker's statement and then sends the installer followed by bytes
    // without end (a megabyte at once, then one byte at a time until the test ends).
    std::string EndlessBody()
    {
        const std::string statementPath = (mDir.Path() / ReleasePath()).string() + ".statement";
        Reply endless =
            Reply::Trickle(mZip + TestContent(2 << 20, 3), mZip.size() + (1 << 20), std::chrono::milliseconds(100));
        endless.framing = Reply::Framing::kCloseDelimited;
        mMisbehaving.Route("/" + kInstallerName, endless);
        Vandrel::TestSupport::ServeSignedRelease(
            mMisbehaving, "/api/resources/soft/" + std::string(kSku) + "/mac/latest",
            R"({"product_sku": ")" + std::string(kSku) + R"(", "name": "E2E", "version": ")" + kVersion +
                R"(", "permalink": ")" + mMisbehaving.Url("/" + kInstallerName) +
                R"(", "resources_site_link": "s", "size": )" + std::to_string(mZip.size()) + R"(, "checksum": ")" +
                Md5(mZip) + R"("})",
            {ReadFile(statementPath), ReadFile(statementPath + ".sig")});
        return mMisbehaving.Url("");
    }

protected:
    // GETs of the installer, whichever server answered them.
    std::size_t InstallerFetches() const
    {
        if (mServer)
            return InstallerRequests().size();
        const auto requests = mMisbehaving.Requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& request) {
            return request.path == "/" + kInstallerName;
        }));
    }

    TestHttpServer mMisbehaving;
};

}  // namespace

TEST_P(RefusedReleaseTest, SignedReleaseThatIsNotTheOneAskedForIsNeverInstalled)
{
    const Refusal& refusal = GetParam();
    const std::string server = (this->*refusal.arrange)();
    const auto updater = StartUpdater(kSku, server, {"XDG_STATE_HOME=" + StateHome().string()});
    EXPECT_EQ(updater->Wait(kRunLimit), std::optional<int>(refusal.status)) << updater->Output() << updater->Errors();
    mUpdaterOutput = updater->Output() + updater->Errors();

    // Why nothing was installed: one line on standard error, the refusal in the log file too.
    const std::string errors = updater->Errors();
    const std::string log = ReadFile((StateHome() / "vandrel/logs/updater.log").string());
    if (refusal.why == nullptr) {
        EXPECT_EQ(errors.find("Nothing was installed"), std::string::npos) << errors;
    } else {
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_EQ(errors.rfind("Nothing was installed: ", 0), 0u) << errors;
        EXPECT_NE(errors.find(refusal.why), std::string::npos) << errors;
        EXPECT_NE(log.find(refusal.why), std::string::npos) << log;
        EXPECT_NE(log.find("Nothing was installed: "), std::string::npos) << log;
    }

    EXPECT_FALSE(fs::exists(Downloads() / "SampleHost"));
    EXPECT_FALSE(fs::exists(Downloads() / (kInstallerName + ".confirm")));
    EXPECT_EQ(fs::exists(Record()), refusal.relaunched) << mUpdaterOutput;
    if (!refusal.downloads) {
        EXPECT_EQ(InstallerFetches(), 0u);
    }
    // Nothing beyond the signed size is kept, whatever the server sent.
    for (fs::directory_iterator it(Downloads()), end; it != end; ++it) {
        if (fs::is_regular_file(it->status())) {
            EXPECT_LE(fs::file_size(it->path()), mZip.size()) << it->path();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedReleaseTest,
    ::testing::Values(Refusal{"OlderRelease", &RefusedReleaseTest::OlderRelease, 0, true, false, nullptr},
                      Refusal{"AnotherProduct", &RefusedReleaseTest::AnotherProduct, 1, false, false,
                              "the statement is for the product OTHER, not E2E"},
                      Refusal{"AnotherFile", &RefusedReleaseTest::AnotherFile, 0, false, true, ""},
                      Refusal{"Expired", &RefusedReleaseTest::Expired, 1, false, false, "the statement expired on "},
                      Refusal{"EndlessBody", &RefusedReleaseTest::EndlessBody, 0, false, true, ""}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

namespace {

// The release before kRelease: a plugin and a top-level entry that the next release no longer ships, and
// a payload that the next release extends (so a delta between them is small).
const std::map<std::string, std::string> kPreviousRelease{
    {"Legacy/readme.txt", "only in 1.0.0"},
    {"SampleHost/VERSION", "1.0.0"},
    {"SampleHost/payload.bin", kRelease.at("SampleHost/payload.bin").substr(0, 250000)},
    {"SampleHost/plugins/dropped.so", "a plugin 2.0.0 dropped"},
};

// The install of 2.0.0 over 1.0.0 takes 6 steps: journal written, the two files of SampleHost moved
// into place, the two dropped files moved out, record written.
constexpr int kUpgradeSteps = 6;

class KilledInstallTest : public UpdaterEndToEndTest, public ::testing::WithParamInterface<int> {
protected:
    std::vector<std::string> Leftovers() const
    {
        std::vector<std::string> names;
        for (fs::directory_iterator it(Downloads()), end; it != end; ++it)
            if (it->path().filename().string().find("vandrel") != std::string::npos)
                names.push_back(it->path().filename().string());
        return names;
    }
};

}  // namespace

// 1.0.0 is installed, then the install of 2.0.0 is killed right after journal step N: each entry is
// exactly its old or its new self, and the next run finishes with exactly 2.0.0.
TEST_P(KilledInstallTest, KillAfterEachJournalStepLeavesOneReleaseAndTheNextRunCompletes)
{
    const fs::path current = mDir.Path() / "releases/soft" / kSku / kVersion;
    const fs::path aside = mDir.Path() / "later";
    fs::rename(current, aside);
    const std::string previous = MakeZip(kPreviousRelease);
    mMaker.Sign(mDir.WriteFile(ReleasePath("1.0.0"), previous));
    WriteStatement(mMaker, {}, "1.0.0", previous);
    const std::string server = StartServer();
    ASSERT_EQ(RunUpdater(kSku, server), 0) << mUpdaterOutput;
    ASSERT_EQ(Product(), kPreviousRelease) << mUpdaterOutput;
    fs::remove(Record());

    fs::rename(aside, current);
    const int step = GetParam();
    EXPECT_EQ(RunUpdater(kSku, server, {"VANDREL_SWAP_KILL_AFTER_STEP=" + std::to_string(step)}), 128 + SIGKILL)
        << mUpdaterOutput;
    // Files move one rename at a time: each one is exactly its old or its new self (or gone, when 2.0.0
    // no longer ships it; missing, when it is new in 2.0.0).
    const auto afterKill = Product();
    std::set<std::string> names;
    for (const auto* release : {&kPreviousRelease, &kRelease, &afterKill})
        for (const auto& [name, content] : *release)
            names.insert(name);
    for (const std::string& name : names) {
        const auto in = [&name](const std::map<std::string, std::string>& files) {
            const auto it = files.find(name);
            return it == files.end() ? std::optional<std::string>() : std::optional(it->second);
        };
        EXPECT_TRUE(in(afterKill) == in(kPreviousRelease) || in(afterKill) == in(kRelease))
            << "step " << step << ", " << name;
    }
    EXPECT_FALSE(fs::exists(Record()));

    EXPECT_EQ(RunUpdater(kSku, server), 0) << mUpdaterOutput;
    EXPECT_EQ(Product(), kRelease) << mUpdaterOutput;
    EXPECT_TRUE(Leftovers().empty());
    ExpectInstalledAndRelaunched();
}

INSTANTIATE_TEST_SUITE_P(JournalSteps, KilledInstallTest, ::testing::Range(1, kUpgradeSteps + 1));

namespace {

// 1.0.0 installed by a first run, which keeps its installer; then 2.0.0 is published with a delta from
// it beside its installer, and a second run updates. How each case spoils the delta before that run.
struct DeltaCase {
    const char* name;
    const char* fromVersion;                                          // what the statement says the delta is made from
    void (*spoil)(const fs::path& delta, const fs::path& stateHome);  // stateHome: XDG_STATE_HOME
    bool deltaFetched;                                                // the delta is asked for
    bool usesDelta;                                                   // the whole installer is not
};

class DeltaEndToEndTest : public UpdaterEndToEndTest, public ::testing::WithParamInterface<DeltaCase> {
protected:
    static constexpr const char* kDeltaName = "E2E-1.0.0-2.0.0.delta";

    std::string ReportsDb() const { return (mDir.Path() / "reports.db").string(); }

    // Whether the report of the run that installed 2.0.0 says a delta rebuilt it, and the bytes it
    // downloaded, read from the server's store once the report is written there.
    std::optional<std::pair<bool, std::uint64_t>> StoredReport() const
    {
        sqlite3* db = nullptr;
        std::optional<std::pair<bool, std::uint64_t>> found;
        const auto limit = std::chrono::steady_clock::now() + kRunLimit;
        if (sqlite3_open_v2(ReportsDb().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 1000);
            sqlite3_stmt* query = nullptr;
            while (!found && std::chrono::steady_clock::now() < limit) {
                if (sqlite3_prepare_v2(db, "SELECT delta, bytes FROM reports WHERE to_version = '2.0.0'", -1, &query,
                                       nullptr) == SQLITE_OK &&
                    sqlite3_step(query) == SQLITE_ROW)
                    found = std::make_pair(sqlite3_column_int(query, 0) != 0,
                                           static_cast<std::uint64_t>(sqlite3_column_int64(query, 1)));
                sqlite3_finalize(query);
                if (!found)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        sqlite3_close(db);
        return found;
    }

    std::vector<std::string> Environment() const { return {"XDG_STATE_HOME=" + StateHome().string()}; }

    // Installs 1.0.0 with a first run, then publishes 2.0.0 with the delta (its statement lists it
    // made from `fromVersion`); returns the delta's path in the release folder.
    fs::path PublishDeltaAfterFirstInstall(const std::string& fromVersion)
    {
        const fs::path current = mDir.Path() / "releases/soft" / kSku / kVersion;
        const fs::path aside = mDir.Path() / "later";
        fs::rename(current, aside);
        const std::string previous = MakeZip(kPreviousRelease);
        const fs::path previousPath = mDir.WriteFile(ReleasePath("1.0.0"), previous);
        mMaker.Sign(previousPath.string());
        WriteStatement(mMaker, {}, "1.0.0", previous);
        StartServer({"--reports-db", ReportsDb()});
        EXPECT_EQ(RunUpdater(kSku, mServerUrl, Environment()), 0) << mUpdaterOutput;
        EXPECT_EQ(Product(), kPreviousRelease) << mUpdaterOutput;
        fs::remove(Record());

        fs::rename(aside, current);
        const fs::path delta = current / kDeltaName;
        std::string error;
        EXPECT_TRUE(Vandrel::Delta::MakeDelta(previousPath.string(), (current / kInstallerName).string(),
                                              delta.string(), {}, error))
            << error;
        const std::string bytes = ReadFile(delta.string());
        EXPECT_LT(bytes.size(), mZip.size() / 4);
        mDir.WriteFile(fs::relative(current / "release.json", mDir.Path()).string(),
                       R"({"installer": ")" + kInstallerName + R"("})");
        WriteStatement(mMaker, [&](Vandrel::Signing::ReleaseStatement& statement) {
            statement.mDeltas.push_back({fromVersion, Vandrel::Digests::Sha256Hex(previous), bytes.size(),
                                         Vandrel::Digests::Sha256Hex(bytes), kDeltaName});
        });
        return delta;
    }
};

}  // namespace

// Whatever happens to the delta, 2.0.0 ends installed exactly as a full download installs it; only a
// usable delta spares the download of the whole installer.
TEST_P(DeltaEndToEndTest, UpdateFromTheKeptInstallerUsesTheDeltaOrFallsBackToTheWholeInstaller)
{
    const DeltaCase& c = GetParam();
    const fs::path delta = PublishDeltaAfterFirstInstall(c.fromVersion);
    if (c.spoil != nullptr)
        c.spoil(delta, StateHome());
    const std::size_t firstRunLines = ServerLogLines();

    EXPECT_EQ(RunUpdater(kSku, mServerUrl, Environment()), 0) << mUpdaterOutput;
    ExpectInstalledAndRelaunched();
    EXPECT_EQ(Product(), kRelease) << mUpdaterOutput;
    EXPECT_EQ(InstallerRequests(firstRunLines).size(), c.usesDelta ? 0u : 1u) << mServer->Errors();
    EXPECT_EQ(RequestsFor(kDeltaName, firstRunLines).size(), c.deltaFetched ? 1u : 0u) << mServer->Errors();
    EXPECT_FALSE(fs::exists(Downloads() / (kInstallerName + ".delta")));
    // The run's report tells how the installer came and what the run downloaded for it.
    const std::uint64_t deltaBytes = c.deltaFetched ? fs::file_size(delta) : 0;
    EXPECT_EQ(StoredReport(), std::make_pair(c.usesDelta, deltaBytes + (c.usesDelta ? 0 : mZip.size())));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeltaEndToEndTest,
                         ::testing::Values(DeltaCase{"Delta", "1.0.0", nullptr, true, true},
                                           DeltaCase{
                                               "CorruptedDelta", "1.0.0",
                                               [](const fs::path& delta, const fs::path&) {
                                                   std::string bytes = ReadFile(delta.string());
                                                   bytes[bytes.size() / 2] ^= 0x40;
                                                   std::ofstream(delta.string(), std::ios::binary | std::ios::trunc)
                                                       << bytes;
                                               },
                                               true, false},
                                           DeltaCase{"NoKeptInstaller", "1.0.0",
                                                     [](const fs::path&, const fs::path& state) {
                                                         fs::remove_all(state / "vandrel/installers");
                                                     },
                                                     false, false},
                                           DeltaCase{"DeltaFromAnotherVersion", "0.9.0", nullptr, false, false}),
                         [](const ::testing::TestParamInfo<DeltaCase>& info) { return std::string(info.param.name); });

namespace {

// The nginx program, when installed.
std::optional<std::string> NginxProgram()
{
    for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
        if (::access(path, X_OK) == 0)
            return std::string(path);
    }
    return std::nullopt;
}

// A loopback port that nothing listens on right now.
unsigned short FreePort()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

// The updater against nginx serving a tree that `resource-server export` wrote, with the server block
// of tools/resource-server/nginx.conf (its port and root replaced) in a configuration of the test's
// own: pid, logs and temporary folders in the test's folder, one worker. As root, nginx's workers run
// as another user (nobody), so the tree must be readable by others, as export makes it.
class NginxEndToEndTest : public UpdaterEndToEndTest {
protected:
    void SetUp() override
    {
        if (!NginxProgram())
            GTEST_SKIP() << "nginx is not installed";
        UpdaterEndToEndTest::SetUp();
    }

    fs::path NginxFolder() const { return mDir.Path() / "nginx"; }

    // Runs a program of the build to its end; its status and what it printed.
    std::pair<int, std::string> RunTool(const std::vector<std::string>& argv)
    {
        ChildProcess process(argv, {}, mDir.Str(), "tool" + std::to_string(++mTools));
        const int status = process.Wait(std::chrono::seconds(120)).value_or(-1);
        return {status, process.Output() + process.Errors()};
    }

    // Exports `releases` and serves it with nginx on a free port; the server's address. `http` is added
    // to the http block (limit_rate, ...). A port taken between its choice and nginx's start is given
    // up for another.
    std::string ServeWithNginx(const fs::path& releases, const std::string& http = "")
    {
        const fs::path catalog = mDir.Path() / "site/catalog";
        fs::create_directories(catalog.parent_path());
        fs::create_directories(NginxFolder() / "temp");
        // The workers (another user, when the test runs as root) pass through the test's folders to the tree.
        for (const fs::path& folder : {mDir.Path(), catalog.parent_path()})
            fs::permissions(folder, fs::add_perms | fs::others_exe | fs::group_exe);
        for (int attempt = 0; attempt < 5; ++attempt) {
            const unsigned short port = FreePort();
            const std::string url = "http://127.0.0.1:" + std::to_string(port);
            const auto [status, output] = RunTool(
                {RESOURCE_SERVER, "export", "--root", releases.string(), "--out", catalog.string(), "--base-url", url});
            EXPECT_EQ(status, 0) << output;
            WriteNginxConfiguration(port, catalog, http);
            const std::string folder = NginxFolder().string();
            mNginx = std::make_unique<ChildProcess>(
                std::vector<std::string>{*NginxProgram(), "-p", folder + "/", "-e", folder + "/error.log", "-c",
                                         folder + "/nginx.conf"},
                std::vector<std::string>{}, folder, "nginx" + std::to_string(attempt));
            if (WaitUntilListening(port)) {
                mServerUrl = url;
                return url;
            }
            mNginx->Stop();
        }
        ADD_FAILURE() << "nginx did not start: " << ReadFile((NginxFolder() / "error.log").string());
        return "";
    }

    void WriteNginxConfiguration(unsigned short port, const fs::path& catalog, const std::string& http) const
    {
        std::string site = ReadFile(NGINX_SITE);
        const std::pair<std::string, std::string> replacements[] = {
            {"    listen 80;\n", "    listen 127.0.0.1:" + std::to_string(port) + ";\n"},
            {"    root /srv/vandrel/catalog;\n", "    root " + catalog.string() + ";\n"}};
        for (const auto& [from, to] : replacements) {
            const std::size_t at = site.find(from);
            ASSERT_NE(at, std::string::npos) << "the example nginx.conf has no line " << from;
            site.replace(at, from.size(), to);
        }
        const std::string folder = NginxFolder().string();
        std::ostringstream conf;
        conf << "daemon off;\nworker_processes 1;\npid " << folder << "/nginx.pid;\nerror_log " << folder
             << "/error.log info;\nevents { worker_connections 64; }\nhttp {\n"
             << "    log_format e2e '$request_method $uri $status $body_bytes_sent range=\"$http_range\" "
                "if_range=\"$http_if_range\" type=\"$sent_http_content_type\"';\n"
             << "    access_log " << folder << "/access.log e2e;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf << "    " << temp << "_temp_path " << folder << "/temp/" << temp << ";\n";
        conf << http << "\n" << site << "}\n";
        mDir.WriteFile("nginx/nginx.conf", conf.str());
    }

    // Whether nginx accepts connections on `port` before it ends (a port taken) or a minute passes.
    bool WaitUntilListening(unsigned short port)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit && !mNginx->Wait(std::chrono::seconds(0))) {
            try {
                Poco::Net::StreamSocket socket;
                socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
                return true;
            } catch (const Poco::Exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return false;
    }

    // nginx's access log lines for paths that end with `suffix`.
    std::vector<std::string> Requests(const std::string& suffix) const
    {
        std::vector<std::string> found;
        std::istringstream lines(ReadFile((NginxFolder() / "access.log").string()));
        for (std::string line; std::getline(lines, line);) {
            const std::size_t end = line.find(' ', line.find(' ') + 1);
            if (end != std::string::npos && end >= suffix.size() &&
                line.compare(end - suffix.size(), suffix.size(), suffix) == 0)
                found.push_back(line);
        }
        return found;
    }

    // A maker's key made with sign-release, which the updaters started afterwards trust: its file.
    std::string NewMakersKey()
    {
        const std::string keyFile = mDir.Str() + "/release.pem";
        const auto [made, publicKey] = RunTool({SIGN_RELEASE, "--new-key", keyFile});
        EXPECT_EQ(made, 0) << publicKey;
        mReleaseKey = publicKey.substr(0, 64);
        return keyFile;
    }

    std::unique_ptr<ChildProcess> mNginx;
    int mTools = 0;
};

}  // namespace

// The maker's steps of docs/maker.md: make a key, publish two releases with it, export, serve with
// nginx, and run the updater, which installs the newer release (its signed statement verified).
TEST_F(NginxEndToEndTest, PublishedExportedAndServedByNginxTheNewerReleaseIsInstalled)
{
    const std::string keyFile = NewMakersKey();
    const fs::path releases = mDir.Path() / "published";
    fs::create_directories(releases);
    const std::string older = mDir.WriteFile("build/E2E-1.0.0.zip", MakeZip({{"SampleHost/VERSION", "1.0.0"}}));
    const std::string newer = mDir.WriteFile("build/" + kInstallerName, mZip);
    const std::string notes = mDir.WriteFile("build/notes.html", "<p>Faster</p>");
    for (const auto& [version, file] : {std::pair<std::string, std::string>{"1.0.0", older}, {kVersion, newer}}) {
        const auto [status, output] =
            RunTool({RESOURCE_SERVER, "publish", "--root", releases.string(), "--sku", kSku, "--version", version,
                     "--name", "E2E Sample", "--notes", notes, "--key", keyFile, file});
        ASSERT_EQ(status, 0) << output;
    }
    const std::string server = ServeWithNginx(releases);
    ASSERT_FALSE(server.empty());

    EXPECT_EQ(RunUpdater(kSku, server), 0) << mUpdaterOutput;
    ExpectInstalledAndRelaunched();
    const auto answers = Requests("/latest");
    ASSERT_FALSE(answers.empty());
    EXPECT_NE(answers[0].find(" 200 "), std::string::npos) << answers[0];
    EXPECT_NE(answers[0].find("type=\"application/json\""), std::string::npos) << answers[0];
    const auto installers = Requests("/" + kInstallerName);
    ASSERT_EQ(installers.size(), 1u);
    EXPECT_NE(installers[0].find(" 200 " + std::to_string(mZip.size())), std::string::npos) << installers[0];
}

// The maker's path with a delta: 1.0.0 published, exported, served by nginx and installed (its installer
// kept); then 2.0.0 published, which makes the delta from 1.0.0, and exported again. The second run
// downloads the delta only, never the installer, and installs exactly what a full download installs.
TEST_F(NginxEndToEndTest, PublishedDeltaIsAllTheNextUpdateDownloads)
{
    const std::string keyFile = NewMakersKey();
    const fs::path releases = mDir.Path() / "published";
    fs::create_directories(releases);
    const auto publish = [&](const std::string& version, const std::string& file) {
        const auto [status, output] = RunTool({RESOURCE_SERVER, "publish", "--root", releases.string(), "--sku", kSku,
                                               "--version", version, "--name", "E2E Sample", "--key", keyFile, file});
        EXPECT_EQ(status, 0) << output;
        return output;
    };
    const std::vector<std::string> environment{"XDG_STATE_HOME=" + StateHome().string()};
    publish("1.0.0", mDir.WriteFile("build/E2E-1.0.0.zip", MakeZip(kPreviousRelease)));
    const std::string server = ServeWithNginx(releases);
    ASSERT_FALSE(server.empty());
    ASSERT_EQ(RunUpdater(kSku, server, environment), 0) << mUpdaterOutput;
    ASSERT_EQ(Product(), kPreviousRelease) << mUpdaterOutput;
    fs::remove(Record());

    const std::string output = publish(kVersion, mDir.WriteFile("build/" + kInstallerName, mZip));
    EXPECT_NE(output.find("made the delta " + kInstallerName + ".from-1.0.0.vdelta from 1.0.0"), std::string::npos)
        << output;
    const auto [exported, exportOutput] = RunTool({RESOURCE_SERVER, "export", "--root", releases.string(), "--out",
                                                   mDir.Str() + "/site/catalog", "--base-url", server});
    ASSERT_EQ(exported, 0) << exportOutput;

    EXPECT_EQ(RunUpdater(kSku, server, environment), 0) << mUpdaterOutput;
    ExpectInstalledAndRelaunched();
    EXPECT_EQ(Product(), kRelease) << mUpdaterOutput;
    const std::string log = ReadFile((NginxFolder() / "access.log").string());
    EXPECT_TRUE(Requests("/" + kInstallerName).empty()) << log;
    const auto deltas = Requests("/" + kInstallerName + ".from-1.0.0.vdelta");
    ASSERT_EQ(deltas.size(), 1u) << log;
    EXPECT_NE(deltas[0].find(" 200 "), std::string::npos) << deltas[0];
}

// A download ended half-way through nginx (throttled so that the first run is slow enough to end) is
// resumed by the next run with a Range request that names the file's ETag, answered by 206.
TEST_F(NginxEndToEndTest, DownloadEndedHalfWayIsResumedThroughNginx)
{
    ASSERT_FALSE(ServeWithNginx(mDir.Path() / "releases", "    limit_rate 50k;\n").empty());
    const std::uintmax_t kept = RunUpdaterUntilHalfDownloaded();
    ASSERT_GE(kept, mZip.size() / 2);
    ASSERT_LT(kept, mZip.size());
    ASSERT_TRUE(fs::exists(Downloads() / (kInstallerName + ".partial")));

    EXPECT_EQ(RunUpdater(kSku, mServerUrl), 0) << mUpdaterOutput;
    ExpectInstalledAndRelaunched();
    // The cut transfer (nginx logs it once it notices the client gone, so its line may come late) and
    // the rest, asked for with the validator of the file's version.
    const auto requests = Requests("/" + kInstallerName);
    const auto resumed = std::find_if(requests.begin(), requests.end(),
                                      [](const std::string& line) { return line.find(" 206 ") != std::string::npos; });
    ASSERT_EQ(requests.size(), 2u) << ReadFile((NginxFolder() / "access.log").string());
    ASSERT_NE(resumed, requests.end()) << ReadFile((NginxFolder() / "access.log").string());
    EXPECT_NE(resumed->find("range=\"bytes=" + std::to_string(kept - 32768) + "-\""), std::string::npos) << *resumed;
    EXPECT_EQ(resumed->find("if_range=\"-\""), std::string::npos) << *resumed;
    EXPECT_FALSE(fs::exists(Downloads() / (kInstallerName + ".partial")));
}

// A user who follows the beta channel asks nginx for the channel's answer (".../mac/beta"), which export
// wrote beside the stable one; the beta release is installed from it, and a stable user behind the same
// nginx gets the stable release.
TEST_F(NginxEndToEndTest, BetaUserBehindNginxInstallsTheChannelsRelease)
{
    const std::string keyFile = NewMakersKey();
    const fs::path releases = mDir.Path() / "published";
    fs::create_directories(releases);
    const std::map<std::string, std::string> stable{{"SampleHost/VERSION", "1.0.0"}};
    const std::vector<std::pair<std::string, std::vector<std::string>>> published{
        {"1.0.0", {mDir.WriteFile("build/E2E-1.0.0.zip", MakeZip(stable))}},
        {kVersion, {"--channel", "beta", mDir.WriteFile("build/" + kInstallerName, mZip)}}};
    for (const auto& [version, rest] : published) {
        std::vector<std::string> argv{RESOURCE_SERVER, "publish", "--root", releases.string(), "--sku", kSku,
                                      "--version",     version,   "--name", "E2E Sample",      "--key", keyFile};
        argv.insert(argv.end(), rest.begin(), rest.end());
        const auto [status, output] = RunTool(argv);
        ASSERT_EQ(status, 0) << output;
    }
    const std::string server = ServeWithNginx(releases);
    ASSERT_FALSE(server.empty());

    mDir.WriteFile("beta/config/vandrel/updater.conf", "channel=beta\n");
    EXPECT_EQ(RunUpdater(kSku, server, {"XDG_CONFIG_HOME=" + (mDir.Path() / "beta/config").string()}), 0)
        << mUpdaterOutput;
    ExpectInstalledAndRelaunched();
    EXPECT_EQ(Product(), kRelease) << mUpdaterOutput;
    const auto answers = Requests("/mac/beta");
    ASSERT_FALSE(answers.empty()) << ReadFile((NginxFolder() / "access.log").string());
    for (const std::string& answer : answers) {
        EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
        EXPECT_NE(answer.find("type=\"application/json\""), std::string::npos) << answer;
    }

    fs::remove_all(Downloads());
    fs::create_directories(Downloads());
    fs::remove(Record());
    EXPECT_EQ(RunUpdater(kSku, server, {"XDG_STATE_HOME=" + (mDir.Path() / "stable/state").string()}), 0)
        << mUpdaterOutput;
    EXPECT_EQ(Product(), stable) << mUpdaterOutput;
}

// Two installations with 1.0.0 installed and different rollout buckets ask one static catalog (the
// export of the release folder, served by a plain file server), whose 2.0.0 is under a rollout that
// has reached half of the installations: the low bucket takes 2.0.0, the high one stays on 1.0.0
// (the answer's release before) without a download. Once the maker completes the rollout and exports
// again, the high bucket takes 2.0.0 too.
TEST_F(UpdaterEndToEndTest, StagedRolloutFromAStaticCatalogReachesTheLowBucketAndEveryoneOnceCompleted)
{
    const std::string older = MakeZip({{"SampleHost/VERSION", "1.0.0"}});
    mMaker.Sign(mDir.WriteFile(ReleasePath("1.0.0"), older));
    WriteStatement(mMaker, {}, "1.0.0", older);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    WriteStatement(mMaker, [now](auto& statement) {
        statement.mCounter = 2;
        statement.mRolloutStart = now - 86400;
        statement.mRolloutSeconds = 2 * 86400;
    });

    TestHttpServer catalog;
    // Runs a command of resource-server on the release folder.
    const auto resourceServer = [this](const std::string& name, const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{RESOURCE_SERVER, arguments.front(), "--root",
                                      (mDir.Path() / "releases").string()};
        argv.insert(argv.end(), arguments.begin() + 1, arguments.end());
        ChildProcess run(argv, {}, mDir.Str(), name);
        ASSERT_EQ(run.Wait(std::chrono::seconds(60)), 0) << run.Output() << run.Errors();
    };
    // Exports the release folder and serves every file of the tree at its path.
    const auto exportCatalog = [&](const std::string& name) {
        resourceServer(name, {"export", "--out", mDir.Str() + "/catalog", "--base-url", catalog.Url("")});
        const fs::path tree = fs::canonical(mDir.Path() / "catalog");
        for (fs::recursive_directory_iterator it(tree), end; it != end; ++it) {
            if (fs::is_regular_file(it->symlink_status()))
                catalog.ServeFile("/" + fs::relative(it->path(), tree).string(), ReadFile(it->path().string()));
        }
    };
    exportCatalog("export1");

    // Each installation: its home, with its bucket and 1.0.0 recorded as installed in its state folder.
    const auto installation = [this](const std::string& name, int bucket) {
        const fs::path home = mDir.Path() / name;
        fs::create_directories(home / "Downloads");
        const std::string state = (home / "state/vandrel").string();
        mDir.WriteFile(name + "/state/vandrel/rollout-bucket", std::to_string(bucket) + "\n");
        Vandrel::UpdateManager::InstalledRelease installed;
        installed.mVersion = "1.0.0";
        mDir.WriteFile(fs::relative(Vandrel::UpdateManager::InstalledReleasePath(
                                        state, Vandrel::UpdateManager::ProductKey(kSku, "soft")),
                                    mDir.Path())
                           .string(),
                       Vandrel::UpdateManager::InstalledReleaseJson(installed));
        return home;
    };
    const fs::path low = installation("low", 100);
    const fs::path high = installation("high", 9900);
    // Runs the updater of `home` to its end: the files it fetched.
    const auto run = [&](const fs::path& home) {
        mHome = home;
        fs::remove(Record());
        const std::size_t before = catalog.Requests().size();
        EXPECT_EQ(RunUpdater(
                      kSku, catalog.Url(""),
                      {"XDG_STATE_HOME=" + (home / "state").string(), "XDG_CONFIG_HOME=" + (home / "config").string()}),
                  0)
            << mUpdaterOutput;
        EXPECT_EQ(ReadFile(Record()), kRecorded) << mUpdaterOutput;
        const auto requests = catalog.Requests();
        return static_cast<std::size_t>(
            std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                          [](const auto& request) { return request.path.rfind("/files/", 0) == 0; }));
    };

    EXPECT_GT(run(low), 0u);
    ExpectInstalledAndRelaunched();
    EXPECT_EQ(run(high), 0u);
    EXPECT_FALSE(fs::exists(high / "Downloads/SampleHost")) << mUpdaterOutput;

    resourceServer("rollout",
                   {"rollout", "--key", mMaker.privateKeyPath, "--product", kSku, "--version", kVersion, "--complete"});
    exportCatalog("export2");
    EXPECT_GT(run(high), 0u);
    ExpectInstalledAndRelaunched();
}

namespace {

// The S3 API server that the object-store tests upload to, installed by scripts/install-deps.
constexpr const char* kS3rverScript = "/opt/vandrel-test-npm/node_modules/s3rver/bin/s3rver.js";
constexpr const char* kBucket = "updates";

// GET of `url`: the status and the body (status 0 when nothing answered).
std::pair<int, std::string> HttpGet(const std::string& url)
{
    try {
        const Poco::URI uri(url);
        Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::string body;
        Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
        return {static_cast<int>(response.getStatus()), body};
    } catch (const Poco::Exception&) {
        return {0, ""};
    }
}

// The maker's tools against a real S3 API server (s3rver, on a free port, with one bucket, storing
// under the test's folder): the catalog exported into the bucket is what the updater reads, at the
// bucket's URL.
class StoreEndToEndTest : public UpdaterEndToEndTest {
protected:
    void SetUp() override
    {
        if (::access(kS3rverScript, R_OK) != 0)
            GTEST_SKIP() << "s3rver is not installed (scripts/install-deps installs it)";
        UpdaterEndToEndTest::SetUp();
        fs::create_directories(mDir.Path() / "store");
        mStore = std::make_unique<ChildProcess>(
            std::vector<std::string>{"node", kS3rverScript, "-d", (mDir.Path() / "store").string(), "-a", "127.0.0.1",
                                     "-p", "0", "--configure-bucket", kBucket},
            std::vector<std::string>{}, mDir.Str(), "s3rver");
        const std::regex listening("S3rver listening on 127\\.0\\.0\\.1:([0-9]+)");
        std::smatch match;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string output;
        while (std::chrono::steady_clock::now() < limit && !mStore->Wait(std::chrono::seconds(0))) {
            output = mStore->Output();
            if (std::regex_search(output, match, listening))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(match.empty()) << output << mStore->Errors();
        mEndpoint = "http://127.0.0.1:" + match[1].str();
        mCatalogUrl = mEndpoint + "/" + kBucket + "/catalog";
        mKeyFile = mDir.Str() + "/release.pem";
        const auto [made, publicKey] = RunTool({SIGN_RELEASE, "--new-key", mKeyFile});
        ASSERT_EQ(made, 0) << publicKey;
        mReleaseKey = publicKey.substr(0, 64);
        fs::create_directories(Published());
    }

    fs::path Published() const { return mDir.Path() / "published"; }

    std::pair<int, std::string> RunTool(const std::vector<std::string>& argv)
    {
        ChildProcess process(argv, StoreEnvironment(), mDir.Str(), "tool" + std::to_string(++mTools));
        const int status = process.Wait(std::chrono::seconds(120)).value_or(-1);
        return {status, process.Output() + process.Errors()};
    }

    // s3rver's own credentials, and a home folder without any.
    std::vector<std::string> StoreEnvironment() const
    {
        return {"AWS_ACCESS_KEY_ID=S3RVER", "AWS_SECRET_ACCESS_KEY=S3RVER", "HOME=" + mDir.Str() + "/maker",
                "TMPDIR=" + mDir.Str()};
    }

    std::string Publish(const std::string& version, const std::string& file, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> argv{RESOURCE_SERVER, "publish", "--root",    Published().string(),
                                      "--sku",         kSku,      "--version", version,
                                      "--key",         mKeyFile};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(file);
        const auto [status, output] = RunTool(argv);
        EXPECT_EQ(status, 0) << output;
        return output;
    }

    std::vector<std::string> ExportArguments() const
    {
        return {RESOURCE_SERVER,        "export",     "--root",  Published().string(), "--to",
                "s3://updates/catalog", "--endpoint", mEndpoint, "--base-url",         mCatalogUrl};
    }

    // The keys the export's output says it uploaded (below the prefix).
    static std::set<std::string> Uploaded(const std::string& output)
    {
        std::set<std::string> keys;
        const std::string start = std::string("upload s3://") + kBucket + "/catalog/";
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(start, 0) == 0)
                keys.insert(line.substr(start.size(), line.find(" (") - start.size()));
        }
        return keys;
    }

    // Every answer in the bucket, and for each the files its permalinks lead to (installer, signature,
    // statement and its signature), fetched as the updater fetches them: each must be there.
    void ExpectAnswersNameOnlyStoredFiles(const std::string& when)
    {
        const auto [listed, listing] = HttpGet(mEndpoint + "/" + kBucket + "/?list-type=2&prefix=catalog/api/");
        ASSERT_EQ(listed, 200) << listing;
        const std::regex keyPattern("<Key>([^<]+)</Key>");
        const std::regex linkPattern("\"permalink\":\"([^\"]+)\"");
        std::size_t answers = 0;
        for (std::sregex_iterator key(listing.begin(), listing.end(), keyPattern), end; key != end; ++key) {
            const auto [status, answer] = HttpGet(mEndpoint + "/" + kBucket + "/" + (*key)[1].str());
            ASSERT_EQ(status, 200) << when << ": " << (*key)[1];
            ++answers;
            for (std::sregex_iterator link(answer.begin(), answer.end(), linkPattern); link != end; ++link) {
                const std::string url = std::regex_replace((*link)[1].str(), std::regex("\\\\/"), "/");
                for (const char* suffix : {"", ".sig", ".statement", ".statement.sig"})
                    EXPECT_EQ(HttpGet(url + suffix).first, 200)
                        << when << ": " << (*key)[1] << " names " << url << suffix;
            }
        }
        EXPECT_GT(answers, 0u) << when << ": " << listing;
    }

    // s3rver's log lines from `from` on that name the file `name` (and not a file whose name it starts).
    std::size_t StoreRequestsFor(const std::string& name, std::size_t from) const
    {
        const std::string log = mStore->Output().substr(from);
        std::size_t count = 0;
        for (std::size_t at = log.find("/" + name + " "); at != std::string::npos;
             at = log.find("/" + name + " ", at + 1))
            ++count;
        return count;
    }

    std::unique_ptr<ChildProcess> mStore;
    std::string mEndpoint;
    std::string mCatalogUrl;
    std::string mKeyFile;
    int mTools = 0;
};

}  // namespace

// Published, exported to the bucket and installed from it; then one more release published and
// exported again: the second export sends that release's files and the answers only, and the
// updater, which kept the earlier installer, installs the new release from its delta.
TEST_F(StoreEndToEndTest, ExportedToABucketOnlyWhatChangedIsSentAndTheUpdaterUpdatesByDelta)
{
    const std::vector<std::string> environment{"XDG_STATE_HOME=" + StateHome().string()};
    Publish("1.0.0", mDir.WriteFile("build/E2E-1.0.0.zip", MakeZip(kPreviousRelease)));
    const auto [first, firstOutput] = RunTool(ExportArguments());
    ASSERT_EQ(first, 0) << firstOutput;
    EXPECT_EQ(Uploaded(firstOutput).count("files/soft/E2E/1.0.0/E2E-1.0.0.zip"), 1u) << firstOutput;
    ASSERT_EQ(RunUpdater(kSku, mCatalogUrl, environment), 0) << mUpdaterOutput;
    ASSERT_EQ(Product(), kPreviousRelease) << mUpdaterOutput;
    fs::remove(Record());

    Publish(kVersion, mDir.WriteFile("build/" + kInstallerName, mZip));
    const auto [second, secondOutput] = RunTool(ExportArguments());
    ASSERT_EQ(second, 0) << secondOutput;
    const std::set<std::string> sent = Uploaded(secondOutput);
    const std::string release = "files/soft/E2E/2.0.0/";
    for (const std::string& file : {kInstallerName, kInstallerName + ".sig", kInstallerName + ".statement",
                                    kInstallerName + ".statement.sig", kInstallerName + ".from-1.0.0.vdelta"})
        EXPECT_EQ(sent.count(release + file), 1u) << file << "\n" << secondOutput;
    for (const std::string& key : sent)
        EXPECT_TRUE(key.rfind(release, 0) == 0 || key.rfind("api/resources/soft/E2E/", 0) == 0) << key;
    EXPECT_NE(secondOutput.find(", 4 unchanged"), std::string::npos) << secondOutput;
    ExpectAnswersNameOnlyStoredFiles("after the second export");

    const std::size_t logBefore = mStore->Output().size();
    EXPECT_EQ(RunUpdater(kSku, mCatalogUrl, environment), 0) << mUpdaterOutput;
    ExpectInstalledAndRelaunched();
    EXPECT_EQ(Product(), kRelease) << mUpdaterOutput;
    EXPECT_EQ(StoreRequestsFor(kInstallerName, logBefore), 0u) << mStore->Output().substr(logBefore);
    EXPECT_EQ(StoreRequestsFor(kInstallerName + ".from-1.0.0.vdelta", logBefore), 1u)
        << mStore->Output().substr(logBefore);

    // Nothing changed: nothing is sent.
    const auto [third, thirdOutput] = RunTool(ExportArguments());
    ASSERT_EQ(third, 0) << thirdOutput;
    EXPECT_TRUE(Uploaded(thirdOutput).empty()) << thirdOutput;
}

// An export ended half way (in the middle of a large file sent in parts, or while the answers go up)
// leaves every answer in the bucket naming files that are there; the next export completes the catalog.
TEST_F(StoreEndToEndTest, ExportEndedHalfWayLeavesNoAnswerNamingAMissingFile)
{
    struct Row {
        const char* desc;
        bool storeLog;  // wait for the line in s3rver's log, else in the export's output
        const char* line;
    } rows[] = {{"during a multipart upload", true, "Stored part "},
                {"while the answers go up", false, "upload s3://updates/catalog/api/"}};
    Publish("1.0.0", mDir.WriteFile("build/E2E-1.0.0.zip", MakeZip(kPreviousRelease)));
    ASSERT_EQ(RunTool(ExportArguments()).first, 0);
    int version = 1;
    for (const Row& row : rows) {
        // A release whose installer is larger than one part.
        const std::string next = std::to_string(++version) + ".0.0";
        Publish(next, mDir.WriteFile("build/E2E-" + next + ".zip", TestContent(40u << 20, version)), {"--deltas", "0"});
        const std::size_t logBefore = mStore->Output().size();
        ChildProcess exporting(ExportArguments(), StoreEnvironment(), mDir.Str(), std::string("export-") + next);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < limit && !exporting.Wait(std::chrono::seconds(0)) &&
               (row.storeLog ? mStore->Output().substr(logBefore) : exporting.Output()).find(row.line) ==
                   std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        exporting.Stop();
        ExpectAnswersNameOnlyStoredFiles(std::string("ended ") + row.desc);

        const auto [status, output] = RunTool(ExportArguments());
        ASSERT_EQ(status, 0) << output;
        ExpectAnswersNameOnlyStoredFiles(std::string("completed after ") + row.desc);
        const auto [answered, answer] = HttpGet(mCatalogUrl + "/api/resources/soft/E2E/mac/latest");
        EXPECT_NE(answer.find("\"version\":\"" + next + "\""), std::string::npos) << row.desc << ": " << answer;
    }
}

// A release removed from the folder stays in the bucket until an export with --prune, which deletes its
// files once the answers no longer name them; --dry-run says what an export would do and does nothing.
TEST_F(StoreEndToEndTest, PruneDeletesWhatTheCatalogNoLongerHoldsAndDryRunChangesNothing)
{
    Publish("1.0.0", mDir.WriteFile("build/E2E-1.0.0.zip", MakeZip(kPreviousRelease)));
    Publish(kVersion, mDir.WriteFile("build/" + kInstallerName, mZip), {"--deltas", "0"});
    ASSERT_EQ(RunTool(ExportArguments()).first, 0);
    fs::remove_all(Published() / "soft" / kSku / "1.0.0");
    const std::string old = mCatalogUrl + "/files/soft/E2E/1.0.0/E2E-1.0.0.zip";
    const auto exportWith = [&](const std::vector<std::string>& options) {
        std::vector<std::string> argv = ExportArguments();
        argv.insert(argv.end(), options.begin(), options.end());
        const auto run = RunTool(argv);
        EXPECT_EQ(run.first, 0) << run.second;
        return run.second;
    };

    const std::string dryRun = exportWith({"--dry-run", "--prune"});
    EXPECT_NE(dryRun.find("would delete s3://updates/catalog/files/soft/E2E/1.0.0/E2E-1.0.0.zip\n"), std::string::npos)
        << dryRun;
    EXPECT_EQ(HttpGet(old).first, 200);

    exportWith({});
    EXPECT_EQ(HttpGet(old).first, 200);
    ExpectAnswersNameOnlyStoredFiles("without --prune");

    const std::string pruned = exportWith({"--prune"});
    EXPECT_NE(pruned.find("uploaded 0 object(s) (0 bytes)"), std::string::npos) << pruned;
    EXPECT_NE(pruned.find(", 4 deleted"), std::string::npos) << pruned;
    EXPECT_EQ(HttpGet(old).first, 404);
    EXPECT_EQ(HttpGet(mCatalogUrl + "/files/soft/E2E/2.0.0/" + kInstallerName).first, 200);
    ExpectAnswersNameOnlyStoredFiles("after --prune");
}

namespace {

class ReportedRunTest;
// How a run that a report counts is set up, and what the summary must count it under.
struct CountedRun {
    const char* name;
    void (ReportedRunTest::*arrange)();  // null: the release as published
    int status;
    const char* outcome;
    const char* reason;  // "" for a success, which names no reason
};

class ReportedRunTest : public UpdaterEndToEndTest, public ::testing::WithParamInterface<CountedRun> {
public:
    // The maker's statement has expired: the release is refused before any download.
    void Expired()
    {
        WriteStatement(mMaker, [](auto& statement) { statement.mExpires = statement.mPublished + 86400; });
    }

    // The statement describes other bytes: the downloaded installer fails its verification.
    void AnotherFile()
    {
        WriteStatement(mMaker, {}, kVersion,
                       MakeZip({{"SampleHost/VERSION", kVersion}, {"SampleHost/payload.bin", TestContent(300000, 9)}}));
    }

protected:
    // The summary of the product's reports once `pattern` matches it (the store writes reports in
    // batches); what it was at the bound otherwise.
    std::string SummaryMatching(const std::regex& pattern) const
    {
        std::string summary;
        const auto limit = std::chrono::steady_clock::now() + kRunLimit;
        do {
            summary = HttpGet(mServerUrl + "/api/reports/summary?type=soft&sku=" + kSku).second;
            if (std::regex_search(summary, pattern))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < limit);
        return summary;
    }

    // The reports the server was sent (it logs each before it answers).
    std::size_t ReportsPosted() const
    {
        const std::string log = mServer->Errors();
        std::size_t count = 0;
        for (std::size_t at = log.find("POST /api/reports "); at != std::string::npos;
             at = log.find("POST /api/reports ", at + 1))
            ++count;
        return count;
    }
};

}  // namespace

// The built updater's run is counted under the release it was offered, with its outcome and reason,
// by a live server that takes reports; the run reports once, and with reports=off not at all.
TEST_P(ReportedRunTest, TheRunIsCountedUnderItsReleaseWithItsOutcome)
{
    const CountedRun& run = GetParam();
    if (run.arrange)
        (this->*run.arrange)();
    StartServer({"--reports-db", (mDir.Path() / "reports.db").string()});
    const std::vector<std::string> environment{"XDG_CONFIG_HOME=" + (mDir.Path() / "config").string()};
    EXPECT_EQ(RunUpdater(kSku, mServerUrl, environment), run.status) << mUpdaterOutput;

    const std::string release =
        R"(\{"version":"2\.0\.0","channel":"stable","outcomes":\{[^}]*")" + std::string(run.outcome) + R"(":1[,}])";
    const std::string reasons = *run.reason ? R"(\{"reason":")" + std::string(run.reason) + R"(","count":1\})" : "";
    const std::regex counted(release + R"([^\]]*"top_reasons":\[)" + reasons + R"(\])");
    const std::string summary = SummaryMatching(counted);
    EXPECT_TRUE(std::regex_search(summary, counted)) << summary << "\n" << mUpdaterOutput << mServer->Errors();
    EXPECT_EQ(ReportsPosted(), 1u) << mServer->Errors();

    fs::create_directories(mDir.Path() / "config/vandrel");
    std::ofstream(mDir.Path() / "config/vandrel/updater.conf") << "reports=off\n";
    RunUpdater(kSku, mServerUrl, environment);
    EXPECT_EQ(ReportsPosted(), 1u) << mServer->Errors();
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ReportedRunTest,
                         ::testing::Values(CountedRun{"Installed", nullptr, 0, "installed", ""},
                                           CountedRun{"Refused", &ReportedRunTest::Expired, 1, "refused",
                                                      "statement_refused"},
                                           CountedRun{"DownloadFailed", &ReportedRunTest::AnotherFile, 0,
                                                      "download_failed", "download_error"}),
                         [](const ::testing::TestParamInfo<CountedRun>& info) { return std::string(info.param.name); });
