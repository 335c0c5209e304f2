/*
 * Tests the TLS setup: that SSLContextInitializer configures the process-wide client context once,
 * that CreateClientContextFromCandidates tries its candidate folders in order to write the
 * certificate file and removes it afterwards, and that the embedded certificate bundle and
 * Certificates::SplitPemBundle keep exactly the whole PEM blocks. TMPDIR and HOME are changed per
 * row with ScopedEnv, and the outcome of each attempt is checked through the lines captured by
 * LogCapture.
 */
#include "Certificates.h"
#include "SSLContextInitializer.h"

#include "LogCapture.h"
#include "LogThreshold.h"
#include "ScopedEnv.h"
#include "TempDir.h"

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Net/SSLManager.h>

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

using namespace Vandrel;
using Poco::Vandrel::SSLContextInitializer;
using TestSupport::ScopedEnv;

TEST(SSLContextInitializerTest, SetsUpTheProcessContextOnce)
{
    TestSupport::ScopedLogThreshold verbose("init", debug);
    TestSupport::LogCapture log;
    Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();

    SSLContextInitializer first;
    const Poco::Net::Context::Ptr context = manager.defaultClientContext();
    ASSERT_FALSE(context.isNull());
    EXPECT_TRUE(manager.privateKeyFactoryMgr().hasFactory("MyEmptyPassphraseHandler"));
    EXPECT_EQ(context->verificationMode(), Poco::Net::Context::VERIFY_RELAXED);
    // At most one setup is logged, since an initializer made earlier in the process may already
    // have done it; the second initializer below must log none.
    const std::size_t setups = log.Count(Poco::Vandrel::kTlsSetupStarted);
    EXPECT_LE(setups, 1u);

    SSLContextInitializer second;
    // The same context object, not a new one built by the second initializer.
    EXPECT_EQ(manager.defaultClientContext().get(), context.get());
    EXPECT_EQ(log.Count(Poco::Vandrel::kTlsSetupStarted), setups);
}

TEST(SSLContextInitializerTest, CertificateFileFallsBackThroughTheCandidateFolders)
{
    TestSupport::TempDir folder;
    const std::string home = folder.Str() + "/home";
    boost::filesystem::create_directory(home);
    const std::string missing = folder.Str() + "/missing";
    // tmpdir and home set the environment for one row, nullopt unsetting the variable; failures is
    // the number of failed attempts logged and usedFolder the folder named in the ready line.
    struct Row {
        const char* desc;
        std::optional<std::string> tmpdir;
        std::optional<std::string> home;
        bool built;
        std::size_t failures;
        std::string usedFolder;
    } rows[] = {
        {"system temporary folder first", folder.Str(), home, true, 0, folder.Str() + "/"},
        {"temporary folder unwritable: home folder", missing, home, true, 2, home + "/"},
        {"nothing writable: no context", missing, missing, false, 3, ""},
        {"HOME unset: the literal ~/ is tried last", missing, std::nullopt, false, 3, ""},
    };
    for (const Row& row : rows) {
        ScopedEnv tmpdir("TMPDIR", row.tmpdir);
        ScopedEnv homeVariable("HOME", row.home);
        TestSupport::ScopedLogThreshold verbose("init", info);
        TestSupport::LogCapture log;

        const Poco::Net::Context::Ptr context = SSLContextInitializer::CreateClientContextFromCandidates();
        EXPECT_EQ(!context.isNull(), row.built) << row.desc;
        EXPECT_EQ(log.Count(Poco::Vandrel::kTlsAttemptFailed), row.failures) << row.desc;
        EXPECT_TRUE(log.Contains("Resources Folder not yet defined")) << row.desc;
        // usedFolder is checked only when a context was built, because the failing rows log no
        // ready line.
        if (row.built) {
            EXPECT_TRUE(log.Contains(Poco::Vandrel::kTlsContextReady + row.usedFolder)) << row.desc;
        }
        // The second row writes the certificate file into home, so an empty home shows the file is
        // deleted once the context is made.
        EXPECT_TRUE(boost::filesystem::is_empty(home)) << row.desc << ": the certificate file is removed";
    }
    {
        ScopedEnv homeVariable("HOME", std::nullopt);
        // With HOME unset the last candidate is the literal "~/", not an expanded folder.
        EXPECT_EQ(SSLContextInitializer::CandidateFolders().back(), "~/");
    }
}

TEST(CertificatesTest, EmbeddedBundleHoldsEveryCertificateOfTheRepositoryFile)
{
    const std::string bundle = TestSupport::ReadFile(TRUSTED_PEM_FILE);
    std::size_t blocks = 0;
    // Searching on from at + 1 counts each BEGIN marker once, so blocks is the number of
    // certificates in the repository file.
    for (std::size_t at = bundle.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = bundle.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++blocks;

    const std::vector<std::string> certificates = Certificates::AuthoritiesSetting().Default();
    ASSERT_GT(blocks, 0u);
    // One default entry per block, so no certificate of the file is left out of the embedded list.
    EXPECT_EQ(certificates.size(), blocks);
    for (const std::string& text : certificates) {
        std::istringstream in(text);
        // Each entry must parse as an X.509 certificate; its first 80 characters name it on
        // failure.
        EXPECT_NO_THROW(Poco::Crypto::X509Certificate{in}) << text.substr(0, 80);
    }
}

TEST(CertificatesTest, SplitPemBundleKeepsOnlyWholeBlocks)
{
    const std::string a = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
    const std::string b = "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----";
    struct Row {
        const char* desc;
        std::string bundle;
        std::vector<std::string> expected;
    } rows[] = {
        {"comments between blocks are dropped", "# first\n" + a + "\n\n# second\n" + b + "\n", {a + "\n", b + "\n"}},
        {"a missing final line feed is added", a, {a + "\n"}},
        {"an unterminated block is ignored", a + "\n-----BEGIN CERTIFICATE-----\nCCCC\n", {a + "\n"}},
        {"no block", "# nothing here\n", {}},
    };
    // Each block keeps its BEGIN and END lines and ends in one line feed; text outside blocks and
    // a block without an END line give nothing.
    for (const Row& row : rows)
        EXPECT_EQ(Certificates::SplitPemBundle(row.bundle), row.expected) << row.desc;
}
