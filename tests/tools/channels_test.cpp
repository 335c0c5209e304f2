// The maker's side of channels and staged rollouts: which releases each channel's answer sees, and the
// re-signed statements that halt or complete a rollout.

#include "Answers.h"
#include "ChildProcess.h"
#include "Export.h"
#include "KeysDocument.h"
#include "Md5.h"
#include "ReleaseFolder.h"
#include "ResourceServer.h"
#include "Rollout.h"
#include "SignReleases.h"
#include "TempDir.h"
#include "TestSigningKey.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <sstream>

using namespace Vandrel;
using namespace Vandrel::ResourceServer;
using Vandrel::TestSupport::ReadFile;
using Vandrel::TestSupport::TempDir;
using Vandrel::TestSupport::TestSigningKey;
namespace fs = boost::filesystem;

namespace {

// A fixed clock reading shared by every statement and signing run below, so published times,
// rollout shares and counters can be checked against exact numbers instead of the wall clock.
constexpr std::int64_t kStart = 1800000000;
// Seconds in a day; a rollout of 4 * kDay is 345600 seconds, so one day into it is a quarter of
// the way.
constexpr std::int64_t kDay = 86400;

// Keeps the releases in the order the folder returns them, so comparing against a vector checks
// their ordering as well as which versions came back.
std::vector<std::string> Versions(const std::vector<Release>& releases)
{
    std::vector<std::string> versions;
    for (const Release& release : releases)
        versions.push_back(release.version);
    return versions;
}

// The statement of `version` of P as the maker signs it, with a rollout over four days from kStart.
Signing::ReleaseStatement RolloutStatement(const std::string& version, const std::string& content)
{
    // Every statement built here has the same timing: published and started at kStart, lasting
    // four days, so `now = kStart + kDay` falls a quarter of the way in.
    Signing::ReleaseStatement s = TestSupport::TestStatement("soft", "P", version, kStart);
    TestSupport::SetInstaller(s, "P-" + version + ".zip", content);
    s.mPublished = kStart;
    s.mRolloutStart = kStart;
    s.mRolloutSeconds = 4 * kDay;
    return s;
}

}  // namespace

