// Stand-in for the system package installer:
//   installer -verboseR -target / -pkg PACKAGE
// installs the "payload/" folder of PACKAGE (a zip archive) into the target volume. The target is
// taken relative to the root folder named by "target-root=" in installer.conf beside this tool
// ("/" without it), so tests can install into a folder of their own. Prints the installer's usual
// progress lines; exit status 0 when the install succeeded, 1 otherwise.
//
// The payload is installed as one staged swap of its files (StagedSwap::Swap::CommitFiles): the
// package is extracted into a staging folder inside the target volume, flushed once, journaled, and
// each file renamed into place with the old one moved aside; so a kill or a crash leaves the files of
// exactly the old or exactly the new release once the next run has finished what the journal lists,
// and removes what a killed run left behind. "swap-kill-after-step=N" in installer.conf stops the
// process right after journal step N (tests only: the file is root's, and the helper runs this tool
// with a clean environment).

#include "StagedSwap.h"
#include "StandInSupport.h"
#include "resources/ZipExtractor.h"

#include <boost/filesystem/path.hpp>

#include <sys/stat.h>

#include <iostream>

namespace fs = boost::filesystem;

namespace {

int Fail(const std::string& reason)
{
    std::cout << "installer: The install failed. (" << reason << ")" << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string target;
    std::string package;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "-verboseR" || option == "-verbose")
            continue;
        if ((option == "-target" || option == "-pkg") && i + 1 < argc)
            (option == "-target" ? target : package) = argv[++i];
        else
            return Fail("unknown option " + option);
    }
    if (target.empty() || package.empty() || target.front() != '/' || package.front() != '/') {
        std::cerr << "usage: installer -verboseR -target / -pkg PACKAGE   (absolute paths)" << std::endl;
        return 1;
    }
    const auto settings = Vandrel::SystemTools::ReadToolSettings("installer");
    const auto configured = settings.find("target-root");
    const std::string root = configured != settings.end() && !configured->second.empty() ? configured->second : "/";
    if (root.front() != '/')
        return Fail("target-root must be an absolute path");
    if (const auto kill = settings.find("swap-kill-after-step"); kill != settings.end())
        Vandrel::StagedSwap::KillAfterStepSetting().Set(kill->second);
    struct stat rootInfo;
    if (stat(root.c_str(), &rootInfo) != 0 || !S_ISDIR(rootInfo.st_mode))
        return Fail(root + " is not a folder");

    std::cout << "installer: Package name is " << fs::path(package).stem().string() << std::endl;
    std::cout << "installer: Installing at base path " << target << std::endl;
    const std::string destination = (fs::path(root) / fs::path(target).relative_path()).lexically_normal().string();
    std::string error;
    std::string recovered;
    Vandrel::StagedSwap::Swap swap;
    const bool begun = swap.Begin(destination, recovered, error);
    if (!recovered.empty())
        std::cout << "installer: " << recovered << std::endl;
    if (!begun)
        return Fail(error);
    if (!Vandrel::UpdateManager::ExtractZipArchive(package, swap.StagingPath(), error))
        return Fail(error);
    const std::string payload = swap.StagingPath() + "/payload";
    struct stat payloadInfo;
    if (lstat(payload.c_str(), &payloadInfo) != 0 || !S_ISDIR(payloadInfo.st_mode))
        return Fail("the package has no payload folder");
    if (!swap.CommitFiles("payload", error))
        return Fail(error);
    std::cout << "installer: The install was successful." << std::endl;
    return 0;
}
