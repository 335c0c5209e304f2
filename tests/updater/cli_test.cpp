#include "CommandLine.h"
#include "Relaunch.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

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

struct ProcessResult {
    int status = -1;
    std::string out;
};

// Runs a shell command line built only from test-controlled words; returns exit status and stdout.
ProcessResult RunCommand(const std::string& command)
{
    ProcessResult run;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

const std::string kUsage = std::string(kUsageLines[0]) + "\n" + kUsageLines[1] + "\n";

} // namespace

TEST(RelaunchTest, RelaunchedProgramReceivesQuotedArguments)
{
    Vandrel::TestSupport::TempDir dir;
    const std::string record = (dir.Path() / "argv.txt").string();
    const ProcessResult run = RunCommand("RECORD_FILE='" + record + "' '" RELAUNCH_PROBE "' --product-sku A -- '" ARGV_RECORDER
                               "' 'my arg' '' '\"pre\"'");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Vandrel::TestSupport::ReadFile(record),
              "\"" ARGV_RECORDER "\"\n\"my arg\"\n\"\"\n\"pre\"\n");
}

TEST(RelaunchTest, FailedExecExitsWithStatusOne)
{
    Vandrel::TestSupport::TempDir dir;
    const ProcessResult run = RunCommand("'" RELAUNCH_PROBE "' --product-sku A -- '" + dir.Str() + "/missing' x");
    EXPECT_EQ(run.status, 1);
}

#ifdef UPDATER_APP
TEST(UpdaterAppTest, BadCommandLinePrintsUsageWithoutDisplay)
{
    const char* bad[] = {"", "--product-sku", "--product-sku ''", "--product-sku A --product-sku", "x y z"};
    for (const char* arguments : bad) {
        const ProcessResult run = RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY '" UPDATER_APP "' " + std::string(arguments));
        EXPECT_EQ(run.status, 1) << arguments;
        EXPECT_EQ(run.out, kUsage) << arguments;
    }
}

TEST(UpdaterAppTest, GoodCommandLineWithoutAServerToAskEndsWithStatusOne)
{
    // Nothing listens on port 1: the product has no known release, so the update cannot start
    // and the process ends before any window is shown (no display is needed).
    Vandrel::TestSupport::TempDir home;
    const ProcessResult run = RunCommand("env -u DISPLAY HOME='" + home.Str() + "' '" UPDATER_APP
                                         "' --product-sku A --server 127.0.0.1:1 -- /bin/true");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find("Usage"), std::string::npos);
}
#endif