// Each release gets a channel from its own release.json: none (1.0), the explicit "stable" (1.2),
// two betas, a nightly, and the malformed "Beta!" (1.5), which must be left out of every view.
TEST(ChannelsTest, AChannelSeesItsOwnAndTheStableReleasesTheStableViewOnlyStable)
{
    TempDir root;
    const std::pair<const char*, const char*> releases[] = {
        {"1.0", nullptr}, {"1.1", "beta"}, {"1.2", "stable"}, {"1.3", "beta"}, {"1.4", "nightly"}, {"1.5", "Beta!"},
    };
    // A null channel writes no release.json at all, which is how 1.0 ends up stable without naming
    // it.
    for (const auto& [version, channel] : releases) {
        root.WriteFile(std::string("soft/P/") + version + "/P.zip", version);
        if (channel)
            root.WriteFile(std::string("soft/P/") + version + "/release.json",
                           std::string(R"({"channel": ")") + channel + R"("})");
    }
    std::vector<std::string> warnings;
    // Warnings are collected through the callback so the test can check that a bad channel name is
    // reported rather than silently ignored.
    const ReleaseFolder folder(root.Path(), [&](const std::string& line) { warnings.push_back(line); });
    struct Row {
        const char* channel;
        std::vector<std::string> newest;
    };
    // Asked for three, the stable view still gives two because only 1.0 and 1.2 are stable; beta
    // gets 1.3, 1.2, 1.1 and the limit cuts 1.0; an unknown channel falls back to the stable view.
    const Row rows[] = {
        {"", {"1.2", "1.0"}},
        {"beta", {"1.3", "1.2", "1.1"}},
        {"nightly", {"1.4", "1.2", "1.0"}},
        {"unknown", {"1.2", "1.0"}},
    };
    for (const Row& row : rows) {
        // FindLatest must agree with the head of FindNewest for every channel, including the
        // unknown one.
        EXPECT_EQ(Versions(folder.FindNewest("soft", "P", "mac", row.channel, 3)), row.newest) << row.channel;
        EXPECT_EQ(folder.FindLatest("soft", "P", "mac", row.channel)->version, row.newest.front()) << row.channel;
    }
    // With no channel argument, the latest release reports an empty channel, as release 1.2 does
    // even though its release.json says "stable".
    EXPECT_EQ(folder.FindLatest("soft", "P", "mac")->channel, "");
    EXPECT_EQ(folder.FindLatest("soft", "P", "mac", "beta")->channel, "beta");
    // A channel that is no channel name leaves its release out, and says so.
    ASSERT_FALSE(warnings.empty());
    // The last warning names the offending channel text, so a maker can find the release.json to
    // correct.
    EXPECT_NE(warnings.back().find("Beta!"), std::string::npos) << warnings.back();
    // A stable release newer than every beta is the beta channel's latest too.
    root.WriteFile("soft/P/2.0/P.zip", "2.0");
    EXPECT_EQ(Versions(folder.FindNewest("soft", "P", "mac", "beta", 2)), (std::vector<std::string>{"2.0", "1.3"}));
}

// Halt then complete one rollout, each step re-signed, with repeats refused and a foreign
// signature, a forced re-sign and a missing release checked afterwards.
TEST(ChannelsTest, HaltFreezesTheShareReachedCompleteRemovesTheRolloutEachSignedAnew)
{
    TempDir root;
    const TestSigningKey maker(root.Str(), "maker");
    const TestSigningKey other(root.Str(), "other");
    const std::string content = "installer bytes";
    const std::string installer = root.WriteFile("releases/soft/P/2.0/P-2.0.zip", content);
    // The beta channel is set only in release.json, not in the signed statement, so the signing
    // run must copy it across.
    root.WriteFile("releases/soft/P/2.0/release.json", R"({"channel": "beta"})");
    std::string error;
    ASSERT_TRUE(Signing::WriteSignedStatement(maker.privateKeyPath, RolloutStatement("2.0", content),
                                              installer + ".statement", error))
        << error;
    const ReleaseFolder folder(root.Path() / "releases");
    // Reads the statement back, accepting only the maker's key, so each check also confirms the
    // file still verifies as the maker's.
    const auto read = [&] {
        Signing::ReleaseStatement statement;
        std::string reason;
        EXPECT_TRUE(ReadOwnStatement(installer, {maker.publicKey}, statement, reason)) << reason;
        return statement;
    };

    // A new signing run keeps the rollout and states the channel of release.json.
    SignOptions signing;
    signing.now = kStart + kDay;
    std::size_t count = 0;
    // The run sits one day into the rollout; it must re-sign without touching the rollout's start
    // or length.
    ASSERT_TRUE(SignReleases(folder, maker.privateKeyPath, signing, {}, count, error)) << error;
    Signing::ReleaseStatement statement = read();
    EXPECT_EQ(statement.mChannel, "beta");
    EXPECT_EQ(statement.mRolloutStart, kStart);
    EXPECT_EQ(statement.mRolloutSeconds, static_cast<std::uint64_t>(4 * kDay));
    // Baseline for the check that every later successful change raises the counter.
    const std::uint64_t signedCounter = statement.mCounter;

    struct Row {
        const char* desc;
        RolloutChange change;
        std::int64_t now;
        const char* refusal;  // null: done
        std::optional<std::uint32_t> share;
        bool scheduled;
    };
    // Shares are in hundredths of a percent: halting one day into four gives 1/4, i.e. 2500 (shown
    // as 25.00 %). A second halt is refused and leaves 2500; complete clears both share and
    // schedule, and a second complete is refused.
    const Row rows[] = {
        {"halt at a quarter", RolloutChange::kHalt, kStart + kDay, nullptr, 2500, true},
        {"halt again", RolloutChange::kHalt, kStart + 2 * kDay, "halted already, at 25.00 %", 2500, true},
        {"complete", RolloutChange::kComplete, kStart + 3 * kDay, nullptr, std::nullopt, false},
        {"complete again", RolloutChange::kComplete, kStart + 3 * kDay, "has no rollout", std::nullopt, false},
    };
    std::uint64_t counter = signedCounter;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.desc);
        RolloutOptions options;
        options.product = "P";
        options.version = "2.0";
        options.change = row.change;
        options.now = row.now;
        std::string report;
        error.clear();
        // Success is expected exactly when the row names no refusal.
        EXPECT_EQ(ChangeRollout(folder, maker.privateKeyPath, options, report, error), row.refusal == nullptr);
        if (row.refusal) {
            EXPECT_NE(error.find(row.refusal), std::string::npos) << error;
        }
        statement = read();
        // Checked after refusals too: a refused change must leave the share, schedule and channel
        // as the previous row left them.
        EXPECT_EQ(statement.mRolloutShare, row.share);
        EXPECT_EQ(statement.mRolloutStart.has_value(), row.scheduled);
        EXPECT_EQ(statement.mChannel, "beta");
        if (!row.refusal) {
            // Signed anew: published now, with a counter above the one before.
            EXPECT_EQ(statement.mPublished, row.now);
            EXPECT_GT(statement.mCounter, counter);
            // The running counter carries forward, so each success must exceed the last, not just
            // the original signing.
            counter = statement.mCounter;
        }
    }

    // A statement the maker did not sign is neither re-signed nor kept by a signing run.
    Signing::ReleaseStatement foreign = RolloutStatement("2.0", content);
    // Signed with the other key, this statement carries a halted-free rollout the maker's key
    // cannot verify.
    ASSERT_TRUE(Signing::WriteSignedStatement(other.privateKeyPath, foreign, installer + ".statement", error));
    RolloutOptions options;
    options.product = "P";
    options.version = "2.0";
    std::string report;
    // ChangeRollout must refuse to re-sign a statement it cannot verify as the maker's own.
    EXPECT_FALSE(ChangeRollout(folder, maker.privateKeyPath, options, report, error));
    EXPECT_NE(error.find("does not verify"), std::string::npos) << error;
    // After the refusal the signature file still holds a full 64 bytes.
    EXPECT_EQ(ReadFile(installer + ".statement.sig").size(), 64u);
    // A signing run does not drop the decisions of a statement it cannot take for the maker's own
    // unless told to.
    EXPECT_FALSE(SignReleases(folder, maker.privateKeyPath, signing, {}, count, error));
    EXPECT_NE(error.find("would drop its staged rollout: list the key"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(installer + ".statement"), [&] {
        std::string bytes;
        EXPECT_TRUE(Signing::FormatReleaseStatement(foreign, bytes, error));
        return bytes;
    }());
    // With force the run overwrites the statement with a fresh one of its own, and the rollout is
    // gone.
    signing.force = true;
    ASSERT_TRUE(SignReleases(folder, maker.privateKeyPath, signing, {}, count, error)) << error;
    EXPECT_FALSE(Signing::HasRollout(read()));
    // No such release.
    options.version = "9.9";
    // An unknown version is refused and named in the error.
    EXPECT_FALSE(ChangeRollout(folder, maker.privateKeyPath, options, report, error));
    EXPECT_NE(error.find("no release 9.9"), std::string::npos) << error;
}

