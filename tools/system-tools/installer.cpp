// Stand-in for the system package installer:
//   installer -verboseR -target / -pkg PACKAGE
// installs the "payload/" folder of PACKAGE (a zip archive) into the target volume. The target is
// taken relative to the root folder named by "target-root=" in installer.conf beside this tool
// ("/" without it), so tests can install into a folder of their own. Prints the installer's usual
// progress lines; exit status 0 when the install succeeded, 1 otherwise.

#include "StandInSupport.h"
#include "resources/ZipExtractor.h"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

namespace fs = boost::filesystem;

namespace {

int Fail(const std::string& reason)
{
    std::cout << "installer: The install failed. (" << reason << ")" << std::endl;
    return 1;
}

// A folder of its own for the package's content, removed when the install ends.
class Staging {
public:
    Staging()
    {
        std::string pattern = (fs::temp_directory_path() / "vandrel-installer-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            mPath = pattern;
    }
    ~Staging()
    {
        boost::system::error_code ec;
        if (!mPath.empty())
            fs::remove_all(mPath, ec);
    }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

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
    struct stat rootInfo;
    if (stat(root.c_str(), &rootInfo) != 0 || !S_ISDIR(rootInfo.st_mode))
        return Fail(root + " is not a folder");

    std::cout << "installer: Package name is " << fs::path(package).stem().string() << std::endl;
    std::cout << "installer: Installing at base path " << target << std::endl;
    Staging staging;
    if (staging.Path().empty())
        return Fail("cannot create a staging folder");
    std::string error;
    if (!Vandrel::UpdateManager::ExtractZipArchive(package, staging.Path(), error))
        return Fail(error);
    const std::string payload = staging.Path() + "/payload";
    struct stat payloadInfo;
    if (lstat(payload.c_str(), &payloadInfo) != 0 || !S_ISDIR(payloadInfo.st_mode))
        return Fail("the package has no payload folder");
    const std::string destination = (fs::path(root) / fs::path(target).relative_path()).lexically_normal().string();
    if (!Vandrel::SystemTools::InstallTree(payload, destination, rootInfo.st_uid, error))
        return Fail(error);
    std::cout << "installer: The install was successful." << std::endl;
    return 0;
}
