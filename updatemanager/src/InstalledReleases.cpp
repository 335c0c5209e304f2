/*
 * Keeps per-product state in three folders under the state folder: JSON release records in
 * "installed", statement counters in "statement-counters", and install-target notes in
 * "installing", each file named by the escaped product type and SKU. Readers treat a missing file
 * as none with an empty error, and reject any file that departs from the expected shape, giving
 * none or 0 with a reason. Writers first create the folder, restrict it to its owner, then put the
 * text in place with FileUtils::WriteFileAtomically at mode 0600. RecordedInstallLocations gathers
 * record locations and note targets so a start can find swaps to finish.
 */
#include "InstalledReleases.h"

#include "FileUtils.h"
#include "JsonFile.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Vandrel::UpdateManager {

namespace {

// Owner read and write only, used for every file written here: records, counters and notes.
constexpr unsigned kRecordMode = 0600;
const char* const kRecordFolder = "installed";
const char* const kCounterFolder = "statement-counters";
const char* const kNoteFolder = "installing";

// An unset or relative XDG_STATE_HOME is ignored, falling back to the home folder.
std::string DefaultStateFolder()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/vandrel";
    return FileUtils::HomeDirectory().value_or("") + "/.local/state/vandrel";
}

// A member that must be a text value: boost's tree keeps texts as leaves without children.
bool ReadText(const pt::ptree& tree, const std::string& name, std::string& value)
{
    // A missing member, or one with children (a JSON object or array), is refused, so only a leaf
    // text value passes.
    const auto member = tree.get_child_optional(name);
    if (!member || !member->empty())
        return false;
    value = member->data();
    return true;
}

// `text` as a decimal number of 1 to 19 digits (no sign, no spaces).
bool ParseUnsigned(const std::string& text, std::uint64_t& value)
{
    // The 19-digit cap keeps strtoull from overflowing: the largest such text,
    // 9999999999999999999, is below UINT64_MAX (about 1.8e19). Leading zeros are accepted, so
    // "007" gives 7.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// `text` as a decimal number with an optional leading '-'.
bool ParseSigned(const std::string& text, std::int64_t& value)
{
    // A lone "-" fails because the empty rest is refused. INT64_MIN itself is refused, since its
    // magnitude is one more than INT64_MAX.
    const bool negative = !text.empty() && text.front() == '-';
    std::uint64_t magnitude = 0;
    if (!ParseUnsigned(negative ? text.substr(1) : text, magnitude) ||
        magnitude > static_cast<std::uint64_t>(INT64_MAX))
        return false;
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

}  // namespace

// Since '%' is always escaped, distinct texts give distinct names and no name contains '/'.
// Example: "a/b" becomes "a%2Fb", because '/' is byte 0x2F, whose high nibble is 2 and low nibble
// is F.
std::string EscapedFileName(const std::string& text)
{
    static const char* const kHex = "0123456789ABCDEF";
    std::string name;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '.' || byte == '_' || byte == '-') {
            name += c;
        } else {
            name += '%';
            name += kHex[byte >> 4];
            name += kHex[byte & 0xF];
        }
    }
    return name;
}

ProcessSetting<std::string>& StateFolderSetting()
{
    // Built once per process on first use. The default comes from DefaultStateFolder unless the
    // setting is overridden.
    static ProcessSetting<std::string> setting(kComputedDefault, DefaultStateFolder);
    return setting;
}

std::string InstalledReleasePath(const std::string& stateFolder, const ProductKey& product)
{
    return stateFolder + "/" + kRecordFolder + "/" + EscapedFileName(product.mType) + "-" +
           EscapedFileName(product.mSku) + ".json";
}

namespace {

// The record in the file `path`; none when there is no such file or it is not a record (the reason in
// `error`).
std::optional<InstalledRelease> ReadRecordFile(const std::string& path, std::string& error)
{
    error.clear();
    boost::system::error_code ec;
    // symlink_status does not follow a link, so a link at the path counts as present and goes on
    // to be read. No file at all gives none with `error` left empty.
    if (!fs::exists(fs::symlink_status(path, ec)))
        return std::nullopt;
    pt::ptree tree;
    try {
        // Only a parse failure reported as json_parser_error is caught and turned into a reason.
        ReadJsonFile(path, tree);
    } catch (const pt::json_parser_error& e) {
        error = e.what();
        return std::nullopt;
    }
    InstalledRelease release;
    // The version must be non-empty, while statement_sha256 and location may be empty texts.
    if (!ReadText(tree, "version", release.mVersion) || release.mVersion.empty() ||
        !ReadText(tree, "statement_sha256", release.mStatementSha256) ||
        !ReadText(tree, "location", release.mLocation)) {
        error = path + ": not an installed-release record";
        return std::nullopt;
    }
    // "entries" and "files" are optional; when missing they give empty lists.
    if (const auto entries = tree.get_child_optional("entries")) {
        for (const auto& entry : *entries) {
            // An array's items have empty keys; an entry is a plain name inside the location.
            if (!entry.first.empty() || !entry.second.empty() || !StagedSwap::IsPlainName(entry.second.data())) {
                error = path + ": not an installed-release record";
                return std::nullopt;
            }
            release.mEntries.push_back(entry.second.data());
        }
    }
    if (const auto files = tree.get_child_optional("files")) {
        for (const auto& [key, item] : *files) {
            StagedSwap::FileIdentity file;
            std::string inode, size, modified;
            // boost's JSON parser keeps numbers as leaf texts, so inode, size and modified are
            // read as text and parsed. Inode and size must be unsigned; modified may be negative.
            if (!key.empty() || !ReadText(item, "path", file.mPath) || !StagedSwap::IsRelativePath(file.mPath) ||
                !ReadText(item, "inode", inode) || !ParseUnsigned(inode, file.mInode) ||
                !ReadText(item, "size", size) || !ParseUnsigned(size, file.mSize) ||
                !ReadText(item, "modified", modified) || !ParseSigned(modified, file.mModified)) {
                error = path + ": not an installed-release record";
                return std::nullopt;
            }
            release.mFiles.push_back(file);
        }
    }
    return release;
}

}  // namespace