// A key rotation as the maker does it: the keys document lists the old and the new release key, and a
// signing run with the new key re-signs a statement that the old key signed with its halted rollout.
// Once the document lists the new key alone, a statement still signed by the old one is not re-signed
// without --force (its halt would be lost), and the old key signs nothing any more.
TEST(ChannelsTest, ResigningAfterAKeyRotationKeepsAHaltedRollout)
{
    TempDir root;
    const TestSigningKey before(root.Str(), "before");
    const TestSigningKey after(root.Str(), "after");
    const std::string content = "installer bytes";
    const std::string installer = root.WriteFile("releases/soft/P/2.0/P-2.0.zip", content);
    // Builds a keys document of the given version, expiring a year after kStart, each key valid
    // until day 300, and writes it where the signing run looks for it.
    const auto writeKeys = [&](std::uint64_t version, const std::vector<const TestSigningKey*>& keys) {
        Signing::KeysDocument document;
        document.mVersion = version;
        document.mExpires = kStart + 365 * kDay;
        for (const TestSigningKey* key : keys)
            document.mKeys.push_back({key->publicKey, kStart + 300 * kDay});
        std::string bytes;
        std::string error;
        ASSERT_TRUE(Signing::FormatKeysDocument(document, bytes, error)) << error;
        root.WriteFile("releases/keys.txt", bytes);
    };
    const ReleaseFolder folder(root.Path() / "releases");
    std::string error;
    // Rewrites the statement as one halted at 25 %, signed by the given key, so each phase starts
    // from the same state.
    const auto halted = [&](const TestSigningKey& signer) {
        Signing::ReleaseStatement statement = RolloutStatement("2.0", content);
        statement.mRolloutShare = 2500;
        ASSERT_TRUE(Signing::WriteSignedStatement(signer.privateKeyPath, statement, installer + ".statement", error));
    };
    // Reading with one key only shows which key signed the statement now on disk.
    const auto read = [&](const TestSigningKey& key) {
        Signing::ReleaseStatement statement;
        std::string reason;
        EXPECT_TRUE(ReadOwnStatement(installer, {key.publicKey}, statement, reason)) << reason;
        return statement;
    };
    SignOptions signing;
    signing.now = kStart + 2 * kDay;
    std::size_t count = 0;

    // Both keys listed: the new key may take over the old key's statement, and the halt at 2500
    // survives the re-signing.
    writeKeys(2, {&before, &after});
    halted(before);
    ASSERT_TRUE(SignReleases(folder, after.privateKeyPath, signing, {}, count, error)) << error;
    EXPECT_EQ(read(after).mRolloutShare, 2500u);

    // Only the new key listed: the old key's statement is no longer accepted as the maker's, so
    // re-signing would drop the halt and is refused without force.
    writeKeys(3, {&after});
    halted(before);
    EXPECT_FALSE(SignReleases(folder, after.privateKeyPath, signing, {}, count, error));
    EXPECT_NE(error.find("would drop its rollout, halted at 25 %"), std::string::npos) << error;
    // The refused run left the old key's statement in place.
    EXPECT_EQ(read(before).mRolloutShare, 2500u);
    // The old key itself is refused because the keys document no longer lists it, and the
    // statement is again untouched.
    EXPECT_FALSE(SignReleases(folder, before.privateKeyPath, signing, {}, count, error));
    EXPECT_NE(error.find("is not listed as valid in"), std::string::npos) << error;
    EXPECT_EQ(read(before).mRolloutShare, 2500u);
}

