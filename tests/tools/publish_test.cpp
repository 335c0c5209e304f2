// resource-server publish and export, run as a maker runs them: what lands in the release folder and
// the exported tree, what is refused, and what an interrupted publish leaves.
#include "Publish.h"
#include "ChildProcess.h"
#include "Delta.h"
#include "Digests.h"
#include "Export.h"
#include "KeysDocument.h"
#include "Md5.h"
#include "ReleaseFolder.h"
#include "ReleaseStatement.h"
#include "TempDir.h"
#include "TestContent.h"
#include "TestSigningKey.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <map>

using namespace Vandrel::ResourceServer;
using Vandrel::TestSupport::ChildProcess;
using Vandrel::TestSupport::Md5;
using Vandrel::TestSupport::ReadFile;
using Vandrel::TestSupport::TempDir;
using Vandrel::TestSupport::TestContent;
using Vandrel::TestSupport::TestSigningKey;
namespace fs = boost::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string output;
    std::string errors;
};

// Every file below `folder` (relative path -> content), links and folders left out.
std::map<std::string, std::string> Files(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        if (fs::is_regular_file(it->symlink_status()))
            files[fs::relative(it->path(), folder).string()] = ReadFile(it->path().string());
    }
    return files;
}

// A release folder with the product APP published at 1.0 (no key), and installers to publish.
class PublishTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(Root());
        mDir.WriteFile("in/App-1.0.zip", "one");
        mDir.WriteFile("in/App-2.0.zip", TestContent(50000, 2));
        mDir.WriteFile("in/notes.html", "<p>Faster</p>");
        ASSERT_EQ(RunPublish({"--sku", "APP", "--version", "1.0", In("App-1.0.zip")}).status, 0);
    }

    fs::path Root() const { return mDir.Path() / "releases"; }
    std::string In(const std::string& name) const { return (mDir.Path() / "in" / name).string(); }

    Outcome Resource(const std::string& command, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment = {})
    {
        std::vector<std::string> argv{RESOURCE_SERVER, command, "--root", Root().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ChildProcess process(argv, environment, mDir.Str(), command + std::to_string(++mRuns));
        Outcome run;
        run.status = process.Wait(std::chrono::seconds(60)).value_or(-1);
        run.output = process.Output();
        run.errors = process.Errors();
        return run;
    }
    Outcome RunPublish(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {})
    {
        return Resource("publish", arguments, environment);
    }

    std::optional<Release> Latest(const std::string& platform = "mac") const
    {
        return ReleaseFolder(Root()).FindLatest("soft", "APP", platform);
    }

    // The entries of the product folder whose names start with ".".
    std::vector<std::string> Leftovers() const
    {
        std::vector<std::string> names;
        for (fs::directory_iterator it(Root() / "soft/APP"), end; it != end; ++it) {
            if (it->path().filename().string()[0] == '.')
                names.push_back(it->path().filename().string());
        }
        return names;
    }

    TempDir mDir;
    int mRuns = 0;
};

}  // namespace

