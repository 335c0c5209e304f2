// Reads arbitrary bytes as the journal of a staged swap cut short in a small target folder (with a
// staging folder holding one staged file), and lets recovery finish or give it up. Aborts when
//  - anything outside the target folder changed (a file beside it stays as it was);
//  - a journal that recovery reports finished is left behind;
//  - recovery fails and neither keeps the journal for a later start nor reports why.
// A journal's final file may name any path: inputs naming one are skipped, so that the run never
// writes outside its folder.

#include "FuzzFile.h"
#include "StagedSwap.h"

#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = boost::filesystem;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string Read(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 16 * 1024)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find("final") != std::string::npos)
        return 0;
    const fs::path work = Vandrel::Fuzz::WorkFolder();
    const fs::path target = work / "target";
    boost::system::error_code ec;
    fs::remove_all(target, ec);
    fs::create_directories(target / "App");
    fs::create_directories(target / ".vandrel-staging.AbCdEf/release/App");
    std::ofstream((target / "App/tool").string()) << "old";
    std::ofstream((target / ".vandrel-staging.AbCdEf/release/App/tool").string()) << "new";
    std::ofstream((work / "beside").string()) << "beside";
    Vandrel::Fuzz::WriteInput("target/.vandrel-swap.journal", data, size);

    std::string done;
    std::string error;
    const bool recovered = Vandrel::StagedSwap::Recover(target.string(), Vandrel::StagedSwap::Wait::kYes, done, error);
    Check(Read(work / "beside") == "beside");
    const bool journalLeft = fs::exists(fs::symlink_status(target / ".vandrel-swap.journal", ec));
    if (recovered)
        Check(!journalLeft);
    else
        Check(!error.empty());
    return 0;
}
