#include "resources/Installer.h"

#include "FileUtils.h"
#include "JsonFile.h"
#include "LocalProduct.h"
#include "logger/LogCategories.h"
#include "resources/Check.h"
#include "resources/PartialDownload.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Vandrel::UpdateManager {

const std::string Installer::kConfirmExtension = ".confirm";

namespace {

// A confirm file holds three short members; anything larger is not one and is never parsed.
const std::uintmax_t kMaxConfirmFileSize = 4096;

// Reads `file` into `text` when it is a regular file of at most kMaxConfirmFileSize bytes. The type
// is checked before the file is opened for reading, so a FIFO (which would wait for a writer) or a
// device at the path is refused at once; false for it and for anything unreadable.
bool ReadSmallRegularFile(const fs::path& file, std::string& text)
{
    std::string reason;
    return FileUtils::ReadRegularFileAt(AT_FDCWD, file.string(), kMaxConfirmFileSize, FileUtils::FinalLink::kFollow,
                                        text, reason) == FileUtils::ReadResult::kRead;
}

// The confirm file parsed into `tree`. False when it is not a small regular file; throws
// pt::json_parser_error when it is not JSON or nests too deeply.
bool ReadConfirmJson(const fs::path& file, pt::ptree& tree)
{
    std::string text;
    if (!ReadSmallRegularFile(file, text))
        return false;
    ReadJsonText(text, tree, file.string());
    return true;
}

// Why the thing at a path of `status` is not a file of ours to remove.
std::string NotAFileReason(const fs::file_status& status)
{
    switch (status.type()) {
    case fs::directory_file:
        return make_error_code(boost::system::errc::is_a_directory).message();
    case fs::fifo_file:
        return "Not a regular file: a FIFO";
    case fs::socket_file:
        return "Not a regular file: a socket";
    case fs::block_file:
        return "Not a regular file: a block device";
    case fs::character_file:
        return "Not a regular file: a character device";
    default:
        return "Not a regular file";
    }
}

}  // namespace

Installer::Installer(const ProductKey& key, const std::string& url, const fs::path& file, const fs::path& uninstallFile,
                     UpdateStatus status, const std::string& installedVersion, const std::string& latestVersion)
{
    Init(key, url, file, uninstallFile, status, installedVersion, latestVersion);
}

void Installer::Init(const ProductKey& key, const std::string& url, const fs::path& file, const fs::path& uninstallFile,
                     UpdateStatus status, const std::string& installedVersion, const std::string& latestVersion)
{
    mProductKey = key;
    mDownloadUrl = url;
    mFile = file;
    mUninstallFile = uninstallFile;
    mStatus.store(status);
    mStartingPosition = 0;
    mLatestVersion = latestVersion;
    ComputeStatus(installedVersion, latestVersion);
    mInitialized = true;
}

fs::path Installer::GetConfirmFile() const
{
    return mFile.string() + kConfirmExtension;
}

void Installer::SetDownload(const std::string& url, const fs::path& file, const std::string& latestVersion)
{
    mDownloadUrl = url;
    mFile = file;
    mLatestVersion = latestVersion;
}

void Installer::ConfirmDownload(const std::string& checksum, const std::string& extension)
{
    const std::int64_t size = Check::ComputeSize(mFile);
    const std::string sum = checksum.empty() ? Check::ComputeChecksum(mFile) : checksum;
    const std::string ext = extension.empty() ? mFile.extension().string() : extension;
    std::ostringstream json;
    json << "{\n"
         << "    \"size\": " << JsonQuoted(std::to_string(size)) << ",\n"
         << "    \"checksum\": " << JsonQuoted(sum) << ",\n"
         << "    \"extension\": " << JsonQuoted(ext) << "\n"
         << "}\n";
    std::string reason;
    if (!FileUtils::WriteFileAtomically(GetConfirmFile().string(), json.str(), 0644, reason))
        throw pt::json_parser::json_parser_error("write error: " + reason, GetConfirmFile().string(), 0);
}

std::int64_t Installer::ReadConfirmedSize() const
{
    const fs::path confirm = GetConfirmFile();
    try {
        pt::ptree tree;
        if (!ReadConfirmJson(confirm, tree)) {
            Log(LogCategory::kUpdateManager, error, "Error reading confirm file ", confirm.string());
            return 0;
        }
        return tree.get_optional<std::int64_t>("size").value_or(0);
    } catch (const pt::json_parser_error& e) {  // not JSON, too deep, or not a regular file
        Log(LogCategory::kUpdateManager, error, "Error reading confirm file ", confirm.string(), "(", e.message(), ")");
    }
    return 0;
}