std::optional<InstalledRelease> ReadInstalledRelease(const ProductKey& product, std::string& error)
{
    // The state folder is looked up on every call, so a changed setting takes effect for the next
    // read.
    return ReadRecordFile(InstalledReleasePath(StateFolderSetting().Get(), product), error);
}

std::string InstalledReleaseJson(const InstalledRelease& release)
{
    // The JSON is built by hand, with strings passed through JsonQuoted and numbers written
    // unquoted with to_string; ReadRecordFile reads those numbers back as texts.
    std::string text = "{\"version\": " + JsonQuoted(release.mVersion) +
                       ", \"statement_sha256\": " + JsonQuoted(release.mStatementSha256) +
                       ", \"location\": " + JsonQuoted(release.mLocation) + ", \"entries\": [";
    for (std::size_t i = 0; i < release.mEntries.size(); ++i)
        text += (i == 0 ? "" : ", ") + JsonQuoted(release.mEntries[i]);
    text += "], \"files\": [";
    for (std::size_t i = 0; i < release.mFiles.size(); ++i) {
        const StagedSwap::FileIdentity& file = release.mFiles[i];
        // Each file after the first starts on its own line.
        text += (i == 0 ? "{\"path\": " : ",\n  {\"path\": ") + JsonQuoted(file.mPath) +
                ", \"inode\": " + std::to_string(file.mInode) + ", \"size\": " + std::to_string(file.mSize) +
                ", \"modified\": " + std::to_string(file.mModified) + "}";
    }
    return text + "]}\n";
}

bool CreateInstalledReleaseFolder(std::string& error)
{
    const fs::path folder = fs::path(StateFolderSetting().Get()) / kRecordFolder;
    boost::system::error_code ec;
    // create_directories also succeeds when the folder already exists.
    fs::create_directories(folder, ec);
    if (ec) {
        error = "cannot create " + folder.string() + ": " + ec.message();
        return false;
    }
    // An error from tightening the permissions is not checked; only a failure to create the folder
    // fails the call.
    fs::permissions(folder, fs::owner_all, ec);
    return true;
}

bool WriteInstalledRelease(const ProductKey& product, const InstalledRelease& release, std::string& error)
{
    const std::string path = InstalledReleasePath(StateFolderSetting().Get(), product);
    if (!CreateInstalledReleaseFolder(error))
        return false;
    // WriteFileAtomically has filled `error`, and the path is put in front of its reason.
    if (!FileUtils::WriteFileAtomically(path, InstalledReleaseJson(release), kRecordMode, error)) {
        error = "cannot write " + path + ": " + error;
        return false;
    }
    return true;
}

bool RemoveInstalledRelease(const ProductKey& product, std::string& error)
{
    const std::string path = InstalledReleasePath(StateFolderSetting().Get(), product);
    boost::system::error_code ec;
    // Only kFailed counts as an error, so an absent record is success.
    if (FileUtils::RemoveRegularFile(path, FileUtils::Links::kRemove, ec) == FileUtils::Removal::kFailed) {
        error = "cannot remove " + path + ": " + ec.message();
        return false;
    }
    return true;
}

namespace {

std::string StatementCounterPath(const ProductKey& product)
{
    return StateFolderSetting().Get() + "/" + kCounterFolder + "/" + EscapedFileName(product.mType) + "-" +
           EscapedFileName(product.mSku);
}

}  // namespace

