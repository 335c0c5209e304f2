/*
 * Finds bundle resources next to the running binary that GetDyLibFullPath reports; an unknown
 * binary gives an empty folder, so BundleResourcePath then yields a root-level "/name".
 */
#include "BundleResources.h"

#include "DyLibPath.h"

#include <boost/filesystem/path.hpp>

namespace Vandrel::Platform {

std::string BundleResourcesDirectory()
{
    const std::string executable = GetDyLibFullPath();
    if (executable.empty())
        return {};
    return boost::filesystem::path(executable).parent_path().string();
}

std::string BundleResourcePath(const std::string& name)
{
    return BundleResourcesDirectory() + "/" + name;
}

}  // namespace Vandrel::Platform