// A first release with its product metadata, then a signed one: the release folder holds what the
// server needs, the statement verifies with the maker's key and describes the copied installer.
TEST_F(PublishTest, PublishWritesTheReleaseItsMetadataAndItsSignedStatement)
{
    const TestSigningKey maker(mDir.Str(), "maker");
    const Outcome run =
        RunPublish({"--sku", "APP", "--version", "2.0", "--notes", In("notes.html"), "--platform", "mac", "--min-os",
                    "12.0", "--key", maker.privateKeyPath, "--expires", "30", In("App-2.0.zip")});
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_NE(run.output.find("published soft/APP 2.0: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("MD5 " + Md5(TestContent(50000, 2))), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("signed App-2.0.zip"), std::string::npos) << run.output;

    const auto latest = Latest();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->version, "2.0");
    EXPECT_EQ(latest->installerName, "App-2.0.zip");
    EXPECT_EQ(latest->releaseNotesHtml, "<p>Faster</p>");
    EXPECT_EQ(latest->platformMinVersion, "12.0");
    EXPECT_EQ(latest->platform, "mac");
    EXPECT_EQ(Latest("win")->version, "1.0");  // 2.0 is for mac only
    const std::string installer = latest->installer.string();
    EXPECT_EQ(ReadFile(installer), TestContent(50000, 2));

    Vandrel::Signing::ReleaseStatement statement;
    std::string error;
    ASSERT_TRUE(Vandrel::Signing::VerifyReleaseStatement({maker.publicKey}, ReadFile(installer + ".statement"),
                                                         ReadFile(installer + ".statement.sig"), statement, error))
        << error;
    EXPECT_EQ(statement.mProductSku, "APP");
    EXPECT_EQ(statement.mVersion, "2.0");
    EXPECT_EQ(statement.mPlatform, "mac");
    EXPECT_EQ(statement.mInstaller, "App-2.0.zip");
    EXPECT_EQ(statement.mMd5, Md5(TestContent(50000, 2)));
    ASSERT_TRUE(statement.mExpires);
    EXPECT_EQ(*statement.mExpires - statement.mPublished, 30 * 86400);
    EXPECT_TRUE(Vandrel::Signing::VerifyDetachedSignature({maker.publicKey}, installer, installer + ".sig", error))
        << error;
    // A web server's workers run as another user: everything published is readable by all.
    for (const auto& [name, content] : Files(Root()))
        EXPECT_EQ(fs::status(Root() / name).permissions() & 0644, 0644) << name;
    EXPECT_TRUE(Leftovers().empty());

    // A product's first release with a name and id writes product.json; the statement names the id.
    const Outcome other = RunPublish({"--sku", "NEW", "--name", "New Thing", "--product-id", "77", "--version", "0.1",
                                      "--key", maker.privateKeyPath, In("App-1.0.zip")});
    ASSERT_EQ(other.status, 0) << other.errors;
    const auto found = ReleaseFolder(Root()).FindLatest("soft", "77", "mac");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "New Thing");
    const std::string path = found->installer.string();
    ASSERT_TRUE(Vandrel::Signing::VerifyReleaseStatement({maker.publicKey}, ReadFile(path + ".statement"),
                                                         ReadFile(path + ".statement.sig"), statement, error))
        << error;
    EXPECT_EQ(statement.mProductId, "77");
}

