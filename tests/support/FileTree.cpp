/*
 * Turns a folder into a sorted map of relative path to content, so a test compares the whole tree
 * with one equality check. Links are recorded by their target and never followed, folders get a
 * trailing "/", and files are read whole.
 */
#include "FileTree.h"

#include "TempDir.h"

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace Vandrel::TestSupport {

Tree ReadTree(const fs::path& root)
{
    Tree tree;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const std::string name = it->path().lexically_relative(root).string();  // links stay as they are
        // symlink_status looks at the entry itself, so a link is recorded as a link even when it
        // points to a folder.
        if (fs::is_symlink(it->symlink_status()))
            tree[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(it->symlink_status()))
            tree[name + "/"] = "";
        else
            tree[name] = ReadFile(it->path().string());
    }
    return tree;
}

}  // namespace Vandrel::TestSupport
