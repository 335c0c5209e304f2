/*
 * Tests RunProcess and ChildProcess by running real programs from /bin and from temporary folders.
 * The cases cover exit codes and signals, output capture with empty input, environment handling,
 * PATH lookup, the working folder, programs that cannot start, which descriptors a child inherits,
 * output files, and signalling, killing and detaching a child.
 */
#include "Process.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

using namespace Vandrel::Platform;
using Vandrel::TestSupport::TempDir;

namespace {

// Options that collect the child's standard output and error together into the result's output.
ProcessOptions Captured()
{
    ProcessOptions options;
    options.captureOutput = true;
    return options;
}

}  // namespace

TEST(ProcessTest, ReportsExitCodesAndSignals)
{
    // A child killed by a signal reports 128 plus the signal number, as a shell does, so SIGTERM
    // (15) gives 143.
    struct Row {
        std::vector<std::string> argv;
        int exitStatus;
        const char* desc;
    } rows[] = {
        {{"/bin/true"}, 0, "success"},
        {{"/bin/sh", "-c", "exit 3"}, 3, "exit code"},
        {{"sh", "-c", "exit 255"}, 255, "largest exit code, program looked up in PATH"},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "killed by a signal"},
        {{"/bin/sh", "-c", "kill -PIPE $$"}, 128 + SIGPIPE, "a signal the caller may ignore has its default action"},
    };
    // The test itself ignores SIGPIPE, yet the last row expects the child to die by it, so the
    // child must start with default signal actions. The previous setting is restored after the
    // loop.
    signal(SIGPIPE, SIG_IGN);
    for (const Row& row : rows) {
        const ProcessResult result = RunProcess(row.argv);
        EXPECT_TRUE(result.started) << row.desc << ": " << result.error;
        EXPECT_EQ(result.exitStatus, row.exitStatus) << row.desc;
    }
    signal(SIGPIPE, SIG_DFL);
}

TEST(ProcessTest, CapturesOutputAndErrorWithNothingOnInput)
{
    // Arguments reach the program as they are: no shell splits or expands them.
    const ProcessResult result =
        RunProcess({"/bin/sh", "-c", "printf '%s|' \"$1\"; printf err >&2; cat; readlink /proc/self/fd/0", "sh",
                    "two words; $HOME *"},
                   Captured());
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.exitStatus, 0);
    // The argument arrives intact before the "|", followed by "err" from standard error in the
    // same stream. cat prints nothing because input is empty, and readlink shows that input is
    // /dev/null.
    EXPECT_EQ(result.output, "two words; $HOME *|err/dev/null\n");

    const ProcessResult large = RunProcess({"/bin/sh", "-c", "head -c 1000000 /dev/zero"}, Captured());
    // A million bytes exceed a pipe's buffer, so the output must be drained while the child runs
    // for the child to finish.
    EXPECT_EQ(large.output.size(), 1000000u) << "output larger than a pipe's buffer";
}

TEST(ProcessTest, CleanEnvironmentHoldsOnlyPathLangAndTheExtras)
{
    setenv("VANDREL_PROCESS_TEST", "inherited", 1);
    ProcessOptions options = Captured();
    options.cleanEnvironment = true;
    options.environment = {"EXTRA=1", "LANG=en_GB.UTF-8"};
    const ProcessResult clean = RunProcess({"/usr/bin/env"}, options);
    // A clean environment keeps only the fixed PATH followed by the extras in their given order.
    // The variable set above is absent.
    EXPECT_EQ(clean.output, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nEXTRA=1\nLANG=en_GB.UTF-8\n");

    // Without a clean environment, an extra with the same name overrides the inherited value.
    options.cleanEnvironment = false;
    options.environment = {"VANDREL_PROCESS_TEST=replaced"};
    const ProcessResult inherited = RunProcess({"/bin/sh", "-c", "echo \"$VANDREL_PROCESS_TEST\""}, options);
    EXPECT_EQ(inherited.output, "replaced\n");

    options.environment = {"VANDREL_PROCESS_TEST"};
    const ProcessResult removed = RunProcess({"/bin/sh", "-c", "echo \"${VANDREL_PROCESS_TEST-unset}\""}, options);
    EXPECT_EQ(removed.output, "unset\n") << "a bare name removes the variable";
    unsetenv("VANDREL_PROCESS_TEST");
}

TEST(ProcessTest, ProgramIsLookedUpInTheChildsPath)
{
    TempDir dir;
    const std::string tool = dir.WriteFile("bin/vandrel-tool", "#!/bin/sh\necho found\n");
    boost::filesystem::permissions(tool, boost::filesystem::owner_all);
    ProcessOptions options = Captured();
    // The program is found through the PATH given in the extras, not through the test's own PATH.
    options.environment = {"PATH=" + dir.Str() + "/bin"};
    const ProcessResult result = RunProcess({"vandrel-tool"}, options);
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.output, "found\n");
}

TEST(ProcessTest, RunsInTheWorkingFolder)
{
    TempDir dir;
    ProcessOptions options = Captured();
    options.workingDirectory = dir.Str();
    const ProcessResult result = RunProcess({"/bin/pwd", "-P"}, options);
    // pwd -P and canonical both resolve symbolic links, so a temporary folder under a linked path
    // still compares equal.
    EXPECT_EQ(result.output, boost::filesystem::canonical(dir.Path()).string() + "\n");
}

