/*
 * Tests for the updater's command line, release keys and relaunch, first as functions and then as
 * child processes. ParseCommandLine turns words into an optional result, which is empty when the
 * line is bad. ReadReleaseKey turns a word into a public key or an error text. RunProcess starts
 * the probe programs with captured output and extra environment entries. It checks their exit
 * status, their printed text and the argument lines that ARGV_RECORDER appends to RECORD_FILE.
 */
#include "CommandLine.h"
#include "Process.h"
#include "Relaunch.h"
#include "TempDir.h"
#include "TestSigningKey.h"

#include <gtest/gtest.h>

using namespace Vandrel::Updater;

// --product-sku is required and must be non-empty; the last one wins, and the word after it is
// taken literally even when it looks like an option. A --server at the end is ignored. Unknown
// words are skipped, and option names match with case. Words after "--" form the relaunch command
// and get a double quote at each end that lacks one: "\"left" becomes "\"left\"", "right\""
// becomes "\"right\"" and "" becomes "\"\"".
TEST(CommandLineTest, ParsingRules)
{
    using Words = std::vector<std::string>;
    struct Row {
        const char* desc;
        Words words;
        bool ok;
        std::string sku, server;
        Words relaunch;
    } rows[] = {
        {"no arguments", {}, false, "", "", {}},
        {"sku", {"--product-sku", "abc"}, true, "abc", "", {}},
        {"sku then server", {"--product-sku", "abc", "--server", "host:8080"}, true, "abc", "host:8080", {}},
        {"sku given twice", {"--product-sku", "A", "--product-sku", "B"}, true, "B", "", {}},
        {"server given twice", {"--product-sku", "A", "--server", "s1", "--server", "s2"}, true, "A", "s2", {}},
        {"sku option last", {"--product-sku", "A", "--product-sku"}, false, "", "", {}},
        {"empty sku", {"--product-sku", ""}, false, "", "", {}},
        {"server last", {"--product-sku", "A", "--server"}, true, "A", "", {}},
        {"option name as sku", {"--product-sku", "--server", "x"}, true, "--server", "", {}},
        {"unknown words", {"-v", "--product-sku", "A", "stray", "--SERVER", "h"}, true, "A", "", {}},
        {"words after separator",
         {"--product-sku", "A", "--", "/Applications/My App.app", "--product-sku", "B"},
         true,
         "A",
         "",
         {"\"/Applications/My App.app\"", "\"--product-sku\"", "\"B\""}},
        {"separator last", {"--product-sku", "A", "--"}, true, "A", "", {}},
        {"sku only after separator", {"--", "--product-sku", "A"}, false, "", "", {}},
        {"quoting",
         {"--product-sku", "A", "--", "\"quoted\"", "", "\"left", "right\"", "--"},
         true,
         "A",
         "",
         {"\"quoted\"", "\"\"", "\"left\"", "\"right\"", "\"--\""}},
    };
    for (const Row& row : rows) {
        const auto parsed = ParseCommandLine(row.words);
        // ASSERT ends the test at the first row whose success or failure differs, before its
        // fields are compared.
        ASSERT_EQ(parsed.has_value(), row.ok) << row.desc;
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->mSku, row.sku) << row.desc;
        EXPECT_EQ(parsed->mServer, row.server) << row.desc;
        EXPECT_EQ(parsed->mRelaunch, row.relaunch) << row.desc;
    }
}

// --release-key values are collected in order, up to "--". A --release-key with no value makes the
// line bad. --installed-version must be a version, so "2.x", "", a five-piece value and "70000"
// are refused. A release key may be 64 hexadecimal digits, a PEM public key file or a file holding
// the digits.
TEST(CommandLineTest, ReleaseKeysAreCollectedAndRead)
{
    using Words = std::vector<std::string>;
    const auto twoKeys = ParseCommandLine(
        {"--release-key", "k1", "--product-sku", "A", "--release-key", "k2", "--", "--release-key", "k3"});
    ASSERT_TRUE(twoKeys);
    EXPECT_EQ(twoKeys->mReleaseKeys, (Words{"k1", "k2"}));
    EXPECT_EQ(twoKeys->mRelaunch, (Words{"\"--release-key\"", "\"k3\""}));
    EXPECT_FALSE(ParseCommandLine({"--product-sku", "A", "--release-key"}));
    // The installed version a host may pass: a version, or the command line is bad.
    EXPECT_EQ(ParseCommandLine({"--product-sku", "A", "--installed-version", "2.1"})->mInstalledVersion, "2.1");
    EXPECT_EQ(ParseCommandLine({"--product-sku", "A"})->mInstalledVersion, "");
    for (const char* bad : {"2.x", "", "1.2.3.4.5", "70000"})
        EXPECT_FALSE(ParseCommandLine({"--product-sku", "A", "--installed-version", bad})) << bad;
    EXPECT_FALSE(ParseCommandLine({"--product-sku", "A", "--installed-version"}));

    Vandrel::TestSupport::TempDir dir;
    const Vandrel::TestSupport::TestSigningKey maker(dir.Str(), "maker");
    const std::string pem = (dir.Path() / "maker.pub").string();
    // The PEM file holds the public half of the test signing key, written by openssl from its
    // private key file.
    ASSERT_EQ(Vandrel::Platform::RunProcess({"openssl", "pkey", "-in", maker.privateKeyPath, "-pubout", "-out", pem})
                  .exitStatus,
              0);
    dir.WriteFile("hex.txt", maker.publicKeyHex + "\n");
    dir.WriteFile("big.pem", std::string(5000, 'x'));
    dir.WriteFile("other.txt", "not a key");
    const struct {
        std::string word;
        bool ok;
    } rows[] = {
        {maker.publicKeyHex, true},
        {pem, true},
        {(dir.Path() / "hex.txt").string(), true},
        {maker.publicKeyHex.substr(2), false},
        {(dir.Path() / "missing.pem").string(), false},
        {(dir.Path() / "big.pem").string(), false},
        {(dir.Path() / "other.txt").string(), false},
    };
    for (const auto& row : rows) {
        Vandrel::Signing::PublicKey key{};
        std::string error;
        EXPECT_EQ(ReadReleaseKey(row.word, key, error), row.ok) << row.word << ": " << error;
        if (row.ok)
            EXPECT_EQ(key, maker.publicKey) << row.word;
        else
            EXPECT_FALSE(error.empty()) << row.word;
    }
}

