#pragma once
// FileTree: what a folder holds, as one value that a test compares with what it expects.

#include <boost/filesystem/path.hpp>

#include <map>
#include <string>

namespace Vandrel::TestSupport {

// Relative path -> content; a folder's path ends in "/" (with empty content), a link's content is
// "-> target" (links are not followed).
using Tree = std::map<std::string, std::string>;

// Every file, folder and link below `root`.
Tree ReadTree(const boost::filesystem::path& root);

}  // namespace Vandrel::TestSupport
