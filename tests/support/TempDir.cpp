/*
 * Makes a uniquely named directory under the system temporary folder and removes it recursively on
 * destruction. Errors are ignored there, so the destructor never throws. Files are written and
 * read in binary mode, so bytes pass unchanged.
 */
#include "TempDir.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;

namespace Vandrel::TestSupport {

// Each % becomes a random hex digit, so concurrent tests get different folders.
TempDir::TempDir() : mPath(fs::temp_directory_path() / fs::unique_path("vandrel-test-%%%%-%%%%-%%%%"))
{
    fs::create_directories(mPath);
}

TempDir::~TempDir()
{
    boost::system::error_code ignored;
    fs::remove_all(mPath, ignored);
}

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const
{
    const fs::path path = mPath / name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary);
    out << content;
    return path.string();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace Vandrel::TestSupport