// Exactly one quote is removed from each end, so inner quotes stay and "\"\"" becomes "".
TEST(CommandLineTest, RelaunchPathLosesOneQuoteEachSide)
{
    EXPECT_EQ(RelaunchPath("\"/bin/true\""), "/bin/true");
    EXPECT_EQ(RelaunchPath("\"\"x\"\""), "\"x\"");
    EXPECT_EQ(RelaunchPath("\"\""), "");
}

namespace {

using Vandrel::Platform::ProcessOptions;
using Vandrel::Platform::RunProcess;

// Options that capture the program's output, with `environment` laid over the test's own.
ProcessOptions Captured(std::vector<std::string> environment = {})
{
    ProcessOptions options;
    options.captureOutput = true;
    options.environment = std::move(environment);
    return options;
}

// The two usage lines, each ending in a newline, are what a bad command line prints.
const std::string kUsage = std::string(kUsageLines[0]) + "\n" + kUsageLines[1] + "\n";

}  // namespace

// The probe execs the words after "--", so the recorder sees them with their quotes, argv[0]
// included: an already quoted "\"pre\"" arrives unchanged and "" arrives as "\"\"".
TEST(RelaunchTest, RelaunchedProgramReceivesQuotedArguments)
{
    Vandrel::TestSupport::TempDir dir;
    const std::string record = (dir.Path() / "argv.txt").string();
    const auto run = RunProcess({RELAUNCH_PROBE, "--product-sku", "A", "--", ARGV_RECORDER, "my arg", "", "\"pre\""},
                                Captured({"RECORD_FILE=" + record}));
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.error;
    EXPECT_EQ(Vandrel::TestSupport::ReadFile(record), "\"" ARGV_RECORDER "\"\n\"my arg\"\n\"\"\n\"pre\"\n");
}

TEST(RelaunchTest, FailedExecExitsWithStatusOne)
{
    Vandrel::TestSupport::TempDir dir;
    // The program to exec does not exist, and the probe must exit with status 1.
    const auto run = RunProcess({RELAUNCH_PROBE, "--product-sku", "A", "--", dir.Str() + "/missing", "x"}, Captured());
    EXPECT_EQ(run.exitStatus, 1) << run.error;
}

#ifdef UPDATER_APP
// Each bad command line makes the app exit 1 and print the usage text to standard output. A
// release key that cannot be read prints its own line first. DISPLAY and WAYLAND_DISPLAY are named
// in the environment without values.
TEST(UpdaterAppTest, BadCommandLinePrintsUsageWithoutDisplay)
{
    const struct {
        std::vector<std::string> arguments;
        std::string before;  // printed before the usage text
    } rows[] = {
        {{}, ""},
        {{"--product-sku"}, ""},
        {{"--product-sku", ""}, ""},
        {{"--product-sku", "A", "--product-sku"}, ""},
        {{"--product-sku", "A", "--installed-version", "two"}, ""},
        {{"x", "y", "z"}, ""},
        {{"--product-sku", "A", "--release-key", "/no/such/key.pem"},
         "Bad release key /no/such/key.pem: neither 64 hexadecimal digits nor a readable file\n"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> argv = {UPDATER_APP};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        const auto run = RunProcess(argv, Captured({"DISPLAY", "WAYLAND_DISPLAY"}));
        EXPECT_EQ(run.exitStatus, 1) << row.arguments.size() << " arguments";
        EXPECT_EQ(run.output, row.before + kUsage) << row.arguments.size() << " arguments";
    }
}

TEST(UpdaterAppTest, GoodCommandLineWithoutAServerToAskEndsWithStatusOne)
{
    // Nothing listens on port 1: the product has no known release, so the update cannot start
    // and the process ends before any window is shown (no display is needed).
    Vandrel::TestSupport::TempDir home;
    // HOME and XDG_RUNTIME_DIR point into a temporary folder for this run.
    const auto run = RunProcess({UPDATER_APP, "--product-sku", "A", "--server", "127.0.0.1:1", "--", "/bin/true"},
                                Captured({"DISPLAY", "HOME=" + home.Str(), "XDG_RUNTIME_DIR=" + home.Str()}));
    EXPECT_EQ(run.exitStatus, 1);
    // The line is good, so no usage text is printed even though the run fails.
    EXPECT_EQ(run.output.find("Usage"), std::string::npos);
}
#endif