std::uint64_t ReadStatementCounter(const ProductKey& product, std::string& error)
{
    error.clear();
    const std::string path = StatementCounterPath(product);
    boost::system::error_code ec;
    // No counter file reads as 0 with an empty error, the same as a product never seen.
    if (!fs::exists(fs::symlink_status(path, ec)))
        return 0;
    std::string reason;
    const int fd = FileUtils::OpenRegularFileAt(AT_FDCWD, path, FileUtils::FinalLink::kRefuse, reason);
    if (fd < 0) {
        error = "cannot read " + path + ": " + reason;
        return 0;
    }
    // A single read of at most 32 bytes. A valid counter needs at most 21 (20 digits and the line
    // feed), so a longer file fails the size check below.
    char buffer[32];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    const std::string text = count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
    std::uint64_t counter = 0;
    // The first non-digit must be the final line feed, so every earlier byte is a digit. Example:
    // for "42\n" it is found at 2, which equals size − 1.
    const bool digits = text.size() >= 2 && text.size() <= 21 && text.back() == '\n' &&
                        text.find_first_not_of("0123456789") == text.size() - 1;
    for (std::size_t i = 0; digits && i + 1 < text.size(); ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // counter*10 + digit fits exactly when counter ≤ (UINT64_MAX − digit)/10. For
        // "18446744073709551616\n" the last step has counter 1844674407370955161 and digit 6,
        // above the bound 1844674407370955160, so the text is refused.
        if (counter > (UINT64_MAX - digit) / 10) {
            error = path + ": not a counter";
            return 0;
        }
        counter = counter * 10 + digit;
    }
    if (!digits) {
        error = path + ": not a counter";
        return 0;
    }
    return counter;
}

bool WriteStatementCounter(const ProductKey& product, std::uint64_t counter, std::string& error)
{
    const std::string path = StatementCounterPath(product);
    boost::system::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) {
        error = "cannot create " + fs::path(path).parent_path().string() + ": " + ec.message();
        return false;
    }
    fs::permissions(fs::path(path).parent_path(), fs::owner_all, ec);
    // Written as decimal digits and a line feed, the only form ReadStatementCounter accepts.
    if (!FileUtils::WriteFileAtomically(path, std::to_string(counter) + "\n", kRecordMode, error)) {
        error = "cannot write " + path + ": " + error;
        return false;
    }
    return true;
}

namespace {

std::string InstallTargetNotePath(const ProductKey& product)
{
    return StateFolderSetting().Get() + "/" + kNoteFolder + "/" + EscapedFileName(product.mType) + "-" +
           EscapedFileName(product.mSku);
}

// The regular files directly in `folder`, sorted; none when it cannot be read.
std::vector<fs::path> FilesIn(const fs::path& folder)
{
    std::vector<fs::path> files;
    boost::system::error_code ec;
    // Stops quietly at the first error, so an unreadable folder yields the files seen up to that
    // point. symlink_status keeps links out of the list.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (fs::is_regular_file(it->symlink_status(ec)))
            files.push_back(it->path());
    // Sorted so the order of locations is the same from run to run.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

bool NoteInstallTarget(const ProductKey& product, const std::string& target, std::string& error)
{
    const fs::path path = InstallTargetNotePath(product);
    boost::system::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        error = "cannot create " + path.parent_path().string() + ": " + ec.message();
        return false;
    }
    fs::permissions(path.parent_path(), fs::owner_all, ec);
    // The trailing line feed matches the getline read in RecordedInstallLocations.
    if (!FileUtils::WriteFileAtomically(path.string(), target + "\n", kRecordMode, error)) {
        error = "cannot write " + path.string() + ": " + error;
        return false;
    }
    return true;
}

void RemoveInstallTargetNote(const std::string& note)
{
    boost::system::error_code ec;
    // Failure is ignored; the caller gets no result.
    FileUtils::RemoveRegularFile(note, FileUtils::Links::kRemove, ec);
}

std::string InstallTargetNote(const ProductKey& product)
{
    // Only the path; the note may or may not exist.
    return InstallTargetNotePath(product);
}

std::vector<InstallLocation> RecordedInstallLocations()
{
    std::vector<InstallLocation> locations;
    const fs::path state = StateFolderSetting().Get();
    std::string ignored;
    // Unreadable records are skipped without a reason, and only absolute locations are kept.
    for (const fs::path& file : FilesIn(state / kRecordFolder)) {
        if (file.extension() != ".json")
            continue;
        const auto release = ReadRecordFile(file.string(), ignored);
        if (release && !release->mLocation.empty() && release->mLocation.front() == '/')
            locations.push_back({release->mLocation, ""});
    }
    for (const fs::path& file : FilesIn(state / kNoteFolder)) {
        std::ifstream in(file.string());
        std::string target;
        // A note without an absolute first line is still listed, with an empty folder, so the
        // caller can see it and remove it.
        if (std::getline(in, target) && !target.empty() && target.front() == '/')
            locations.push_back({target, file.string()});
        else
            locations.push_back({"", file.string()});
    }
    return locations;
}

bool IsOnDisk(const InstalledRelease& release)
{
    // A record without a location counts as present, so such a release is never installed again on
    // this check.
    if (release.mLocation.empty())
        return true;
    boost::system::error_code ec;
    if (!fs::exists(fs::symlink_status(release.mLocation, ec)))
        return false;
    if (release.mEntries.empty())
        return true;
    for (const std::string& entry : release.mEntries)
        if (fs::exists(fs::symlink_status(fs::path(release.mLocation) / entry, ec)))
            return true;
    return false;
}

}  // namespace Vandrel::UpdateManager