// Each refusal has its own status and message and leaves the release folder exactly as it was.
TEST_F(PublishTest, RefusalsLeaveTheReleaseFolderUnchanged)
{
    mDir.WriteFile("in/App.sig", "x");
    mDir.WriteFile("in/App.vdelta", "x");
    mDir.WriteFile("in/not-a-key.pem", "x");
    fs::create_directories(mDir.Path() / "in/folder.zip");
    mDir.WriteFile("outside/keep.txt", "keep");
    fs::create_symlink(mDir.Path() / "outside", Root() / "linked");
    const std::string zip = In("App-2.0.zip");
    // The folder's keys document lists another key than the one given to publish.
    const TestSigningKey unlisted(mDir.Str(), "unlisted");
    const TestSigningKey listed(mDir.Str(), "listed");
    Vandrel::Signing::KeysDocument keys;
    keys.mVersion = 1;
    keys.mExpires = 4102444800;  // 2100
    keys.mKeys.push_back({listed.publicKey, 4102444800});
    std::string keysText;
    std::string keysError;
    ASSERT_TRUE(Vandrel::Signing::FormatKeysDocument(keys, keysText, keysError)) << keysError;
    mDir.WriteFile("releases/keys.txt", keysText);
    struct Row {
        const char* desc;
        std::vector<std::string> arguments;
        int status;
        std::string error;
    } rows[] = {
        {"the same version", {"--sku", "APP", "--version", "1.0", zip}, 6, "is published already; --replace"},
        {"the same version spelt otherwise", {"--sku", "APP", "--version", "1.0.0", zip}, 6, "already, as 1.0"},
        {"an older version", {"--sku", "APP", "--version", "0.9", zip}, 7, "not newer than the latest, 1.0"},
        {"replacing an old version", {"--sku", "APP", "--version", "0.9", "--replace", zip}, 7, "not newer"},
        {"a SKU with a slash", {"--sku", "../x", "--version", "2.0", zip}, 2, "the SKU \"../x\" is not a plain name"},
        {"a hidden SKU", {"--sku", ".APP", "--version", "2.0", zip}, 2, "not a plain name"},
        {"two ids in a SKU", {"--sku", "A;B", "--version", "2.0", zip}, 2, "not a plain name"},
        {"a type of ..", {"--sku", "APP", "--type", "..", "--version", "2.0", zip}, 2, "the type \"..\""},
        {"a type that is a link", {"--sku", "APP", "--type", "linked", "--version", "2.0", zip}, 8, "is not a folder"},
        {"a version that is none", {"--sku", "APP", "--version", "2.0-beta", zip}, 2, "is not a version"},
        {"a fifth number", {"--sku", "APP", "--version", "1.2.3.4.5", zip}, 2, "is not a version (one to four"},
        {"a number past 65535", {"--sku", "APP", "--version", "2.65536", zip}, 2, "of at most 65535"},
        {"a signed number", {"--sku", "APP", "--version", "2.-1", zip}, 2, "is not a version"},
        {"a single number", {"--sku", "APP", "--version", "3", zip}, 2, "is not a version above 0.0"},
        {"a version with a slash", {"--sku", "APP", "--version", "2/0", zip}, 2, "not a plain name"},
        {"a signature as installer", {"--sku", "APP", "--version", "2.0", In("App.sig")}, 2, "uses for itself"},
        {"a delta as installer", {"--sku", "APP", "--version", "2.0", In("App.vdelta")}, 2, "uses for itself"},
        {"a web page as installer",
         {"--sku", "APP", "--version", "2.0", In("notes.html")},
         2,
         "\"notes.html\" is not a zip archive, disk image or package"},
        {"a key the keys document does not list",
         {"--sku", "APP", "--version", "2.0", "--key", unlisted.privateKeyPath, zip},
         5,
         "is not listed as valid in " + Root().string() + "/keys.txt (version 1)"},
        {"deltas without key", {"--sku", "APP", "--version", "2.0", "--deltas", "2", zip}, 2, "--deltas needs --key"},
        {"too many deltas",
         {"--sku", "APP", "--version", "2.0", "--deltas", "11", zip},
         2,
         "--deltas must be a number from 0 to 10"},
        {"a missing installer", {"--sku", "APP", "--version", "2.0", In("none.zip")}, 8, "cannot read the installer"},
        {"a folder as installer", {"--sku", "APP", "--version", "2.0", In("folder.zip")}, 8, "cannot read"},
        {"missing notes", {"--sku", "APP", "--version", "2.0", "--notes", In("none.html"), zip}, 8, "cannot read"},
        {"a key that is none",
         {"--sku", "APP", "--version", "2.0", "--key", In("not-a-key.pem"), zip},
         5,
         "cannot publish"},
        {"an expiry without key",
         {"--sku", "APP", "--version", "2.0", "--expires", "3", zip},
         2,
         "--expires and --no-expiry need"},
        {"two installers", {"--sku", "APP", "--version", "2.0", zip, zip}, 2, "one installer file"},
        {"no version", {"--sku", "APP", zip}, 2, "publish needs --sku and --version"},
    };
    const auto before = Files(Root());
    for (const Row& row : rows) {
        const Outcome run = RunPublish(row.arguments);
        EXPECT_EQ(run.status, row.status) << row.desc << ": " << run.errors;
        EXPECT_NE(run.errors.find(row.error), std::string::npos) << row.desc << ": " << run.errors;
        EXPECT_EQ(Files(Root()), before) << row.desc;
        EXPECT_TRUE(Leftovers().empty()) << row.desc;
    }
    // The product had no product.json: an id is written with its first release only, so a later one
    // naming an id is refused once product.json exists.
    ASSERT_EQ(RunPublish({"--sku", "IDS", "--product-id", "5", "--version", "1.0", zip}).status, 0);
    // A maker who means to sign with a key that is not listed yet says so.
    EXPECT_EQ(RunPublish({"--sku", "APP", "--version", "2.0", "--key", unlisted.privateKeyPath, "--force", zip}).status,
              0);
    const Outcome renamed = RunPublish({"--sku", "IDS", "--product-id", "6", "--version", "2.0", zip});
    EXPECT_EQ(renamed.status, 2);
    EXPECT_NE(renamed.errors.find("names the product_id \"5\" already, not \"6\""), std::string::npos)
        << renamed.errors;
    EXPECT_EQ(RunPublish({"--sku", "IDS", "--product-id", "5", "--version", "2.0", zip}).status, 0);
    EXPECT_EQ(ReadFile((mDir.Path() / "outside/keep.txt").string()), "keep");
    EXPECT_EQ(fs::directory_iterator(mDir.Path() / "outside")->path().filename(), "keep.txt");
}

