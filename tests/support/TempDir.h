#pragma once
// TempDir: a fresh directory under the system's temporary folder, removed with its contents when
// the object goes.

#include <boost/filesystem/path.hpp>

#include <string>

namespace Vandrel::TestSupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& Path() const { return mPath; }
    std::string Str() const { return mPath.string(); }
    // Writes `content` to the relative path `name` (creating folders) and returns the full path.
    std::string WriteFile(const std::string& name, const std::string& content) const;

private:
    boost::filesystem::path mPath;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

}  // namespace Vandrel::TestSupport
