/*
 * Fills the Resources singleton once, when it is constructed: the program data folder comes from a
 * fixed "/Library/" passed through FileUtils::ExpandHome, and the product name from the running
 * executable's path.
 */
#include "resources.h"

#include "DyLibPath.h"
#include "FileUtils.h"
#include "logger/LogCategories.h"

namespace Vandrel {

namespace {
const char* const kProgramDataFolder = "/Library/";
}

Resources::Resources()
{
    mProgramDataPath = FileUtils::ExpandHome(kProgramDataFolder);
    Log(LogCategory::kDescription, info, "[CONF] ProgramData Path : ", mProgramDataPath);
    // The raw path has just been logged with its trailing separators; here they are trimmed:
    // "/Library/" keeps up to 'y' and becomes "/Library", while a path made only of separators
    // leaves npos and is emptied.
    const std::size_t last = mProgramDataPath.find_last_not_of("/\\");
    mProgramDataPath.erase(last == std::string::npos ? 0 : last + 1);

    const std::string executable = GetDyLibFullPath();
    Log(LogCategory::kDescription, notice, "[CONF] GetDyLibFullPath filename:", executable);
    // With no executable path, mProductName stays empty.
    if (executable.empty()) {
        Log(LogCategory::kDescription, notice, "[CONF] DyLibFullPath not found - Path : ", executable);
        return;
    }
    mProductName = ProductNameFromPath(executable);
    Log(LogCategory::kDescription, notice, "[CONF] productname:", mProductName);
}

std::string Resources::ProductNameFromPath(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only '/' separates folders; "/x/App.dylib" gives "App", "lib.so.1" gives "lib.so", and a
    // name with no '.' is returned whole.
    return file.substr(0, file.rfind('.'));
}

const std::string& Resources::GetResourcesFolder() const
{
    if (mResourcesFolder.empty())
        Log(LogCategory::kDescription, error, "Resources Folder not yet defined");
    return mResourcesFolder;
}

}  // namespace Vandrel
