#include "CommandFiles.h"

#include "Digests.h"
#include "FileUtils.h"
#include "KeysDocument.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace Vandrel::InstallHelper {

const char* const kPassedFilePath = "/dev/fd/3";
const char* const kNoKeyRefusal = "no maker's key is configured: nothing runs unsigned";
const char* const kCannotReadRefusal = "the requesting user cannot read the file, or cannot reach it";

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : mFd(fd) {}
    ~Descriptor() { Reset(-1); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return mFd; }
    int Release()
    {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }
    void Reset(int fd)
    {
        if (mFd >= 0)
            close(mFd);
        mFd = fd;
    }

private:
    int mFd;
};

bool OwnedByTrustedUser(const struct stat& info, const FileRules& rules)
{
    return info.st_uid == 0 || info.st_uid == rules.owner;
}

bool SafeFolder(const struct stat& info, const FileRules& rules)
{
    if (!OwnedByTrustedUser(info, rules))
        return false;
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !othersWrite || (info.st_mode & S_ISVTX) != 0;
}

// Copies every byte of `source` into a fresh in-memory file and seals it against any change. More than
// `maxBytes` bytes (the file grew after its size was checked) is an error, so the copy stays bounded.
// With `hash`, every byte copied is hashed too.
int SealedCopy(int source, std::uint64_t maxBytes, std::string& error, Digests::Sha256* hash = nullptr)
{
    Descriptor copy(memfd_create("release-file", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (copy.Get() < 0) {
        error = std::string("cannot copy the file: ") + std::strerror(errno);
        return -1;
    }
    char buffer[1 << 16];
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t count = read(source, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            error = std::string("cannot read the file: ") + std::strerror(errno);
            return -1;
        }
        if (count == 0)
            break;
        total += static_cast<std::uint64_t>(count);
        if (total > maxBytes) {
            error = "the file is larger than " + std::to_string(maxBytes) + " bytes";
            return -1;
        }
        if (hash != nullptr)
            hash->Update(buffer, static_cast<std::size_t>(count));
        if (!FileUtils::WriteAll(copy.Get(), buffer, static_cast<std::size_t>(count))) {
            error = std::string("cannot copy the file: ") + std::strerror(errno);
            return -1;
        }
    }
    if (fcntl(copy.Get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 ||
        lseek(copy.Get(), 0, SEEK_SET) != 0) {
        error = std::string("cannot seal the copy: ") + std::strerror(errno);
        return -1;
    }
    return copy.Release();
}

// File systems whose files are made up by the kernel (process tables, devices, settings): their
// "files" can hold text a user chose while belonging to root, so nothing is ever run from them.
bool OnPseudoFileSystem(int fd)
{
    static const long kPseudo[] = {
        0x9fa0,      // proc
        0x62656572,  // sysfs
        0x1cd1,      // devpts
        0x64626720,  // debugfs
        0x74726163,  // tracefs
        0x73636673,  // securityfs
        0x27e0eb,    // cgroup
        0x63677270,  // cgroup2
        0xcafe4a11,  // bpf
        0x6165676c,  // pstore
        0xde5e81e4,  // efivarfs
        0x62656570,  // configfs
        0x42494e4d,  // binfmt_misc
        0x6e736673,  // nsfs
        0xf97cff8c,  // selinuxfs
        0x65735543,  // fusectl
    };
    struct statfs info {};
    if (fstatfs(fd, &info) != 0)
        return true;
    return std::find(std::begin(kPseudo), std::end(kPseudo), static_cast<long>(info.f_type)) != std::end(kPseudo);
}

}  // namespace

namespace {

// Opens `parts` one below the other from "/", following no link; with ownership checks, every folder
// opened (the last one included) must be safe. Returns the last folder (O_PATH unless `readable`).
int WalkFolders(const std::vector<std::string>& parts, std::size_t count, const FileRules& rules, bool readable,
                std::string& error)
{
    for (const std::string& part : parts) {
        if (part == "." || part == "..") {
            error = "the path holds . or ..";
            return -1;
        }
    }
    const int mode = readable ? O_RDONLY : O_PATH;
    Descriptor folder(open("/", mode | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    for (std::size_t i = 0;; ++i) {
        if (folder.Get() < 0 || fstat(folder.Get(), &info) != 0) {
            error = std::string("cannot open a folder on the path: ") + std::strerror(errno);
            return -1;
        }
        if (rules.checkOwnership && !SafeFolder(info, rules)) {
            error = "a folder on the path is not owned by root or others can write to it";
            return -1;
        }
        if (i == count)
            return folder.Release();
        folder.Reset(openat(folder.Get(), parts[i].c_str(), mode | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
}

}  // namespace

int OpenCheckedFolder(const std::string& path, const FileRules& rules, std::string& error)
{
    if (path.empty() || path.front() != '/') {
        error = "the path is not absolute";
        return -1;
    }
    const std::vector<std::string> parts = FileUtils::PathSegments(path);
    return WalkFolders(parts, parts.size(), rules, true, error);
}

namespace {

// Opens the file at the absolute `path` through its folders (checked as `rules` ask, no link followed)
// and returns it, with its folder in `folder`. -1 with the reason in `error`.
int OpenFileInFolder(const std::string& path, const FileRules& rules, int& folder, std::string& error)
{
    const std::vector<std::string> parts = FileUtils::PathSegments(path);
    if (path.empty() || path.front() != '/' || parts.empty()) {
        error = "the path is not absolute";
        return -1;
    }
    Descriptor folderFd(WalkFolders(parts, parts.size() - 1, rules, false, error));
    if (folderFd.Get() < 0)
        return -1;
    Descriptor file(FileUtils::OpenRegularFileAt(folderFd.Get(), parts.back(), FileUtils::FinalLink::kRefuse, error));
    if (file.Get() < 0)
        return -1;
    struct stat info {};
    if (fstat(file.Get(), &info) != 0 || OnPseudoFileSystem(file.Get())) {
        error = "not a file of a disk";
        return -1;
    }
    if (rules.checkOwnership && (!OwnedByTrustedUser(info, rules) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        error = "the file is not owned by root or others can write to it";
        return -1;
    }
    folder = folderFd.Release();
    return file.Release();
}

// The verified sealed copy of `file` (named `name` in `folderFd`): its signature "<name>.sig" must be
// there and well formed before a byte of the file is copied, the file no larger than the limit, and
// the signature must verify over the copy, which is what then runs.
int SignedCopy(int folderFd, const std::string& name, int file, const ReleaseTrust& trust, std::string& error)
{
    Descriptor signatureFile(
        FileUtils::OpenRegularFileAt(folderFd, name + Signing::kSignatureSuffix, FileUtils::FinalLink::kRefuse, error));
    std::string signature;
    if (signatureFile.Get() < 0 || !Signing::ReadSignature(signatureFile.Get(), signature, error)) {
        error = "no valid signature " + name + Signing::kSignatureSuffix + ": " + error;
        return -1;
    }
    struct stat info {};
    if (fstat(file, &info) != 0 || static_cast<std::uint64_t>(info.st_size) > trust.maxBytes) {
        error = "the file is larger than " + std::to_string(trust.maxBytes) + " bytes";
        return -1;
    }
    Descriptor copy(SealedCopy(file, trust.maxBytes, error));
    if (copy.Get() < 0 || !Signing::VerifyFileSignature(trust.keys, copy.Get(), signature, error))
        return -1;
    return copy.Release();
}

// Gives the calling thread the file-system rights of `requester` for its lifetime (only this thread:
// the raw system calls change the thread's own credentials, where the C library would change every
// thread's). Without root, or for a root requester, the thread keeps its own rights.
class ScopedFileRights {
public:
    explicit ScopedFileRights(const Requester& requester)
    {
        if (geteuid() != 0 || requester.uid == 0) {
            mActive = true;
            return;
        }
        const int count = getgroups(0, nullptr);
        mSavedGroups.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        if (count < 0 || getgroups(count, mSavedGroups.data()) != count)
            return;
        if (syscall(SYS_setgroups, requester.groups.size(), requester.groups.data()) != 0)
            return;
        mSwitched = true;
        syscall(SYS_setfsgid, requester.gid);
        syscall(SYS_setfsuid, requester.uid);
        // setfsuid and setfsgid report no error: asking with an invalid id returns the current one.
        mActive = static_cast<uid_t>(syscall(SYS_setfsuid, -1)) == requester.uid &&
                  static_cast<gid_t>(syscall(SYS_setfsgid, -1)) == requester.gid;
    }
    ~ScopedFileRights()
    {
        if (!mSwitched)
            return;
        syscall(SYS_setfsuid, 0);
        syscall(SYS_setfsgid, 0);
        syscall(SYS_setgroups, mSavedGroups.size(), mSavedGroups.data());
    }
    ScopedFileRights(const ScopedFileRights&) = delete;
    ScopedFileRights& operator=(const ScopedFileRights&) = delete;

    bool Active() const { return mActive; }

private:
    std::vector<gid_t> mSavedGroups;
    bool mSwitched = false;
    bool mActive = false;
};

// True when the absolute `path` lies below one of `folders` (compared segment by segment).
bool InsideOneOf(const std::string& path, const std::vector<std::string>& folders)
{
    const std::vector<std::string> parts = FileUtils::PathSegments(path);
    for (const std::string& folder : folders) {
        const std::vector<std::string> prefix = FileUtils::PathSegments(folder);
        if (!folder.empty() && folder.front() == '/' && prefix.size() < parts.size() &&
            std::equal(prefix.begin(), prefix.end(), parts.begin()))
            return true;
    }
    return false;
}

}  // namespace

namespace {

// Reads `name` in `folderFd` when it is there: a regular file (no link followed) of at most `maxBytes`.
// False with the reason in `error` when it is there but cannot be read by these rules.
bool ReadBeside(int folderFd, const std::string& name, std::size_t maxBytes, std::optional<std::string>& content,
                std::string& error)
{
    content.reset();
    struct stat info {};
    if (fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return true;
    Descriptor fd(FileUtils::OpenRegularFileAt(folderFd, name, FileUtils::FinalLink::kRefuse, error));
    if (fd.Get() < 0 || OnPseudoFileSystem(fd.Get())) {
        error = "cannot read " + name + ": " + (fd.Get() < 0 ? error : "not a file of a disk");
        return false;
    }
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(fd.Get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            error = "cannot read " + name + ": " + std::strerror(errno);
            return false;
        }
        if (count == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(count));
        if (bytes.size() > maxBytes) {
            error = name + " is larger than " + std::to_string(maxBytes) + " bytes";
            return false;
        }
    }
    content = std::move(bytes);
    return true;
}

// Reads `name` and its signature `name` + ".sig" when `name` is there.
bool ReadSignedBeside(int folderFd, const std::string& name, std::size_t maxBytes, std::optional<SignedBytes>& out,
                      std::string& error)
{
    out.reset();
    std::optional<std::string> bytes;
    std::optional<std::string> signature;
    if (!ReadBeside(folderFd, name, maxBytes, bytes, error))
        return false;
    if (!bytes)
        return true;
    if (!ReadBeside(folderFd, name + Signing::kSignatureSuffix, 64, signature, error))
        return false;
    out = SignedBytes{std::move(*bytes), signature.value_or(std::string())};
    return true;
}

}  // namespace

PackageFiles::~PackageFiles()
{
    if (file >= 0)
        close(file);
}

bool OpenPackageFiles(const std::string& path, const Requester& requester, PackageFiles& files, std::string& error)
{
    const ScopedFileRights rights(requester);
    if (!rights.Active()) {
        error = "cannot take the rights of the requesting user";
        return false;
    }
    int folderFd = -1;
    files.file = OpenFileInFolder(path, FileRules{}, folderFd, error);
    const Descriptor folder(folderFd);
    if (files.file < 0) {
        if (errno == EACCES)
            error = kCannotReadRefusal;
        return false;
    }
    files.name = FileUtils::PathSegments(path).back();
    if (!ReadBeside(folder.Get(), files.name + Signing::kSignatureSuffix, 64, files.signature, error) ||
        !ReadSignedBeside(folder.Get(), files.name + Signing::kStatementSuffix, Signing::kMaxStatementBytes,
                          files.statement, error) ||
        !ReadSignedBeside(folder.Get(), Signing::kKeysDocumentName, Signing::kMaxKeysDocumentBytes, files.keys, error))
        return false;
    return true;
}

int CopyPackage(const PackageFiles& files, const ReleaseTrust& trust, const Signing::ReleaseStatement& statement,
                std::string& error)
{
    if (trust.keys.empty()) {
        error = kNoKeyRefusal;
        return -1;
    }
    if (files.signature && files.signature->size() != 64) {
        error = "no valid signature " + files.name + Signing::kSignatureSuffix + ": is not 64 bytes";
        return -1;
    }
    if (statement.mSize > trust.maxBytes) {
        error = "the package's signed size of " + std::to_string(statement.mSize) + " bytes is above the limit of " +
                std::to_string(trust.maxBytes) + " bytes";
        return -1;
    }
    // The signed size is the limit: the copy never grows past it, whatever the file does meanwhile.
    const std::string tooLarge =
        "the package is larger than its signed size of " + std::to_string(statement.mSize) + " bytes";
    struct stat info {};
    if (fstat(files.file, &info) != 0 || static_cast<std::uint64_t>(info.st_size) > statement.mSize) {
        error = tooLarge;
        return -1;
    }
    Digests::Sha256 hash;
    Descriptor copy(SealedCopy(files.file, statement.mSize, error, &hash));
    if (copy.Get() < 0) {
        if (error.rfind("the file is larger", 0) == 0)
            error = tooLarge;
        return -1;
    }
    if (fstat(copy.Get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) != statement.mSize) {
        error = "the package is shorter than its signed size of " + std::to_string(statement.mSize) + " bytes";
        return -1;
    }
    if (hash.FinalHex() != statement.mSha256) {
        error = "the package's SHA-256 differs from its statement's";
        return -1;
    }
    // The statement's signature binds these bytes through their hash, which makes a detached signature
    // redundant; one that is there anyway must agree.
    if (files.signature && !Signing::VerifyFileSignature(trust.keys, copy.Get(), *files.signature, error)) {
        error = "the signature " + files.name + Signing::kSignatureSuffix + " does not verify: " + error;
        return -1;
    }
    return copy.Release();
}

int OpenScript(const std::string& path, const Requester& requester, const FileRules& rules,
               const std::vector<std::string>& folders, const ReleaseTrust& trust, std::string& error)
{
    if (trust.keys.empty()) {
        error = kNoKeyRefusal;
        return -1;
    }
    // Decided on the path alone, before anything is opened: a path outside these folders tells
    // nothing about what exists there.
    if (!InsideOneOf(path, folders)) {
        error = "not in a folder of the maker's uninstallers";
        return -1;
    }
    // Below those folders too, what root answers about a path tells the user nothing that the user could
    // not see: the path is walked, and the script and its signature opened, with the user's rights.
    const ScopedFileRights rights(requester);
    if (!rights.Active()) {
        error = "cannot take the rights of the requesting user";
        return -1;
    }
    int folderFd = -1;
    Descriptor file(OpenFileInFolder(path, rules, folderFd, error));
    const Descriptor folder(folderFd);
    if (file.Get() < 0) {
        if (errno == EACCES)
            error = kCannotReadRefusal;
        return -1;
    }
    return SignedCopy(folder.Get(), FileUtils::PathSegments(path).back(), file.Get(), trust, error);
}

}  // namespace Vandrel::InstallHelper
