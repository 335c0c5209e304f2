#include "DyLibPath.h"

#include "stlutils.h"

#include <dlfcn.h>
#include <unistd.h>

#include <iostream>

namespace Vandrel {

std::string CollapseCurrentDirSegments(std::string path)
{
    return stlutils::replace_all(path, "/./", "/");
}

std::string GetDyLibFullPath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&GetDyLibFullPath), &info) == 0 || info.dli_fname == nullptr) {
        std::cerr << "dladdr failed" << std::endl;
        return {};
    }
    std::string path = info.dli_fname;
    if (!path.empty() && path.front() != '/') {
        // The loader reports the main program as it was started (argv[0]); anchor it to the
        // working directory so the result is a full path.
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr)
            path = std::string(cwd) + "/" + path;
    }
    return CollapseCurrentDirSegments(std::move(path));
}

}  // namespace Vandrel