// Signed statements expire 30 days after signing unless the maker names another number of days or asks
// for no expiry, whether publish or sign writes them.
TEST_F(PublishTest, SignedStatementsExpireInThirtyDaysUnlessTheMakerAsksForNone)
{
    const TestSigningKey maker(mDir.Str(), "maker");
    struct Row {
        const char* desc;
        std::string command;
        std::vector<std::string> arguments;
        std::optional<std::int64_t> days;
    };
    const Row rows[] = {
        {"publish", "publish", {"--version", "2.0"}, 30},
        {"publish --expires", "publish", {"--version", "3.0", "--expires", "3"}, 3},
        {"publish --no-expiry", "publish", {"--version", "4.0", "--no-expiry"}, std::nullopt},
        {"sign", "sign", {}, 30},
        {"sign --no-expiry", "sign", {"--no-expiry"}, std::nullopt},
        {"sign --expiry-days", "sign", {"--expiry-days", "5"}, 5},
    };
    for (const Row& row : rows) {
        std::vector<std::string> arguments{"--key", maker.privateKeyPath};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        if (row.command == "publish")
            arguments.insert(arguments.end(), {"--sku", "APP", In("App-2.0.zip")});
        const Outcome run = Resource(row.command, arguments);
        ASSERT_EQ(run.status, 0) << row.desc << ": " << run.errors;
        const std::string installer = Latest()->installer.string();
        Vandrel::Signing::ReleaseStatement statement;
        std::string error;
        ASSERT_TRUE(Vandrel::Signing::VerifyReleaseStatement({maker.publicKey}, ReadFile(installer + ".statement"),
                                                             ReadFile(installer + ".statement.sig"), statement, error))
            << error;
        EXPECT_EQ(statement.mExpires.has_value(), row.days.has_value()) << row.desc;
        if (statement.mExpires && row.days)
            EXPECT_EQ(*statement.mExpires - statement.mPublished, *row.days * 86400) << row.desc;
    }
    EXPECT_EQ(Resource("sign", {"--key", maker.privateKeyPath, "--no-expiry", "--expiry-days", "3"}).status, 2);
}

TEST_F(PublishTest, ReplaceAndAllowOlderPublishWhatIsOtherwiseRefused)
{
    ASSERT_EQ(RunPublish({"--sku", "APP", "--version", "2.0", In("App-2.0.zip")}).status, 0);
    mDir.WriteFile("in/App-2.0b.zip", "fixed");
    const Outcome replaced = RunPublish({"--sku", "APP", "--version", "2.0", "--replace", In("App-2.0b.zip")});
    ASSERT_EQ(replaced.status, 0) << replaced.errors;
    EXPECT_NE(replaced.output.find("replaced soft/APP 2.0"), std::string::npos) << replaced.output;
    // The replaced release is gone whole: its installer is no second file beside the new one.
    EXPECT_EQ(
        Files(Root() / "soft/APP/2.0"),
        (std::map<std::string, std::string>{
            {"App-2.0b.zip", "fixed"}, {"release.json", ReadFile((Root() / "soft/APP/2.0/release.json").string())}}));
    EXPECT_EQ(ReadFile(Latest()->installer.string()), "fixed");

    ASSERT_EQ(RunPublish({"--sku", "APP", "--version", "1.5", "--allow-older", In("App-1.0.zip")}).status, 0);
    EXPECT_EQ(Latest()->version, "2.0");
    ASSERT_EQ(RunPublish({"--sku", "APP", "--version", "1.0", "--replace", "--allow-older", In("App-2.0.zip")}).status,
              0);
    EXPECT_EQ(ReadFile((Root() / "soft/APP/1.0/App-2.0.zip").string()), TestContent(50000, 2));
    EXPECT_TRUE(Leftovers().empty());
}

namespace {

class KilledPublishTest : public PublishTest, public ::testing::WithParamInterface<int> {};

}  // namespace

// A publish killed after each step before the rename: no release of 2.0 is seen, only a hidden
// temporary folder that the server passes over. The next publish removes the leftover and succeeds.
TEST_P(KilledPublishTest, KilledPublishLeavesNoHalfReleaseAndTheNextOneSucceeds)
{
    const int step = GetParam();
    const TestSigningKey maker(mDir.Str(), "maker");
    const std::vector<std::string> arguments{
        "--sku",          "APP", "--version", "2.0", "--key", maker.privateKeyPath, "--notes", In("notes.html"),
        In("App-2.0.zip")};
    const Outcome killed =
        RunPublish(arguments, {std::string(kPublishKillAfterStepVariable) + "=" + std::to_string(step)});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.errors;
    EXPECT_EQ(Leftovers().size(), 1u);
    EXPECT_EQ(ReleaseFolder(Root()).AllReleases().size(), 1u);
    EXPECT_EQ(Latest()->version, "1.0");

    const Outcome next = RunPublish(arguments);
    ASSERT_EQ(next.status, 0) << next.errors;
    EXPECT_NE(next.output.find("left by an interrupted publish"), std::string::npos) << next.output;
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_EQ(Latest()->version, "2.0");
    const std::string installer = (Root() / "soft/APP/2.0/App-2.0.zip").string();
    EXPECT_EQ(ReadFile(installer), TestContent(50000, 2));
    std::string error;
    EXPECT_TRUE(Vandrel::Signing::VerifyDetachedSignature({maker.publicKey}, installer, installer + ".sig", error))
        << error;
}

