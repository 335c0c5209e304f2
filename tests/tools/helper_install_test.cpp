#include "Process.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

using namespace Vandrel;
namespace fs = boost::filesystem;

namespace {

const char* const kLabel = "com.Vandrel.InstallHelper";

// The line of /proc/<pid>/<file> that starts with `key`, without the key; "" when there is none.
std::string ProcLine(pid_t pid, const std::string& file, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size(), key) == 0)
            return line.substr(key.size());
    return {};
}

// Every entry below `root` that a user other than root could change: not root's, or writable by its
// group or others (sockets excepted: connecting to one needs its write permission, and the helper checks
// who connects).
std::vector<std::string> OpenToOthers(const fs::path& root)
{
    std::vector<std::string> found;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        struct stat info {};
        if (lstat(it->path().c_str(), &info) != 0 || S_ISSOCK(info.st_mode))
            continue;
        if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            found.push_back(it->path().string());
    }
    return found;
}

}  // namespace

// pkexec starts the installing program with the invoker's umask and resource limits. Neither may reach
// what is installed, nor the helper that then runs as root.
TEST(HelperInstallTest, AnInstallUnderAnOpenUmaskAndAFileSizeLimitLeavesNothingOpenToOthers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "installing the helper as pkexec does needs root";
    TestSupport::TempDir dir;
    fs::create_directories(dir.Path() / "shipped");
    fs::copy_file(HELPER_PROGRAM, dir.Path() / "shipped" / kLabel);
    fs::copy_file(fs::path(HELPER_PROGRAM).parent_path() / "InstallHelper-Info.plist",
                  dir.Path() / "shipped/InstallHelper-Info.plist");
    const uid_t requester = 65534;

    Platform::ProcessOptions options;
    options.environment = {"PKEXEC_UID=" + std::to_string(requester), "VANDREL_TEST_INSTALL_FOLDER=" + dir.Str()};
    options.outputFile = dir.Str() + "/install.log";
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const rlimit small{64 << 10, saved.rlim_max};  // far below the program's size
    const mode_t savedMask = umask(0);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Platform::ProcessResult result = Platform::RunProcess({INSTALL_IN_FOLDER, "--install", kLabel}, options);
    setrlimit(RLIMIT_FSIZE, &saved);
    umask(savedMask);
    EXPECT_EQ(result.exitStatus, 0) << TestSupport::ReadFile(dir.Str() + "/install.log");

    const std::string pidFile = dir.Str() + "/run/" + kLabel + ".sock.pid";
    pid_t helper = 0;
    std::ifstream(pidFile) >> helper;
    ASSERT_GT(helper, 1) << TestSupport::ReadFile(dir.Str() + "/install.log");
    // The helper runs detached: it is stopped whatever the test finds.
    const std::shared_ptr<void> stop(nullptr, [&](void*) {
        if (kill(helper, SIGTERM) == 0)
            for (int i = 0; i < 2000 && fs::exists(pidFile); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    EXPECT_EQ(ProcLine(helper, "status", "Umask:\t"), "0022");
    EXPECT_NE(ProcLine(helper, "limits", "Max file size").find("unlimited"), std::string::npos);

    fs::remove_all(dir.Path() / "shipped");
    EXPECT_EQ(OpenToOthers(dir.Path()), std::vector<std::string>{});
    struct Row {
        const char* name;
        unsigned mode;
    };
    for (const Row& row : {Row{"installed", 0755}, Row{"run", 0755}, Row{"installed/com.Vandrel.InstallHelper", 0755},
                           Row{"installed/com.Vandrel.InstallHelper.conf", 0644},
                           Row{"installed/com.Vandrel.InstallHelper-Info.plist", 0644}}) {
        struct stat info {};
        ASSERT_EQ(lstat((dir.Path() / row.name).c_str(), &info), 0) << row.name;
        EXPECT_EQ(info.st_mode & 07777, row.mode) << row.name;
    }
    const std::string description = TestSupport::ReadFile(dir.Str() + "/installed/" + kLabel + ".conf");
    EXPECT_NE(description.find("allow-uid=" + std::to_string(requester) + "\n"), std::string::npos) << description;
}
