#pragma once
// BundleResources: where the files shipped with the updater (the privileged helper and its property
// list) are found. On Linux that is the folder of the running executable; on macOS the application
// bundle's resources.
//
// Callable from any thread.

#include <string>

namespace Vandrel::Platform {

// The folder of the shipped resources; empty when the running executable cannot be found.
std::string BundleResourcesDirectory();
// That folder + "/" + name.
std::string BundleResourcePath(const std::string& name);

}  // namespace Vandrel::Platform