bool Installer::ReadConfirmRecord(std::int64_t& size, std::string& checksum) const
{
    const fs::path confirm = GetConfirmFile();
    try {
        pt::ptree tree;
        if (!ReadConfirmJson(confirm, tree))
            return false;
        size = tree.get<std::int64_t>("size", -1);
        checksum = tree.get<std::string>("checksum", "");
        return true;
    } catch (const pt::ptree_error&) {
        return false;
    }
}

void Installer::ComputeStatus(const std::string& installedVersion, const std::string& latestVersion)
{
    mStartingPosition = 0;
    if (mStatus.load() == kDownloadInProgress)
        return;
    const std::uint64_t installed = LocalProduct::StringVersionToInt(installedVersion);
    const std::uint64_t latest = LocalProduct::StringVersionToInt(latestVersion);
    if (latest == 0) {
        mStatus.store(kUnknown);
        return;
    }
    if (installed >= latest) {
        mStatus.store(kUpToDate);
        return;
    }
    ComputeStatusFromFiles();
}

void Installer::ComputeStatusFromFiles()
{
    const fs::path confirm = GetConfirmFile();
    bool fileExists = false;
    bool confirmExists = false;
    try {
        fileExists = fs::exists(mFile);
        confirmExists = fs::exists(confirm);
    } catch (const fs::filesystem_error& e) {
        Log(LogCategory::kUpdateManager, warning, "Failed to check file existence. (", e.what(), ")");
    }
    if (!fileExists) {
        mStatus.store(kUpdateNeeded);
        return;
    }
    if (confirmExists) {
        const std::int64_t size = Check::ComputeSize(mFile);
        if (size != 0 && size == ReadConfirmedSize()) {
            mStatus.store(kInstallerAvailable);
            return;
        }
        // Only a regular file (or a link) is ours to delete; anything else at that path stays.
        boost::system::error_code ec;
        std::string reason;
        if (FileUtils::RemoveRegularFile(confirm, FileUtils::Links::kRemove, ec) == FileUtils::Removal::kLeftAlone)
            reason = NotAFileReason(fs::symlink_status(confirm, ec));
        if (ec)
            reason = ec.message();
        if (!reason.empty())
            Log(LogCategory::kUpdateManager, error, "Failed to remove ", confirm.string(), "(", reason, ")");
    }
    mStartingPosition = Check::ComputeSize(mFile);
    if (mStatus.load() != kDownloadInterrupted)
        mStatus.store(kDownloadPaused);
}

std::string Installer::GetInstallerExtension(const fs::path& file)
{
    const std::string fallback = file.extension().string();
    const fs::path confirm = file.string() + kConfirmExtension;
    try {
        pt::ptree tree;
        if (!ReadConfirmJson(confirm, tree))
            return fallback;
        const std::string extension = tree.get<std::string>("extension", "");
        // An extension is only a name's suffix: one holding a separator or a NUL (a confirm file can
        // spell them "\/" and "\u0000") would name a path, so the file name's own extension is taken.
        const bool usable = !extension.empty() && extension.find_first_of(std::string("/\0", 2)) == std::string::npos;
        return usable ? extension : fallback;
    } catch (const pt::json_parser_error&) {  // not JSON, too deep, or not a regular file
        return fallback;
    }
}

bool Installer::DownloadBelongsTo(const std::string& url, std::int64_t size, const std::string& checksum) const
{
    if (checksum.empty())
        return false;
    boost::system::error_code ec;
    if (fs::exists(fs::symlink_status(GetConfirmFile(), ec))) {
        std::int64_t recordedSize = -1;
        std::string recordedChecksum;
        return ReadConfirmRecord(recordedSize, recordedChecksum) && (size <= 0 || recordedSize == size) &&
               boost::algorithm::iequals(recordedChecksum, checksum);
    }
    const std::optional<PartialRecord> record = ReadPartialRecord(mFile);
    return record && record->SameRelease(url, size, checksum);
}

}  // namespace Vandrel::UpdateManager
