#pragma once
#include <string>

namespace Vandrel {

// Full path of the file of the running executable (the image that contains this function), UTF-8.
// A relative loader path is made absolute against the working directory, and every "/./" is
// collapsed to "/". Empty, with "dladdr failed" on standard error, when the loader cannot tell.
std::string GetDyLibFullPath();

// Replaces each "/./" by "/", scanning on right after the inserted "/" (so "/././" keeps one "/./").
std::string CollapseCurrentDirSegments(std::string path);

}  // namespace Vandrel
