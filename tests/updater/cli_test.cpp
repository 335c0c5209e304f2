#include "CommandLine.h"
#include "Process.h"
#include "Relaunch.h"
#include "TempDir.h"

#include <gtest/gtest.h>

using namespace Vandrel::Updater;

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
         true, "A", "", {"\"/Applications/My App.app\"", "\"--product-sku\"", "\"B\""}},
        {"separator last", {"--product-sku", "A", "--"}, true, "A", "", {}},
        {"sku only after separator", {"--", "--product-sku", "A"}, false, "", "", {}},
        {"quoting", {"--product-sku", "A", "--", "\"quoted\"", "", "\"left", "right\"", "--"},
         true, "A", "", {"\"quoted\"", "\"\"", "\"left\"", "\"right\"", "\"--\""}},
    };
    for (const Row& row : rows) {
        const auto parsed = ParseCommandLine(row.words);
        ASSERT_EQ(parsed.has_value(), row.ok) << row.desc;
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->mSku, row.sku) << row.desc;
        EXPECT_EQ(parsed->mServer, row.server) << row.desc;
        EXPECT_EQ(parsed->mRelaunch, row.relaunch) << row.desc;
    }
}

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

const std::string kUsage = std::string(kUsageLines[0]) + "\n" + kUsageLines[1] + "\n";

} // namespace

TEST(RelaunchTest, RelaunchedProgramReceivesQuotedArguments)
{
    Vandrel::TestSupport::TempDir dir;
    const std::string record = (dir.Path() / "argv.txt").string();
    const auto run = RunProcess({RELAUNCH_PROBE, "--product-sku", "A", "--", ARGV_RECORDER, "my arg", "", "\"pre\""},
                                Captured({"RECORD_FILE=" + record}));
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.error;
    EXPECT_EQ(Vandrel::TestSupport::ReadFile(record),
              "\"" ARGV_RECORDER "\"\n\"my arg\"\n\"\"\n\"pre\"\n");
}

TEST(RelaunchTest, FailedExecExitsWithStatusOne)
{
    Vandrel::TestSupport::TempDir dir;
    const auto run = RunProcess({RELAUNCH_PROBE, "--product-sku", "A", "--", dir.Str() + "/missing", "x"}, Captured());
    EXPECT_EQ(run.exitStatus, 1) << run.error;
}

#ifdef UPDATER_APP
TEST(UpdaterAppTest, BadCommandLinePrintsUsageWithoutDisplay)
{
    const std::vector<std::vector<std::string>> bad = {
        {}, {"--product-sku"}, {"--product-sku", ""}, {"--product-sku", "A", "--product-sku"}, {"x", "y", "z"}};
    for (const auto& arguments : bad) {
        std::vector<std::string> argv = {UPDATER_APP};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto run = RunProcess(argv, Captured({"DISPLAY", "WAYLAND_DISPLAY"}));
        EXPECT_EQ(run.exitStatus, 1) << arguments.size() << " arguments";
        EXPECT_EQ(run.output, kUsage) << arguments.size() << " arguments";
    }
}

TEST(UpdaterAppTest, GoodCommandLineWithoutAServerToAskEndsWithStatusOne)
{
    // Nothing listens on port 1: the product has no known release, so the update cannot start
    // and the process ends before any window is shown (no display is needed).
    Vandrel::TestSupport::TempDir home;
    const auto run = RunProcess({UPDATER_APP, "--product-sku", "A", "--server", "127.0.0.1:1", "--", "/bin/true"},
                                Captured({"DISPLAY", "HOME=" + home.Str()}));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output.find("Usage"), std::string::npos);
}
#endif
