// The maker's tools package as a user gets it: unpacked with dpkg-deb into a temporary folder, its
// programs run from there, away from the build tree.
#include "ChildProcess.h"
#include "Process.h"
#include "ReleaseSignature.h"
#include "TempDir.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using Vandrel::Platform::ProcessOptions;
using Vandrel::Platform::RunProcess;
using Vandrel::TestSupport::ChildProcess;
using Vandrel::TestSupport::TempDir;
namespace fs = boost::filesystem;

namespace {

// Standard output and error of a tool the test calls; "" with a failure when it does not end with 0.
std::string RunTool(const std::vector<std::string>& argv)
{
    ProcessOptions options;
    options.captureOutput = true;
    const auto result = RunProcess(argv, options);
    EXPECT_TRUE(result.started && result.exitStatus == 0) << argv[0] << ": " << result.error << result.output;
    return result.output;
}

// The one package that the MakerToolsPackage fixture built, unpacked once for all tests.
class MakerToolsPackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const auto& entry : fs::directory_iterator(PACKAGE_DIR)) {
            if (entry.path().extension() == ".deb")
                sPackage = entry.path().string();
        }
        ASSERT_FALSE(sPackage.empty()) << "no package in " << PACKAGE_DIR;
        sUnpacked = std::make_unique<TempDir>();
        RunTool({"dpkg-deb", "-x", sPackage, sUnpacked->Str()});
    }
    static void TearDownTestSuite() { sUnpacked.reset(); }

    static std::string Installed(const std::string& path) { return sUnpacked->Str() + "/" + path; }

    static std::string sPackage;
    static std::unique_ptr<TempDir> sUnpacked;
};

std::string MakerToolsPackageTest::sPackage;
std::unique_ptr<TempDir> MakerToolsPackageTest::sUnpacked;

}  // namespace

// The files land in the usual places, the shared libraries the programs need are declared, and the
// programs carry no search path into the build tree: they resolve every library from the system.
TEST_F(MakerToolsPackageTest, HoldsTheToolsAndDeclaresWhatTheyNeed)
{
    for (const char* file :
         {"usr/bin/resource-server", "usr/bin/sign-release", "usr/share/vandrel/nginx.conf",
          "usr/share/doc/vandrel-maker-tools/copyright", "usr/share/doc/vandrel-maker-tools/README.Debian"})
        EXPECT_TRUE(fs::is_regular_file(Installed(file))) << file;
    EXPECT_FALSE(fs::exists(Installed("usr/libexec"))) << "the tests' stand-ins are not part of the package";

    EXPECT_EQ(RunTool({"dpkg-deb", "-f", sPackage, "Package"}), "vandrel-maker-tools\n");
    const std::string depends = RunTool({"dpkg-deb", "-f", sPackage, "Depends"});
    for (const char* library : {"libpoconet", "libpocofoundation", "libssl", "libboost-filesystem", "libstdc++"})
        EXPECT_NE(depends.find(library), std::string::npos) << library << " missing from: " << depends;

    for (const char* program : {"usr/bin/resource-server", "usr/bin/sign-release"}) {
        const std::string dynamic = RunTool({"readelf", "-d", Installed(program)});
        EXPECT_EQ(dynamic.find("RPATH"), std::string::npos) << program << "\n" << dynamic;
        EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos) << program << "\n" << dynamic;
        const std::string libraries = RunTool({"ldd", Installed(program)});
        EXPECT_EQ(libraries.find("not found"), std::string::npos) << program << "\n" << libraries;
        EXPECT_EQ(libraries.find(BUILD_DIR), std::string::npos) << program << "\n" << libraries;
    }
}

// The packaged sign-release explains itself, makes a key pair and signs a file whose signature
// verifies with the public key it printed.
TEST_F(MakerToolsPackageTest, SignReleaseHelpAndASignatureThatVerifies)
{
    const std::string help = RunTool({Installed("usr/bin/sign-release"), "--help"});
    for (const char* section : {"NAME\n", "SYNOPSIS\n", "DESCRIPTION\n", "OPTIONS\n", "EXIT STATUS\n", "EXAMPLES\n"})
        EXPECT_NE(help.find(section), std::string::npos) << section;

    TempDir work;
    const std::string key = work.Str() + "/release.pem";
    const std::string publicHex = RunTool({Installed("usr/bin/sign-release"), "--new-key", key});
    const std::string installer = work.WriteFile("App-1.0.zip", "installer bytes");
    RunTool({Installed("usr/bin/sign-release"), key, installer});

    Vandrel::Signing::PublicKey publicKey{};
    std::string error;
    ASSERT_TRUE(Vandrel::Signing::ParsePublicKey(publicHex.substr(0, 64), publicKey, error)) << publicHex;
    EXPECT_TRUE(Vandrel::Signing::VerifyDetachedSignature({publicKey}, installer, installer + ".sig", error)) << error;
    work.WriteFile("App-1.0.zip", "other bytes");
    EXPECT_FALSE(Vandrel::Signing::VerifyDetachedSignature({publicKey}, installer, installer + ".sig", error));
}

// The packaged resource server answers the updater's question from a release folder.
TEST_F(MakerToolsPackageTest, ResourceServerAnswers)
{
    EXPECT_NE(RunTool({Installed("usr/bin/resource-server"), "--help"}).find("--root FOLDER"), std::string::npos);

    TempDir work;
    work.WriteFile("root/soft/APP/1.0/App-1.0.zip", "old");
    work.WriteFile("root/soft/APP/2.0/App-2.0.zip", "new");
    ChildProcess server({Installed("usr/bin/resource-server"), "--root", work.Str() + "/root", "--port", "0"}, {},
                        work.Str(), "server");
    const auto port = server.FirstLine(std::chrono::seconds(60));
    ASSERT_TRUE(port) << server.Errors();

    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<unsigned short>(std::stoi(*port)));
    Poco::Net::HTTPRequest request("GET", "/api/resources/soft/APP/mac/latest", Poco::Net::HTTPRequest::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::string body;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
    EXPECT_EQ(response.getStatus(), 200);
    EXPECT_NE(body.find(R"("2.0")"), std::string::npos) << body;
    EXPECT_NE(body.find("App-2.0.zip"), std::string::npos) << body;
    EXPECT_EQ(server.Stop(), 0);
}
