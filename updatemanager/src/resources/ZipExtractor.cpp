#include "resources/ZipExtractor.h"

#include "FileUtils.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Zip/Decompress.h>
#include <Poco/Zip/SkipCallback.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

namespace fs = boost::filesystem;

namespace Vandrel::UpdateManager {

namespace {

// Records the names of the local file headers, the ones Decompress extracts, and skips their data.
class EntryNames : public Poco::Zip::SkipCallback {
public:
    bool handleZipEntry(std::istream& zipStream, const Poco::Zip::ZipLocalFileHeader& header) override
    {
        mNames.insert(header.getFileName());
        return SkipCallback::handleZipEntry(zipStream, header);
    }
    std::set<std::string> mNames;
};

// Decompress reports an entry it could not extract as an event and carries on; any event fails the
// extraction.
struct ErrorEvents {
    void OnError(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& event)
    {
        // A write that failed for space surfaces only as a short file ("CRC mismatch"); the system's
        // reason is still in errno, which the extraction cleared before it started.
        const int reason = errno;
        if (mFirst.empty()) {
            mFirst = event.first.getFileName() + ": " + event.second;
            if (reason == ENOSPC || reason == EDQUOT)
                mFirst += " (" + std::string(std::strerror(reason)) + ")";
        }
        ++mCount;
    }
    std::string mFirst;
    int mCount = 0;
};

// Why the entry name cannot stay inside the target; empty when it can.
std::string NameProblem(const std::string& name)
{
    if (name.empty())
        return "an entry has no name";
    if (name.front() == '/')
        return "the entry " + name + " has an absolute path";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return "an entry name holds a control character";
        if (c == '\\')
            return "the entry " + name + " holds a backslash";
    }
    for (const std::string& segment : FileUtils::PathSegments(name))
        if (segment == "..")
            return "the entry " + name + " leads out of the target folder";
    return {};
}

// The Unix file mode recorded for an entry; 0 when the archive records none.
unsigned EntryMode(const Poco::Zip::ZipFileInfo& info)
{
    // Read from the central directory header itself: the upper byte of "version made by" (offset 5)
    // names the system, 3 being Unix; the external attributes sit at offset 38 (little endian) and
    // their upper half is the Unix mode.
    const std::string header = info.createHeader();
    constexpr std::size_t kHostOffset = 5;
    constexpr std::size_t kAttributesOffset = 38;
    constexpr unsigned kUnixHost = 3;
    if (header.size() < kAttributesOffset + 4)
        return 0;
    const auto byte = [&header](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(header[i])); };
    if (byte(kHostOffset) != kUnixHost)
        return 0;
    return byte(kAttributesOffset + 2) | (byte(kAttributesOffset + 3) << 8);
}

// Why the existing paths on the way to `name` inside `target` would lead elsewhere; empty when fine.
std::string ExistingPathProblem(const fs::path& target, const std::string& name)
{
    fs::path current = target;
    for (const std::string& segment : FileUtils::PathSegments(name)) {
        if (segment == ".")
            continue;
        current /= segment;
        struct stat info;
        if (lstat(current.c_str(), &info) != 0)
            return {};  // the rest is created by the extraction
        if (S_ISLNK(info.st_mode))
            return current.string() + " is a symbolic link";
    }
    return {};
}

std::string CheckEntries(const fs::path& archive, const fs::path& target, Poco::Zip::ZipArchive::FileInfos& infos)
{
    std::ifstream in(archive.string(), std::ios::binary);
    if (!in)
        return "cannot open " + archive.string();
    // A zip archive starts with an entry's local header, or, when empty, with the end record.
    char signature[4] = {};
    in.read(signature, sizeof signature);
    const std::string start(signature, sizeof signature);
    if (!in || (start != std::string("PK\x03\x04", 4) && start != std::string("PK\x05\x06", 4)))
        return archive.string() + " is not a zip archive";
    in.seekg(0);
    EntryNames local;
    const Poco::Zip::ZipArchive zip(in, local);
    infos = Poco::Zip::ZipArchive::FileInfos(zip.fileInfoBegin(), zip.fileInfoEnd());
    std::set<std::string> central;
    for (const auto& [name, info] : infos) {
        central.insert(name);
        const unsigned type = EntryMode(info) & S_IFMT;
        if (type == S_IFLNK)
            return "the entry " + name + " is a symbolic link";
        if (type != 0 && type != S_IFREG && type != S_IFDIR)
            return "the entry " + name + " is a special file";
    }
    if (central != local.mNames)
        return "the archive's directory does not list the entries it holds";
    for (const std::string& name : local.mNames) {
        std::string problem = NameProblem(name);
        if (problem.empty())
            problem = ExistingPathProblem(target, name);
        if (!problem.empty())
            return problem;
    }
    return {};
}

// Applies the recorded permission bits (never set-id or sticky bits), keeping the owner's access so
// that a later extraction can replace the files. A path that is now a link is left alone.
void ApplyModes(const fs::path& target, const Poco::Zip::ZipArchive::FileInfos& infos)
{
    for (const auto& [name, info] : infos) {
        const unsigned mode = EntryMode(info) & 0777;
        if (mode == 0)
            continue;
        const bool directory = info.isDirectory();
        const int fd = open((target / name).c_str(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (directory ? O_DIRECTORY : 0));
        if (fd < 0)
            continue;
        fchmod(fd, mode | (directory ? 0700u : 0600u));
        close(fd);
    }
}

}  // namespace

bool ExtractZipArchive(const fs::path& archive, const fs::path& target, std::string& error)
{
    Poco::Zip::ZipArchive::FileInfos infos;
    try {
        error = CheckEntries(archive, target, infos);
        if (!error.empty())
            return false;

        std::ifstream in(archive.string(), std::ios::binary);
        if (!in) {
            error = "cannot open " + archive.string();
            return false;
        }
        Poco::Zip::Decompress decompress(in, Poco::Path(target.string()).makeDirectory(), false, false);
        ErrorEvents failures;
        decompress.EError += Poco::delegate(&failures, &ErrorEvents::OnError);
        errno = 0;
        decompress.decompressAllFiles();
        decompress.EError -= Poco::delegate(&failures, &ErrorEvents::OnError);
        if (failures.mCount > 0) {
            error = "cannot extract " + failures.mFirst;
            return false;
        }
    } catch (const Poco::Exception& e) {
        error = e.displayText();
        return false;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    ApplyModes(target, infos);
    return true;
}

bool ReadZipContentSize(const fs::path& archive, std::uint64_t& bytes, std::uint64_t& entries, std::string& error)
{
    bytes = 0;
    entries = 0;
    try {
        std::ifstream in(archive.string(), std::ios::binary);
        if (!in) {
            error = "cannot open " + archive.string();
            return false;
        }
        Poco::Zip::SkipCallback skip;
        const Poco::Zip::ZipArchive zip(in, skip);
        for (auto it = zip.fileInfoBegin(); it != zip.fileInfoEnd(); ++it) {
            bytes += it->second.getUncompressedSize();
            ++entries;
        }
    } catch (const Poco::Exception& e) {
        error = e.displayText();
        return false;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

}  // namespace Vandrel::UpdateManager