TEST(ProcessTest, ProgramsThatCannotStartAreReportedNotRun)
{
    TempDir dir;
    const std::string notExecutable = dir.WriteFile("plain", "#!/bin/sh\ntouch ran\n");
    struct Row {
        std::vector<std::string> argv;
        std::string workingDirectory;
        const char* desc;
    } rows[] = {
        {{dir.Str() + "/missing"}, "", "no such file"},
        {{"vandrel-no-such-program"}, "", "not in PATH"},
        {{notExecutable}, "", "not executable"},
        {{dir.Str()}, "", "a folder"},
        {{"/bin/true"}, dir.Str() + "/missing", "the working folder does not exist"},
        {{}, "", "no program"},
    };
    for (const Row& row : rows) {
        ProcessOptions options;
        options.workingDirectory = row.workingDirectory;
        const ProcessResult result = RunProcess(row.argv, options);
        EXPECT_FALSE(result.started) << row.desc;
        EXPECT_FALSE(result.error.empty()) << row.desc;
        EXPECT_EQ(result.exitStatus, -1) << row.desc;
    }
    // The non-executable script would create "ran" if it were ever run, so the file must not exist
    // after all the rows.
    EXPECT_FALSE(boost::filesystem::exists(dir.Path() / "ran"));
}

TEST(ProcessTest, ChildInheritsNoDescriptorButTheStandardOnesAndThePassedOne)
{
    TempDir dir;
    const std::string file = dir.WriteFile("open", "x");
    const int opened = open(file.c_str(), O_RDONLY);
    const int inheritable = dup2(opened, 150);  // deliberately without O_CLOEXEC
    // 200 is a second inheritable copy, above the numbers a child would normally receive. The
    // script checks it too.
    const int high = dup2(inheritable, 200);
    ASSERT_EQ(high, 200);
    const int passed = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    close(opened);  // only now, so that `passed` is not given its number
    // Listed apart from 3, which the passed file becomes in the child.
    ASSERT_NE(inheritable, 3);
    ASSERT_NE(passed, 3);
    // The script prints each listed descriptor that is open in the child, then reads descriptor 3
    // if it exists. The file holds "x".
    const std::string script =
        "for fd in 0 1 2 3 " + std::to_string(inheritable) + " " + std::to_string(passed) +
        " 200; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done; [ -e /proc/$$/fd/3 ] && cat <&3; true";
    ProcessOptions options = Captured();
    const ProcessResult alone = RunProcess({"/bin/sh", "-c", script}, options);
    options.passedDescriptor = passed;
    const ProcessResult withFile = RunProcess({"/bin/sh", "-c", script}, options);
    close(inheritable);
    close(high);
    close(passed);
    // Without a passed descriptor only 0, 1 and 2 are open. With one, it appears as 3, and its own
    // number and the inheritable copies stay closed.
    EXPECT_EQ(alone.output, "0 1 2 ");
    EXPECT_EQ(withFile.output, "0 1 2 3 x");
}

TEST(ProcessTest, OutputFileReceivesOutputAndError)
{
    TempDir dir;
    ProcessOptions options;
    options.outputFile = dir.Str() + "/log";
    const ProcessResult result = RunProcess({"/bin/sh", "-c", "echo out; echo err >&2"}, options);
    EXPECT_EQ(result.exitStatus, 0);
    // With only outputFile set, error text goes into the same file, after the output.
    EXPECT_EQ(Vandrel::TestSupport::ReadFile(options.outputFile), "out\nerr\n");

    options.errorFile = dir.Str() + "/errors";
    EXPECT_EQ(RunProcess({"/bin/sh", "-c", "echo out; echo err >&2"}, options).exitStatus, 0);
    // Once errorFile is set the two streams are split, and outputFile is rewritten rather than
    // appended to.
    EXPECT_EQ(Vandrel::TestSupport::ReadFile(options.outputFile), "out\n");
    EXPECT_EQ(Vandrel::TestSupport::ReadFile(options.errorFile), "err\n");
}

TEST(ProcessTest, ChildProcessCanBeSignalledAndIsKilledWithItsOwner)
{
    ChildProcess sleeper;
    ASSERT_TRUE(sleeper.Start({"/bin/sleep", "600"}));
    EXPECT_TRUE(sleeper.Running());
    EXPECT_TRUE(sleeper.Signal(SIGTERM));
    EXPECT_EQ(sleeper.Wait().exitStatus, 128 + SIGTERM);
    EXPECT_FALSE(sleeper.Running());
    EXPECT_FALSE(sleeper.Signal(SIGTERM)) << "an ended process is not signalled";

    pid_t pid = -1;
    {
        ChildProcess owned;
        ASSERT_TRUE(owned.Start({"/bin/sleep", "600"}));
        pid = owned.Pid();
    }
    // Signal 0 only checks that the pid exists. The check fails because the owner's destructor
    // killed and reaped the sleeper.
    EXPECT_NE(kill(pid, 0), 0) << "the destructor killed and reaped the process";

    {
        ChildProcess detached;
        ASSERT_TRUE(detached.Start({"/bin/sleep", "600"}));
        pid = detached.Pid();
        detached.Detach();
    }
    // After Detach the destructor leaves the process running, so the test kills and reaps it
    // itself.
    EXPECT_EQ(kill(pid, 0), 0) << "a detached process outlives its owner";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}