// One signing run over a folder gives each release of a product its own counter, growing with the
// versions (1.10 after 1.9) and above every counter the product's statements held; the next run's
// counters are above this run's, even within the same second.
TEST(ChannelsTest, SignGivesEachReleaseOfAProductItsOwnCounterInTheOrderOfItsVersions)
{
    TempDir root;
    const TestSigningKey maker(root.Str(), "maker");
    // Versions are written out of order so the counters can only come out right if they follow
    // version order, with 1.10 after 1.9.
    for (const char* version : {"2.0", "1.10", "1.0", "1.9"})
        root.WriteFile(std::string("releases/soft/P/") + version + "/P-" + version + ".zip", version);
    const std::string other = root.WriteFile("releases/soft/Q/1.0/Q-1.0.zip", "Q");
    Signing::ReleaseStatement earlier = RolloutStatement("1.9", "1.9");
    // The highest counter P holds before the run; the new counters must start above it.
    earlier.mCounter = kStart + 100;
    maker.SignStatement((root.Path() / "releases/soft/P/1.9/P-1.9.zip").string(), earlier);
    const ReleaseFolder folder(root.Path() / "releases");
    const auto counter = [&](const std::string& installer) {
        Signing::ReleaseStatement statement;
        std::string reason;
        EXPECT_TRUE(ReadOwnStatement(installer, {maker.publicKey}, statement, reason)) << reason;
        return statement.mCounter;
    };
    const auto counters = [&] {
        std::vector<std::uint64_t> found;
        for (const char* version : {"1.0", "1.9", "1.10", "2.0"})
            found.push_back(
                counter((root.Path() / "releases/soft/P" / version / (std::string("P-") + version + ".zip")).string()));
        return found;
    };
    SignOptions signing;
    signing.now = kStart;
    std::size_t count = 0;
    std::string error;

    ASSERT_TRUE(SignReleases(folder, maker.privateKeyPath, signing, {}, count, error)) << error;
    // One above the existing kStart + 100; in version order 1.0, 1.9, 1.10, 2.0 get first to first
    // + 3.
    const std::uint64_t first = kStart + 101;
    EXPECT_EQ(counters(), (std::vector<std::uint64_t>{first, first + 1, first + 2, first + 3}));
    // Q holds no earlier statement, so its counter is the run's clock, kStart, independent of P's.
    EXPECT_EQ(counter(other), static_cast<std::uint64_t>(kStart));
    ASSERT_TRUE(SignReleases(folder, maker.privateKeyPath, signing, {}, count, error)) << error;
    // Same clock again, yet the counters continue at first + 4, above the previous run's highest.
    EXPECT_EQ(counters(), (std::vector<std::uint64_t>{first + 4, first + 5, first + 6, first + 7}));
}

