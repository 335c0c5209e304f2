#include "resources/Installer.h"

#include "resources/Check.h"
#include "FileUtils.h"
#include "JsonFile.h"
#include "LocalProduct.h"
#include "logger/LogCategories.h"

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

// True when `file` is a regular file of at most kMaxConfirmFileSize bytes that opens for reading.
// Anything else counts as unreadable without being opened: opening a FIFO would block until some
// writer came.
bool CanReadRegularFile(const fs::path& file)
{
    boost::system::error_code error;
    if (!fs::is_regular_file(file, error))
        return false;
    const std::uintmax_t size = fs::file_size(file, error);
    return !error && size <= kMaxConfirmFileSize && std::ifstream(file.string(), std::ios::binary).is_open();
}

} // namespace

Installer::Installer(const ProductKey& key, const std::string& url, const fs::path& file,
                     const fs::path& uninstallFile, UpdateStatus status, const std::string& installedVersion,
                     const std::string& latestVersion)
{
    Init(key, url, file, uninstallFile, status, installedVersion, latestVersion);
}

void Installer::Init(const ProductKey& key, const std::string& url, const fs::path& file,
                     const fs::path& uninstallFile, UpdateStatus status, const std::string& installedVersion,
                     const std::string& latestVersion)
{
    mProductKey = key;
    mDownloadUrl = url;
    mFile = file;
    mUninstallFile = uninstallFile;
    mStatus.store(status);
    mStartingPosition = 0;
    ComputeStatus(installedVersion, latestVersion);
    mInitialized = true;
}

fs::path Installer::GetConfirmFile() const
{
    return mFile.string() + kConfirmExtension;
}

void Installer::SetURLAndFile(const std::string& url, const fs::path& file)
{
    mDownloadUrl = url;
    mFile = file;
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
    if (!CanReadRegularFile(confirm)) {
        Log(LogCategory::kUpdateManager, error, "Error reading confirm file ", confirm.string());
        return 0;
    }
    try {
        pt::ptree tree;
        ReadJsonFile(confirm.string(), tree);
        return tree.get_optional<std::int64_t>("size").value_or(0);
    } catch (const pt::json_parser_error& e) {  // not JSON, too deep, or not a regular file
        Log(LogCategory::kUpdateManager, error, "Error reading confirm file ", confirm.string(), "(",
            e.message(), ")");
    }
    return 0;
}

bool Installer::ReadConfirmRecord(std::int64_t& size, std::string& checksum) const
{
    const fs::path confirm = GetConfirmFile();
    if (!CanReadRegularFile(confirm))
        return false;
    try {
        pt::ptree tree;
        ReadJsonFile(confirm.string(), tree);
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
        if (FileUtils::RemoveRegularFile(confirm, FileUtils::Links::kRemove, ec) == FileUtils::Removal::kLeftAlone)
            ec = make_error_code(boost::system::errc::is_a_directory);
        if (ec)
            Log(LogCategory::kUpdateManager, error, "Failed to remove ", confirm.string(), "(", ec.message(), ")");
    }
    mStartingPosition = Check::ComputeSize(mFile);
    if (mStatus.load() != kDownloadInterrupted)
        mStatus.store(kDownloadPaused);
}

std::string Installer::GetInstallerExtension(const fs::path& file)
{
    const std::string fallback = file.extension().string();
    const fs::path confirm = file.string() + kConfirmExtension;
    if (!CanReadRegularFile(confirm))
        return fallback;
    try {
        pt::ptree tree;
        ReadJsonFile(confirm.string(), tree);
        const std::string extension = tree.get<std::string>("extension", "");
        // An extension is only a name's suffix: one holding a separator or a NUL (a confirm file can
        // spell them "\/" and "\u0000") would name a path, so the file name's own extension is taken.
        const bool usable =
            !extension.empty() && extension.find_first_of(std::string("/\0", 2)) == std::string::npos;
        return usable ? extension : fallback;
    } catch (const pt::json_parser_error&) {  // not JSON, too deep, or not a regular file
        return fallback;
    }
}

} // namespace Vandrel::UpdateManager
