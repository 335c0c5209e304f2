// Reads arbitrary bytes as the journal of a staged swap cut short in a small target folder, and lets
// recovery finish or give it up. The folder holds an old release (App/tool, App/old, Old/file) and a
// staging folder ".vandrel-staging.AbCdEf" with a new one both as top-level entries (App/...) and as a
// staged tree (release/App/...). Since the files are made again for every input, their inodes are
// written as tokens that are replaced before the journal is read:
//   $S  the staged file release/App/tool       $L  the staged folder release/App/lib
//   $E  the staged entry App                   $T  the old file App/old
//   $F  the old entry Old                      $P  (hex) the path of the final file, "<target>/record"
// A final file may name any path: an input whose final line names another path than $P is skipped,
// so that the run never writes outside its folder. Aborts when
//  - anything outside the target folder changed (a file beside it stays as it was);
//  - a journal that recovery reports finished, or a staging folder, is left behind;
//  - recovery fails and neither keeps the journal with a staging folder for a later start nor says why.

#include "FuzzFile.h"
#include "StagedSwap.h"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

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

void Write(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << content;
}

std::string Inode(const fs::path& path)
{
    struct stat info;
    Check(lstat(path.c_str(), &info) == 0);
    return std::to_string(info.st_ino);
}

std::string Hex(const std::string& bytes)
{
    static const char* const kDigits = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        hex += kDigits[static_cast<unsigned char>(c) >> 4];
        hex += kDigits[static_cast<unsigned char>(c) & 0xF];
    }
    return hex;
}

void ReplaceAll(std::string& text, const std::string& token, const std::string& value)
{
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
}

// Whether every final line of `text` names the final file by its token (the journal reader splits the
// line's words the same way).
bool FinalFileIsTheToken(const std::string& text)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.substr(0, line.find(' ')) != "final")
            continue;
        std::istringstream words(line.substr(line.find(' ') + 1));
        std::string mode;
        std::string path;
        words >> mode >> path;
        if (path != "$P")
            return false;
    }
    return true;
}

bool HasStagingFolder(const fs::path& target)
{
    boost::system::error_code ec;
    for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(Vandrel::StagedSwap::kStagingPrefix, 0) == 0)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 16 * 1024)
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find("final") != std::string::npos && !FinalFileIsTheToken(text))
        return 0;
    const fs::path work = Vandrel::Fuzz::WorkFolder();
    const fs::path target = work / "target";
    const fs::path staging = target / ".vandrel-staging.AbCdEf";
    boost::system::error_code ec;
    fs::remove_all(target, ec);
    Write(target / "App/tool", "old");
    Write(target / "App/old", "dropped");
    Write(target / "Old/file", "dropped");
    for (const fs::path& tree : {staging, staging / "release"}) {
        Write(tree / "App/tool", "new");
        Write(tree / "App/lib/data", "new data");
    }
    Write(work / "beside", "beside");
    ReplaceAll(text, "$S", Inode(staging / "release/App/tool"));
    ReplaceAll(text, "$L", Inode(staging / "release/App/lib"));
    ReplaceAll(text, "$E", Inode(staging / "App"));
    ReplaceAll(text, "$T", Inode(target / "App/old"));
    ReplaceAll(text, "$F", Inode(target / "Old"));
    ReplaceAll(text, "$P", Hex((target / "record").string()));
    Write(target / Vandrel::StagedSwap::kJournalName, text);

    std::string done;
    std::string error;
    const bool recovered = Vandrel::StagedSwap::Recover(target.string(), Vandrel::StagedSwap::Wait::kYes, done, error);
    Check(Read(work / "beside") == "beside");
    const bool journalLeft = fs::exists(fs::symlink_status(target / Vandrel::StagedSwap::kJournalName, ec));
    if (recovered) {
        Check(!journalLeft && !HasStagingFolder(target));
    } else {
        Check(!error.empty());
        Check(!journalLeft || HasStagingFolder(target));
    }
    return 0;
}