TEST(ChannelsTest, AReleaseUnderARolloutComesWithTheReleaseBeforeInItsView)
{
    TempDir root;
    const TestSigningKey maker(root.Str(), "maker");
    for (const char* version : {"1.0", "1.1", "2.0"})
        root.WriteFile(std::string("releases/soft/P/") + version + "/P-" + version + ".zip", version);
    root.WriteFile("releases/soft/P/1.1/release.json", R"({"channel": "beta"})");
    root.WriteFile("releases/soft/Q/1.0/Q-1.0.zip", "q");
    const ReleaseFolder folder(root.Path() / "releases");
    SignOptions signing;
    std::size_t count = 0;
    std::string error;
    // Gives every release a statement first, so the release before a rollout has a signed
    // statement to serve.
    ASSERT_TRUE(SignReleases(folder, maker.privateKeyPath, signing, {}, count, error)) << error;
    const std::string installer = root.Str() + "/releases/soft/P/2.0/P-2.0.zip";
    // Only 2.0 is then re-signed with a rollout; 1.0 and 1.1 keep their plain statements.
    ASSERT_TRUE(Signing::WriteSignedStatement(maker.privateKeyPath, RolloutStatement("2.0", "2.0"),
                                              installer + ".statement", error))
        << error;

    ChecksumCache checksums;
    // Builds the answer in process for one product id and channel and returns its "resources"
    // array.
    const auto answer = [&](const std::string& ids, const std::string& channel) {
        std::istringstream body(BuildAnswer(folder, checksums, "soft", ids, "mac", "http://h", {}, channel).body);
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(body, tree);
        return tree.get_child("resources");
    };
    struct Row {
        const char* ids;
        const char* channel;
        const char* version;
        const char* previous;  // "": none
    };
    // The stable view pairs 2.0 with 1.0, skipping beta 1.1; the beta view pairs it with 1.1; Q
    // has no rollout, so no previous release.
    const Row rows[] = {
        {"P", "", "2.0", "1.0"},
        {"P", "beta", "2.0", "1.1"},
        {"Q", "", "1.0", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.ids) + " " + row.channel);
        const auto resources = answer(row.ids, row.channel);
        ASSERT_EQ(resources.size(), 1u);
        const auto& element = resources.front().second;
        EXPECT_EQ(element.get("version", ""), row.version);
        EXPECT_EQ(element.get("previous.version", ""), row.previous);
        if (*row.previous) {
            // The release before is a whole element: its own permalink, checksum and signed statement.
            EXPECT_EQ(element.get("previous.permalink", ""),
                      std::string("http://h/files/soft/P/") + row.previous + "/P-" + row.previous + ".zip");
            // Each installer's content is its version string, so its expected checksum is the MD5
            // of the version.
            EXPECT_EQ(element.get("previous.checksum", ""), TestSupport::Md5(row.previous));
            std::string bytes;
            ASSERT_TRUE(Signing::FromBase64(element.get("previous.statement", ""), bytes));
            // The decoded statement must be the previous release's own, found by its "version="
            // line.
            EXPECT_NE(bytes.find(std::string("version=") + row.previous + "\n"), std::string::npos) << bytes;
        }
    }

    // Once the rollout is complete, the answer is the release alone.
    RolloutOptions complete;
    complete.product = "P";
    complete.version = "2.0";
    complete.change = RolloutChange::kComplete;
    std::string report;
    ASSERT_TRUE(ChangeRollout(folder, maker.privateKeyPath, complete, report, error)) << error;
    // After completing the rollout, the release is served with no "previous" member at all.
    EXPECT_EQ(answer("P", "").front().second.count("previous"), 0u);

    // The live server answers a channel's name in place of "latest", and nothing else there.
    ServerOptions options;
    options.root = root.Str() + "/releases";
    // Built before 2.1 is written, so the answers below also show that the live server sees
    // releases added later.
    Vandrel::ResourceServer::ResourceServer server(options);
    // Opens a new session per request and returns the status, leaving the response body in `body`.
    const auto get = [&](const std::string& target, std::string& body) {
        Poco::Net::HTTPClientSession session("127.0.0.1", server.Port());
        Poco::Net::HTTPRequest request("GET", target, Poco::Net::HTTPRequest::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        body.clear();
        Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
        return static_cast<int>(response.getStatus());
    };
    std::string body;
    root.WriteFile("releases/soft/P/2.1/P-2.1.zip", "2.1");
    root.WriteFile("releases/soft/P/2.1/release.json", R"({"channel": "beta"})");
    // Beta answers with the new beta 2.1, while "latest" still gives stable 2.0.
    EXPECT_EQ(get("/api/resources/soft/P/mac/beta", body), 200);
    EXPECT_NE(body.find(R"("version":"2.1")"), std::string::npos) << body;
    EXPECT_EQ(get("/api/resources/soft/P/mac/latest", body), 200);
    EXPECT_NE(body.find(R"("version":"2.0")"), std::string::npos) << body;
    // Channel names are matched by case, and "stable" is not a selector; the stable view is only
    // under "latest".
    EXPECT_EQ(get("/api/resources/soft/P/mac/Beta", body), 404);
    EXPECT_EQ(get("/api/resources/soft/P/mac/stable", body), 404);
}

