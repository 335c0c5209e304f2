#pragma once
// Resources: the program's configuration paths, created once on first use.

#include "CSingleton.h"

#include <string>

namespace Vandrel {

class Resources : public CSingleton<Resources> {
public:
    Resources();

    // Folder of shared program data ("/Library"), without trailing separators.
    const std::string& GetProgramDataPath() const { return mProgramDataPath; }
    // The running executable's file name without its extension; empty if it cannot be found.
    const std::string& GetProductName() const { return mProductName; }
    // Folder of bundled resources. Nothing sets it yet: when empty, every call logs
    // "Resources Folder not yet defined" and the empty text is returned.
    const std::string& GetResourcesFolder() const;

    // The product name of an executable path: file name up to its last ".".
    static std::string ProductNameFromPath(const std::string& path);

private:
    std::string mProgramDataPath;
    std::string mProductName;
    std::string mResourcesFolder;
};

}  // namespace Vandrel