// Step 5 is the first delta written (from 1.0), before the statement is signed.
INSTANTIATE_TEST_SUITE_P(Steps, KilledPublishTest, ::testing::Values(1, 2, 3, 5));

// A replace killed once the new release is in place (the old one not yet removed) has swapped the
// release whole.
TEST_F(PublishTest, ReplaceKilledAfterTheExchangeServesTheNewReleaseWhole)
{
    const Outcome killed = RunPublish({"--sku", "APP", "--version", "1.0", "--replace", In("App-2.0.zip")},
                                      {std::string(kPublishKillAfterStepVariable) + "=4"});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.errors;
    EXPECT_EQ(Latest()->installerName, "App-2.0.zip");
    ASSERT_EQ(Leftovers().size(), 1u);
    EXPECT_EQ(Files(Root() / "soft/APP" / Leftovers()[0]).count("App-1.0.zip"), 1u);
    ASSERT_EQ(RunPublish({"--sku", "APP", "--version", "2.0", In("App-1.0.zip")}).status, 0);
    EXPECT_TRUE(Leftovers().empty());
}

// Export switches its link to each new tree whole and removes the trees it made before; it never
// touches a real folder in the link's place.
TEST_F(PublishTest, ExportSwitchesTheLinkAndRemovesTheTreesItMade)
{
    const fs::path out = mDir.Path() / "site/catalog";
    fs::create_directories(out.parent_path());
    fs::create_directories(mDir.Path() / "site/.catalog.export.stale/api");  // left by a killed export
    const std::vector<std::string> arguments{"--out", out.string(), "--base-url", "http://127.0.0.1:9/"};
    const Outcome first = Resource("export", arguments);
    ASSERT_EQ(first.status, 0) << first.errors;
    ASSERT_TRUE(fs::is_symlink(out));
    const fs::path firstTree = fs::canonical(out);
    EXPECT_FALSE(fs::exists(mDir.Path() / "site/.catalog.export.stale"));
    const std::string answer = ReadFile((out / "api/resources/soft/APP/mac/latest").string());
    EXPECT_NE(answer.find(R"("permalink":"http:\/\/127.0.0.1:9\/files\/soft\/APP\/1.0\/App-1.0.zip")"),
              std::string::npos)
        << answer;
    EXPECT_EQ(ReadFile((out / "files/soft/APP/1.0/App-1.0.zip").string()), "one");
    const std::time_t copied = fs::last_write_time(out / "files/soft/APP/1.0/App-1.0.zip");
    EXPECT_EQ(copied, fs::last_write_time(Root() / "soft/APP/1.0/App-1.0.zip"));

    ASSERT_EQ(RunPublish({"--sku", "APP", "--version", "2.0", In("App-2.0.zip")}).status, 0);
    const Outcome second = Resource("export", arguments);
    ASSERT_EQ(second.status, 0) << second.errors;
    EXPECT_NE(fs::canonical(out), firstTree);
    EXPECT_FALSE(fs::exists(firstTree));
    EXPECT_NE(ReadFile((out / "api/resources/soft/APP/mac/latest").string()).find("\"2.0\""), std::string::npos);
    // An unchanged file keeps its validators from one export to the next.
    EXPECT_EQ(fs::last_write_time(out / "files/soft/APP/1.0/App-1.0.zip"), copied);
    // The tree holds what is served: no metadata files.
    EXPECT_FALSE(fs::exists(out / "files/soft/APP/2.0/release.json"));
    EXPECT_FALSE(fs::exists(out / "files/soft/APP/product.json"));

    mDir.WriteFile("site/real/keep.txt", "keep");
    struct Row {
        const char* desc;
        std::vector<std::string> arguments;
        int status;
        std::string error;
    } rows[] = {
        {"a real folder", {"--out", mDir.Str() + "/site/real", "--base-url", "http://h"}, 8, "not a symbolic link"},
        {"no scheme", {"--out", out.string(), "--base-url", "127.0.0.1:9"}, 2, "is not an http or https URL"},
        {"no host", {"--out", out.string(), "--base-url", "https:///x"}, 2, "is not an http"},
        {"a query", {"--out", out.string(), "--base-url", "http://h/?a"}, 2, "is not an http"},
        {"no base", {"--out", out.string()}, 2, "export needs --base-url and either --out or --to"},
        {"two places", {"--out", out.string(), "--to", "s3://bucket", "--base-url", "http://h"}, 2, "either --out"},
        {"pruning a folder", {"--out", out.string(), "--prune", "--base-url", "http://h"}, 2, "go with --to"},
        {"no bucket", {"--to", "s3://B", "--base-url", "http://h"}, 2, "is not s3://BUCKET"},
        {"an endpoint without scheme",
         {"--to", "s3://bucket", "--endpoint", "h:9", "--base-url", "http://h"},
         2,
         "is not an http or https URL"},
    };
    const fs::path current = fs::canonical(out);
    for (const Row& row : rows) {
        const Outcome run = Resource("export", row.arguments);
        EXPECT_EQ(run.status, row.status) << row.desc << ": " << run.errors;
        EXPECT_NE(run.errors.find(row.error), std::string::npos) << row.desc << ": " << run.errors;
    }
    EXPECT_EQ(ReadFile(mDir.Str() + "/site/real/keep.txt"), "keep");
    EXPECT_EQ(fs::canonical(out), current);
}