// The maker's commands end to end: publish a stable release, a beta and a stable one under a rollout;
// export writes each channel's answer (the rolled-out release with the one before); halting and
// completing re-sign the statement, and the next export answers without the release before.
TEST(ChannelsTest, PublishExportAndRolloutCommands)
{
    TempDir dir;
    const TestSigningKey maker(dir.Str(), "maker");
    fs::create_directories(dir.Path() / "releases");
    int runs = 0;
    // Runs a command of the server binary against the release root, allows 60 seconds, and treats
    // no exit status as -1; each run gets a distinct name from `runs`.
    const auto run = [&](const std::string& command, std::vector<std::string> arguments) {
        std::vector<std::string> argv{RESOURCE_SERVER, command, "--root", dir.Str() + "/releases"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        TestSupport::ChildProcess process(argv, {}, dir.Str(), command + std::to_string(++runs));
        const int status = process.Wait(std::chrono::seconds(60)).value_or(-1);
        EXPECT_EQ(status, 0) << process.Output() << process.Errors();
        return process.Output() + process.Errors();
    };
    for (const char* version : {"1.0", "1.1", "2.0"})
        dir.WriteFile(std::string("in/P-") + version + ".zip", version);
    run("publish", {"--sku", "P", "--version", "1.0", "--key", maker.privateKeyPath, dir.Str() + "/in/P-1.0.zip"});
    run("publish", {"--sku", "P", "--version", "1.1", "--channel", "beta", "--key", maker.privateKeyPath,
                    dir.Str() + "/in/P-1.1.zip"});
    // "--rollout 4" is in days: the statement's rollout lasts 4 * 86400 seconds, as checked below.
    run("publish", {"--sku", "P", "--version", "2.0", "--rollout", "4", "--key", maker.privateKeyPath,
                    dir.Str() + "/in/P-2.0.zip"});

    // Exports the whole catalogue again and reads back the first element for the selector, so each
    // call reflects the latest statements.
    const auto exported = [&](const std::string& selector) {
        ExportOptions options;
        options.root = dir.Str() + "/releases";
        options.out = dir.Str() + "/catalog";
        options.baseUrl = "http://h";
        std::string error;
        EXPECT_EQ(Export(options, {}, error), ExportStatus::kExported) << error;
        std::istringstream body(ReadFile(dir.Str() + "/catalog/api/resources/soft/P/mac/" + selector));
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(body, tree);
        return tree.get_child("resources").front().second;
    };
    // Decodes an element's base64 statement and parses it without checking a signature.
    const auto statement = [](const boost::property_tree::ptree& element, const std::string& path) {
        std::string bytes;
        EXPECT_TRUE(Signing::FromBase64(element.get(path, ""), bytes));
        Signing::ReleaseStatement read;
        std::string error;
        EXPECT_TRUE(Signing::ParseReleaseStatement(bytes, read, error)) << error;
        return read;
    };
    boost::property_tree::ptree latest = exported("latest");
    EXPECT_EQ(latest.get("version", ""), "2.0");
    EXPECT_EQ(latest.get("previous.version", ""), "1.0");
    EXPECT_EQ(statement(latest, "statement").mRolloutSeconds, 4u * 86400);
    // The release before is served with its own plain statement, not the rollout of 2.0.
    EXPECT_FALSE(Signing::HasRollout(statement(latest, "previous.statement")));
    const boost::property_tree::ptree beta = exported("beta");
    EXPECT_EQ(beta.get("version", ""), "2.0");
    EXPECT_EQ(beta.get("previous.version", ""), "1.1");
    EXPECT_EQ(statement(beta, "previous.statement").mChannel, "beta");

    const std::vector<std::string> release{"--key", maker.privateKeyPath, "--product", "P", "--version", "2.0"};
    std::vector<std::string> halt = release;
    halt.push_back("--halt");
    const Signing::ReleaseStatement running = statement(latest, "statement");
    EXPECT_NE(run("rollout", halt).find("halted the rollout of P 2.0 at "), std::string::npos);
    latest = exported("latest");
    const Signing::ReleaseStatement halted = statement(latest, "statement");
    // The halt freezes the share the running rollout had reached at the moment of halting, which
    // is the halted statement's publication time.
    EXPECT_EQ(halted.mRolloutShare, Signing::RolloutShare(running, halted.mPublished));  // the share at the halt
    EXPECT_GT(halted.mCounter, running.mCounter);
    // A halted rollout still pairs 2.0 with the release before.
    EXPECT_EQ(latest.get("previous.version", ""), "1.0");
    std::vector<std::string> complete = release;
    complete.push_back("--complete");
    run("rollout", complete);
    latest = exported("latest");
    EXPECT_FALSE(Signing::HasRollout(statement(latest, "statement")));
    EXPECT_EQ(latest.count("previous"), 0u);

    // A bad command line names its problem and changes nothing.
    const struct {
        std::vector<std::string> tail;
        const char* problem;
    } bad[] = {{{"--version", "2.0", "--halt", "--complete"}, "one of --halt and --complete"},
               {{"--version", "2.0.0.0.0", "--halt"}, "the version \"2.0.0.0.0\" is not a version (one to four"}};
    for (const auto& row : bad) {
        std::vector<std::string> arguments{
            RESOURCE_SERVER,      "rollout",   "--root", dir.Str() + "/releases", "--key",
            maker.privateKeyPath, "--product", "P"};
        arguments.insert(arguments.end(), row.tail.begin(), row.tail.end());
        TestSupport::ChildProcess child(arguments, {}, dir.Str(), "bad");
        EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 2) << row.problem;
        EXPECT_NE(child.Errors().find(row.problem), std::string::npos) << child.Errors();
    }
    // The bad command lines changed nothing: 2.0 still has no rollout after being completed.
    EXPECT_FALSE(Signing::HasRollout(statement(exported("latest"), "statement")));
}
