/*
 * Keeps the helper's records as small files in one state folder, held open as a descriptor once
 * Open has checked it. Open walks the path from "/" one segment at a time: it checks the folder it
 * is in, creates the next one if missing, and opens it without following a link. Every later read
 * and write is relative to that descriptor, so the path is never resolved again. Reads go through
 * ReadRecordFile, which caps their size, and writes replace whole files.
 */
#include "RootRecords.h"

#include "FileUtils.h"
#include "TextCodes.h"
#include "stlutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace Vandrel::InstallHelper {

namespace {

const char* const kKeysName = "keys.txt";
const char* const kKeysSignatureName = "keys.txt.sig";
// The cap for a product record; KeysDocument uses 64 KiB for the keys document and 64 bytes for
// its signature.
constexpr std::size_t kMaxRecordBytes = 4096;

// Reads the regular file `name` in `folderFd` (no link followed); none when it is missing; false when it
// is there but cannot be read or is longer than `maxBytes`.
bool ReadRecordFile(int folderFd, const std::string& name, std::size_t maxBytes, std::optional<std::string>& content,
                    std::string& error)
{
    content.reset();
    struct stat info {};
    // Only a missing name counts as no file; any other fstatat failure, or a link, is reported by
    // OpenRegularFileAt below.
    if (fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return true;
    const int fd = FileUtils::OpenRegularFileAt(folderFd, name, FileUtils::FinalLink::kRefuse, error);
    if (fd < 0)
        return false;
    std::string bytes;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = read(fd, buffer, sizeof buffer)) != 0) {
        if (count < 0 && errno == EINTR)
            continue;
        // Checked before appending, so content never exceeds maxBytes: with 4096, after 4000 bytes
        // a read of 200 gives 4200 and fails as "too large".
        if (count < 0 || bytes.size() + static_cast<std::size_t>(count) > maxBytes) {
            error = count < 0 ? std::strerror(errno) : "too large";
            close(fd);
            return false;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    close(fd);
    content = std::move(bytes);
    return true;
}

// For example type "app" and sku "X1" give "app+X1.installed".
std::string RecordName(const std::string& type, const std::string& sku)
{
    return type + "+" + sku + ".installed";
}

}  // namespace

RootRecords::~RootRecords()
{
    if (mFolderFd >= 0)
        close(mFolderFd);
}

bool RootRecords::Open(const std::string& path, std::string& error)
{
    const std::vector<std::string> parts = FileUtils::PathSegments(path);
    // "/" alone yields no segments and is refused, like a relative path.
    if (path.empty() || path.front() != '/' || parts.empty()) {
        error = "the state folder " + path + " is not an absolute path";
        return false;
    }
    int folder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; folder >= 0 && i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        struct stat info {};
        // Checks the folder being left: "." and ".." would leave the path; others may write only
        // with the sticky bit, as in /tmp. The last folder is checked after the loop.
        if (parts[i] == "." || parts[i] == ".." || fstat(folder, &info) != 0 ||
            (info.st_uid != 0 && info.st_uid != geteuid()) ||
            ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)) {
            close(folder);
            error = "a folder on the path of the state folder " + path +
                    " is not owned by root or this user, or others can write to it";
            return false;
        }
        // The result is ignored: an existing folder is fine, and any other failure shows when
        // openat fails.
        mkdirat(folder, parts[i].c_str(), last ? 0700 : 0755);
        // With O_NOFOLLOW a link fails here, folder becomes -1 and the loop ends; errno is
        // reported below.
        const int next = openat(folder, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(folder);
        folder = next;
    }
    struct stat info {};
    // Group or other bits are removed: mode 0750 gives 0750 & 077 = 050, so the folder is changed
    // to 0700.
    if (folder < 0 || fstat(folder, &info) != 0 || info.st_uid != geteuid() ||
        ((info.st_mode & 077) != 0 && fchmod(folder, 0700) != 0)) {
        error = "the state folder " + path + " must be a folder (not a link) of this user" +
                (folder < 0 ? std::string(": ") + std::strerror(errno) : std::string());
        if (folder >= 0)
            close(folder);
        return false;
    }
    if (mFolderFd >= 0)
        close(mFolderFd);
    mFolderFd = folder;
    return true;
}

std::optional<SignedBytes> RootRecords::KeysDocument() const
{
    std::optional<std::string> bytes;
    std::optional<std::string> signature;
    std::string error;
    // A missing, unreadable or oversized file makes the whole document none; the reason is
    // dropped.
    if (!ReadRecordFile(mFolderFd, kKeysName, 64 * 1024, bytes, error) || !bytes ||
        !ReadRecordFile(mFolderFd, kKeysSignatureName, 64, signature, error) || !signature)
        return std::nullopt;
    return SignedBytes{*bytes, *signature};
}

bool RootRecords::StoreKeysDocument(const SignedBytes& document, std::string& error)
{
    // The signature first: a document found beside a signature that is not its own fails to verify, and
    // then counts as none, never as a lower version than the one stored before.
    return FileUtils::WriteFileAtomicallyAt(mFolderFd, kKeysSignatureName, document.signature, 0600, error) &&
           FileUtils::WriteFileAtomicallyAt(mFolderFd, kKeysName, document.bytes, 0600, error);
}

bool RootRecords::Installed(const std::string& type, const std::string& sku, std::optional<InstalledRelease>& release,
                            std::string& error) const
{
    release.reset();
    std::optional<std::string> text;
    const std::string name = RecordName(type, sku);
    if (!ReadRecordFile(mFolderFd, name, kMaxRecordBytes, text, error)) {
        error = "cannot read the record " + name + ": " + error;
        return false;
    }
    if (!text)
        return true;
    const std::string versionKey = "version=";
    const std::string counterKey = "\ncounter=";
    const std::size_t counterAt = text->find(counterKey);
    InstalledRelease record;
    // For "version=1.2\ncounter=7\n" (22 bytes) counterAt is 11, the counter starts at 20 and is
    // 22 - 1 - 20 = 1 byte, "7". An empty text fails the prefix test before back() is used.
    if (text->compare(0, versionKey.size(), versionKey) != 0 || counterAt == std::string::npos ||
        text->back() != '\n' ||
        !TextCodes::ParseDecimal(
            text->substr(counterAt + counterKey.size(), text->size() - 1 - counterAt - counterKey.size()), UINT64_MAX,
            record.counter)) {
        error = "the record " + name + " is damaged";
        return false;
    }
    // An uninstalled product's "version=\ncounter=7\n" gives an empty version.
    record.version = text->substr(versionKey.size(), counterAt - versionKey.size());
    release = record;
    return true;
}

bool RootRecords::RecordInstalled(const std::string& type, const std::string& sku, const InstalledRelease& release,
                                  std::string& error)
{
    // The exact form Installed parses back.
    const std::string text = "version=" + release.version + "\ncounter=" + std::to_string(release.counter) + "\n";
    return FileUtils::WriteFileAtomicallyAt(mFolderFd, RecordName(type, sku), text, 0600, error);
}

}  // namespace Vandrel::InstallHelper