// A second export links the files that did not change since the previous one (no copy), and copies a
// replaced installer even when its size is the same.
TEST_F(PublishTest, ExportLinksUnchangedFilesOfThePreviousTreeAndCopiesReplacedOnes)
{
    const fs::path out = mDir.Path() / "site/catalog";
    const std::vector<std::string> arguments{"--out", out.string(), "--base-url", "http://127.0.0.1:9/"};
    ASSERT_EQ(RunPublish({"--sku", "APP", "--version", "2.0", In("App-2.0.zip")}).status, 0);
    ASSERT_EQ(Resource("export", arguments).status, 0);
    struct stat first {};
    ASSERT_EQ(::stat((out / "files/soft/APP/2.0/App-2.0.zip").c_str(), &first), 0);

    mDir.WriteFile("in/App-1.0.zip", "uno");
    ASSERT_EQ(RunPublish({"--sku", "APP", "--version", "1.0", "--replace", "--allow-older", In("App-1.0.zip")}).status,
              0);
    const Outcome second = Resource("export", arguments);
    ASSERT_EQ(second.status, 0) << second.errors;
    EXPECT_NE(second.output.find("kept 1 unchanged file(s) of the previous tree"), std::string::npos) << second.output;
    struct stat kept {};
    ASSERT_EQ(::stat((out / "files/soft/APP/2.0/App-2.0.zip").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, first.st_ino);
    EXPECT_EQ(kept.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile((out / "files/soft/APP/1.0/App-1.0.zip").string()), "uno");
}

namespace {

// Releases of one product whose installers share most of their bytes, as releases of a product do.
class DeltaPublishTest : public PublishTest {
protected:
    DeltaPublishTest() : mMaker(mDir.Str(), "maker") {}

    // The installer of the `n`th release: a common body with one stretch of its own.
    static std::string Installer(unsigned n)
    {
        std::string bytes = TestContent(60000, 3);
        bytes.replace(10000 + n * 3000, 700, TestContent(700, 20 + n));
        return bytes;
    }

    // Publishes the installer `n` as App-VERSION.zip of the product DELTA, signed. The deltas are weighed
    // at 1 MB/s: there the whole installer takes 60 ms, which a rebuild of these few bytes never nears.
    Outcome PublishSigned(const std::string& version, unsigned n, const std::vector<std::string>& more = {})
    {
        const std::string name = "App-" + version + ".zip";
        mDir.WriteFile("in/" + name, Installer(n));
        std::vector<std::string> arguments{
            "--sku", "DELTA", "--version", version, "--key", mMaker.privateKeyPath, "--link-speed", "1"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.push_back(In(name));
        const Outcome run = RunPublish(arguments);
        EXPECT_EQ(run.status, 0) << version << ": " << run.errors;
        return run;
    }

    fs::path Installed(const std::string& version) const
    {
        return Root() / "soft/DELTA" / version / ("App-" + version + ".zip");
    }

    Vandrel::Signing::ReleaseStatement Statement(const std::string& version) const
    {
        const std::string path = Installed(version).string();
        Vandrel::Signing::ReleaseStatement statement;
        std::string error;
        EXPECT_TRUE(Vandrel::Signing::VerifyReleaseStatement({mMaker.publicKey}, ReadFile(path + ".statement"),
                                                             ReadFile(path + ".statement.sig"), statement, error))
            << version << ": " << error;
        return statement;
    }

    static std::vector<std::string> FromVersions(const Vandrel::Signing::ReleaseStatement& statement)
    {
        std::vector<std::string> versions;
        for (const auto& delta : statement.mDeltas)
            versions.push_back(delta.mFromVersion);
        return versions;
    }

    // The .vdelta files of the release `version`.
    std::vector<std::string> DeltaFiles(const std::string& version) const
    {
        std::vector<std::string> names;
        for (const auto& [name, content] : Files(Root() / "soft/DELTA" / version)) {
            if (fs::path(name).extension() == ".vdelta")
                names.push_back(name);
        }
        return names;
    }

    TestSigningKey mMaker;
};

}  // namespace

// A fourth release gets deltas from the three latest before it for its platform and channel; the
// statement lists them in byte order of their versions (1.10 before 1.8) with the hashes and sizes of
// the files, each rebuilds exactly the new installer from its release's installer, and the exported
// tree serves them beside the installer.
TEST_F(DeltaPublishTest, DeltasFromTheLatestEarlierReleasesRebuildTheNewInstaller)
{
    PublishSigned("1.7", 7);
    PublishSigned("1.8", 8);
    PublishSigned("1.9", 9);
    PublishSigned("1.10", 10);
    PublishSigned("1.10.5", 5, {"--platform", "win"});
    PublishSigned("1.10.7", 6, {"--channel", "beta"});
    const Outcome run = PublishSigned("1.11", 11, {"--platform", "mac"});
    EXPECT_NE(run.output.find("signed App-1.11.zip and its statement (DELTA 1.11, mac, expires in 30 days, 3 deltas)"),
              std::string::npos)
        << run.output;

    const auto statement = Statement("1.11");
    EXPECT_EQ(FromVersions(statement), (std::vector<std::string>{"1.10", "1.8", "1.9"}));
    for (const auto& delta : statement.mDeltas) {
        SCOPED_TRACE(delta.mFromVersion);
        const std::string from = Installed(delta.mFromVersion).string();
        const std::string file = (Installed("1.11").parent_path() / delta.mFile).string();
        EXPECT_EQ(delta.mFile, "App-1.11.zip.from-" + delta.mFromVersion + ".vdelta");
        EXPECT_EQ(delta.mFromSha256, Vandrel::Digests::Sha256Hex(ReadFile(from)));
        EXPECT_EQ(delta.mSize, fs::file_size(file));
        EXPECT_EQ(delta.mSha256, Vandrel::Digests::Sha256Hex(ReadFile(file)));
        EXPECT_LT(delta.mSize, 60000u / 4);
        EXPECT_NE(run.output.find("made the delta " + delta.mFile + " from " + delta.mFromVersion + ": " +
                                  std::to_string(delta.mSize) + " bytes, "),
                  std::string::npos)
            << run.output;
        std::string error;
        Vandrel::Delta::ApplyOptions apply;
        apply.maxOutputSize = statement.mSize;
        apply.referenceSha256 = delta.mFromSha256;
        ASSERT_TRUE(Vandrel::Delta::ApplyDelta(from, file, mDir.Str() + "/rebuilt", apply, error)) << error;
        EXPECT_EQ(ReadFile(mDir.Str() + "/rebuilt"), Installer(11));
        EXPECT_EQ(fs::status(file).permissions() & 0644, 0644);
    }
    EXPECT_EQ(DeltaFiles("1.11").size(), 3u);
    // Each publish before made its own (1.8 from 1.7, 1.10.7 of the beta channel from the stable ones).
    EXPECT_EQ(FromVersions(Statement("1.8")), (std::vector<std::string>{"1.7"}));
    EXPECT_EQ(FromVersions(Statement("1.10.7")), (std::vector<std::string>{"1.10", "1.10.5", "1.9"}));

    // A beta release starts from the stable and beta ones; a stable one prefers stable releases and
    // fills the places left with other channels' (their installations take it too). Neither starts
    // from the release for another platform.
    PublishSigned("1.12", 12, {"--platform", "mac", "--channel", "beta"});
    EXPECT_EQ(FromVersions(Statement("1.12")), (std::vector<std::string>{"1.10", "1.10.7", "1.11"}));
    PublishSigned("2.0", 13, {"--platform", "mac", "--deltas", "7"});
    EXPECT_EQ(FromVersions(Statement("2.0")),
              (std::vector<std::string>{"1.10", "1.10.7", "1.11", "1.12", "1.7", "1.8", "1.9"}));

    // The live server's layout is the export's: the deltas the statement lists go with the release.
    std::string error;
    ExportOptions options;
    options.root = Root().string();
    options.out = mDir.Str() + "/site/catalog";
    options.baseUrl = "http://127.0.0.1:9";
    ASSERT_EQ(Export(options, {}, error), ExportStatus::kExported) << error;
    mDir.WriteFile("releases/soft/DELTA/1.11/App-1.11.zip.from-0.1.vdelta", "listed nowhere");
    for (const auto& delta : statement.mDeltas) {
        EXPECT_EQ(ReadFile(options.out + "/files/soft/DELTA/1.11/" + delta.mFile),
                  ReadFile((Installed("1.11").parent_path() / delta.mFile).string()));
    }
    EXPECT_FALSE(fs::exists(options.out + "/files/soft/DELTA/1.11/App-1.11.zip.from-0.1.vdelta"));
}

// Earlier releases that cannot serve as a delta's start are skipped, a delta not worth downloading
// is left out, each with a line, and the release is published all the same; --deltas 0 makes none.
TEST_F(DeltaPublishTest, UnusableEarlierReleasesAndLargeDeltasAreLeftOut)
{
    PublishSigned("1.0", 1);
    mDir.WriteFile("releases/soft/DELTA/1.1/release-notes.html", "no installer");
    mDir.WriteFile("releases/soft/DELTA/1.2/release.json", "{not json");
    mDir.WriteFile("releases/soft/DELTA/1.2/App-1.2.zip", Installer(2));
    mDir.WriteFile("releases/soft/DELTA/1.3/App-1.3.zip", TestContent(60000, 99));  // nothing in common

    const Outcome run = PublishSigned("2.0", 4);
    EXPECT_EQ(FromVersions(Statement("2.0")), (std::vector<std::string>{"1.0"}));
    EXPECT_EQ(DeltaFiles("2.0"), (std::vector<std::string>{"App-2.0.zip.from-1.0.vdelta"}));
    for (const std::string line : {"soft/DELTA/1.1: no installer file", "soft/DELTA/1.2: ",
                                   "left out the delta from 1.3: ", "made the delta App-2.0.zip.from-1.0.vdelta"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;

    PublishSigned("3.0", 5, {"--deltas", "0"});
    EXPECT_TRUE(Statement("3.0").mDeltas.empty());
    EXPECT_TRUE(DeltaFiles("3.0").empty());

    // A delta's line names its file with blanks between the fields: an installer whose name holds a
    // blank is published without deltas rather than not at all.
    mDir.WriteFile("in/App 4.0.zip", Installer(6));
    const Outcome blank =
        RunPublish({"--sku", "DELTA", "--version", "4.0", "--key", mMaker.privateKeyPath, In("App 4.0.zip")});
    ASSERT_EQ(blank.status, 0) << blank.errors;
    EXPECT_NE(blank.output.find("skipped the delta from 3.0: a statement cannot list it"), std::string::npos)
        << blank.output;
    EXPECT_TRUE(DeltaFiles("4.0").empty());
}

// Signing again (to renew an expiry) keeps the deltas whose files still match the statement, drops
// one whose bytes were changed, and drops all of a release whose installer no longer is the one they
// rebuild.
TEST_F(DeltaPublishTest, SignKeepsTheDeltasThatStillMatch)
{
    PublishSigned("1.0", 1);
    PublishSigned("1.1", 2);
    PublishSigned("1.2", 3);
    const auto before = Statement("1.2");
    ASSERT_EQ(FromVersions(before), (std::vector<std::string>{"1.0", "1.1"}));
    const fs::path tampered = Installed("1.2").parent_path() / "App-1.2.zip.from-1.0.vdelta";
    std::string bytes = ReadFile(tampered.string());
    bytes[bytes.size() / 2] ^= 1;
    mDir.WriteFile("releases/soft/DELTA/1.2/App-1.2.zip.from-1.0.vdelta", bytes);

    const Outcome signing = Resource("sign", {"--key", mMaker.privateKeyPath, "--expiry-days", "7"});
    ASSERT_EQ(signing.status, 0) << signing.errors;
    EXPECT_NE(signing.errors.find("dropped the delta App-1.2.zip.from-1.0.vdelta (from 1.0) from the statement of " +
                                  Installed("1.2").string() + ": its file's SHA-256 is not the one stated"),
              std::string::npos)
        << signing.errors;
    const auto after = Statement("1.2");
    EXPECT_TRUE(after.mExpires);
    EXPECT_EQ(after.mDeltas, (std::vector<Vandrel::Signing::ReleaseDelta>{before.mDeltas[1]}));
    EXPECT_EQ(FromVersions(Statement("1.1")), (std::vector<std::string>{"1.0"}));

    mDir.WriteFile("releases/soft/DELTA/1.1/App-1.1.zip", Installer(9));
    const Outcome again = Resource("sign", {"--key", mMaker.privateKeyPath});
    ASSERT_EQ(again.status, 0) << again.errors;
    EXPECT_NE(again.errors.find("from the statement of " + Installed("1.1").string() +
                                ": the installer is not the one it rebuilds any more"),
              std::string::npos)
        << again.errors;
    EXPECT_TRUE(Statement("1.1").mDeltas.empty());
    EXPECT_EQ(Statement("1.2").mDeltas, after.mDeltas);
}
