/*
 * Moves a just-installed installer into a per-product cache folder and later reads it back to
 * choose a delta for the next release. KeepInstaller builds a staging folder beside the cache,
 * moves the file in, writes the record with the measured size, and swaps the staging folder with
 * the cache in one renameat2. If any step after the move fails, the file goes back to where it
 * came from. FindKeptInstaller refuses a cache whose folder, record or installer is a link or of
 * the wrong kind, or whose record fields or file size do not check out. ChooseDelta calls
 * FindKeptInstaller, keeps the statement's deltas built from that exact version and hash, and lets
 * PickDeltaKind weigh download plus rebuild time against downloading the whole installer.
 */
#include "KeptInstallers.h"

#include "FileUtils.h"
#include "InstalledReleases.h"
#include "JsonFile.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Vandrel::UpdateManager {

// The record's name is reserved inside a cache folder: KeepInstaller and FindKeptInstaller both
// refuse an installer of this name, so the installer can never take the record's place.
const char* const kKeptRecordName = "kept.json";

namespace {

// Cache folders sit under "<state folder>/installers", and record files are written readable and
// writable by the owner only.
const char* const kCacheFolder = "installers";
constexpr unsigned kRecordMode = 0600;

// Type first, then SKU, each passed through EscapedFileName and joined by '-'; the same name with
// a ".new-" or ".old-" prefix names the staging and leftover folders.
std::string CacheName(const ProductKey& product)
{
    return EscapedFileName(product.mType) + "-" + EscapedFileName(product.mSku);
}

// Accepts a single path component only: it rejects empty, ".", "..", any '/' and an embedded NUL,
// so joining the name to a folder stays inside that folder.
bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Exactly 64 characters of lowercase hex; the same digest written in uppercase is rejected.
bool IsSha256Hex(const std::string& text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The size is written as a quoted decimal string (1234 becomes "1234"), which FindKeptInstaller
// reads back as text and checks digit by digit.
std::string RecordJson(const KeptInstaller& record)
{
    return "{\"version\": " + JsonQuoted(record.mVersion) + ", \"installer\": " + JsonQuoted(record.mInstaller) +
           ", \"size\": " + JsonQuoted(std::to_string(record.mSize)) + ", \"sha256\": " + JsonQuoted(record.mSha256) +
           ", \"statement_sha256\": " + JsonQuoted(record.mStatementSha256) + "}\n";
}

// Copies the regular file `from` (never through a link) to the new file `to`, flushed to disk.
bool CopyRegularFile(const fs::path& from, const fs::path& to, std::string& error)
{
    // kRefuse makes a link at `from` an error instead of following it.
    const int in = FileUtils::OpenRegularFileAt(AT_FDCWD, from.string(), FileUtils::FinalLink::kRefuse, error);
    if (in < 0)
        return false;
    // O_EXCL together with O_NOFOLLOW fails when anything already has the name `to`, a link
    // included, so no existing file is overwritten.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        error = "cannot create " + to.string() + ": " + std::strerror(errno);
        ::close(in);
        return false;
    }
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    // Loops until read returns 0 at end of file. EINTR retries the read; any other read error or
    // failed write stops with ok false and leaves `to` partly written.
    for (;;) {
        const ssize_t count = ::read(in, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 || (count > 0 && !FileUtils::WriteAll(out, buffer.data(), static_cast<std::size_t>(count)))) {
            error = std::string("cannot copy ") + from.string() + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (count == 0)
            break;
    }
    // The fsync comes after a complete copy, so the data is on disk before MoveRegularFile removes
    // the original.
    if (ok && ::fsync(out) != 0) {
        error = "cannot flush " + to.string() + ": " + std::strerror(errno);
        ok = false;
    }
    ::close(out);
    ::close(in);
    return ok;
}

// Moves `file` to `target` by a rename, or (another file system) by a copy and the removal of the
// original. `how` tells which.
bool MoveRegularFile(const fs::path& file, const fs::path& target, KeptBy& how, std::string& error)
{
    boost::system::error_code ec;
    // symlink_status does not follow a final link, so a link at `file` is refused here instead of
    // being moved.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) {
        error = file.string() + " is not a regular file";
        return false;
    }
    if (::rename(file.c_str(), target.c_str()) == 0) {
        how = KeptBy::kRename;
        return true;
    }
    // Only EXDEV (source and target on different file systems) falls back to a copy; any other
    // rename error ends the call.
    if (errno != EXDEV) {
        error = "cannot move " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    if (!CopyRegularFile(file, target, error))
        return false;
    how = KeptBy::kCopy;
    // If the original cannot be removed the call fails. `how` is already kCopy at that point, and
    // KeepInstaller only removes the staging copy, so the original stays in place.
    if (FileUtils::RemoveRegularFile(file, FileUtils::Links::kLeave, ec) == FileUtils::Removal::kFailed) {
        error = "cannot remove " + file.string() + " after copying it: " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

// This is the path that KeepInstaller's final rename produces, so FindKeptInstaller reads what
// KeepInstaller wrote.
fs::path KeptInstallerFolder(const ProductKey& product)
{
    return fs::path(StateFolderSetting().Get()) / kCacheFolder / CacheName(product);
}

bool KeepInstaller(const ProductKey& product, const fs::path& file, KeptInstaller record, KeptBy& how,
                   std::string& error)
{
    // Checked before anything on disk changes: for example "../x" and "kept.json" both fail here.
    if (!IsPlainName(record.mInstaller) || record.mInstaller == kKeptRecordName) {
        error = "'" + record.mInstaller + "' cannot name a file of the cache";
        return false;
    }
    const fs::path base = fs::path(StateFolderSetting().Get()) / kCacheFolder;
    const fs::path final = base / CacheName(product);
    // Staging and leftover folders sit in the same base folder as the final one, so the renameat2
    // below stays within one file system.
    const fs::path staging = base / (".new-" + CacheName(product));
    const fs::path previous = base / (".old-" + CacheName(product));  // left by earlier versions
    boost::system::error_code ec;
    // create_directories also succeeds when base already exists. The permissions call then narrows
    // it to the owner, and its error is ignored.
    fs::create_directories(base, ec);
    if (ec) {
        error = "cannot create " + base.string() + ": " + ec.message();
        return false;
    }
    fs::permissions(base, fs::owner_all, ec);
    // Leftovers of a write that was cut short; remove_all removes a link itself, never what it leads to.
    fs::remove_all(staging, ec);
    fs::remove_all(previous, ec);
    // A false return means staging still exists despite the removal above; that case, like an
    // error, stops the call.
    if (!fs::create_directory(staging, ec) || ec) {
        error = "cannot create " + staging.string() + ": " + ec.message();
        return false;
    }
    fs::permissions(staging, fs::owner_all, ec);

    // Inside the cache the installer takes the name from the record, not its source name.
    const fs::path kept = staging / record.mInstaller;
    // When the move fails the original is still at `file`: the rename did not happen, a failed
    // copy leaves the source alone, and a failed removal keeps it. So only staging needs removing.
    if (!MoveRegularFile(file, kept, how, error)) {
        fs::remove_all(staging, ec);
        return false;
    }
    // A failure from here on puts the file back where it was.
    const auto fail = [&](const std::string& reason) {
        error = reason;
        std::string ignored;
        if (how == KeptBy::kRename)
            ::rename(kept.c_str(), file.c_str());
        else
            CopyRegularFile(kept, file, ignored);
        fs::remove_all(staging, ec);
        return false;
    };
    // mSize always comes from the file now in the cache and overrides whatever the caller put in
    // the record.
    record.mSize = fs::file_size(kept, ec);
    if (ec)
        return fail("cannot read the size of " + kept.string() + ": " + ec.message());
    std::string problem;
    // The record is written into staging before the swap, so no folder holding the installer
    // without its record ever appears under the final name.
    if (!FileUtils::WriteFileAtomically((staging / kKeptRecordName).string(), RecordJson(record), kRecordMode, problem))
        return fail("cannot write the record: " + problem);

    // The swap: the new cache takes the name in one exchange, and the previous one, now under the
    // staging name, goes.
    const bool hadPrevious = fs::exists(fs::symlink_status(final, ec));
    // If a cache exists, RENAME_EXCHANGE swaps the two folders in one step and leaves the old
    // cache under the staging name. If none exists, RENAME_NOREPLACE fails rather than overwrite a
    // folder that appeared in the meantime.
    const int exchanged =
        renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, final.c_str(), hadPrevious ? RENAME_EXCHANGE : RENAME_NOREPLACE);
    if (exchanged != 0)
        return fail("cannot replace " + final.string() + ": " + std::strerror(errno));
    // This now removes the previous cache. A failure is ignored; the next KeepInstaller or
    // SweepKeptInstallerLeftovers removes the folder under that name.
    fs::remove_all(staging, ec);
    return true;
}

// Touches only this product's ".new-" and ".old-" folders, never the cache itself, and ignores
// errors.
void SweepKeptInstallerLeftovers(const ProductKey& product)
{
    const fs::path base = fs::path(StateFolderSetting().Get()) / kCacheFolder;
    boost::system::error_code ec;
    // remove_all removes a link itself, never what it leads to.
    for (const char* prefix : {".new-", ".old-"})
        fs::remove_all(base / (prefix + CacheName(product)), ec);
}

std::optional<KeptInstaller> FindKeptInstaller(const ProductKey& product, fs::path& path, std::string& error)
{
    // Cleared first, so nullopt with an empty error means there is simply no cache.
    error.clear();
    const fs::path folder = KeptInstallerFolder(product);
    boost::system::error_code ec;
    const fs::file_status folderStatus = fs::symlink_status(folder, ec);
    // A missing folder, or one whose status cannot be read, gives nullopt with an empty error.
    if (!fs::exists(folderStatus))
        return std::nullopt;
    const fs::path recordPath = folder / kKeptRecordName;
    // symlink_status again: a linked folder or record fails here instead of being followed.
    if (!fs::is_directory(folderStatus) || !fs::is_regular_file(fs::symlink_status(recordPath, ec))) {
        error = folder.string() + " is not a kept installer (a link, or no record)";
        return std::nullopt;
    }
    pt::ptree tree;
    try {
        // Only json_parser_error is caught here; any other exception reaches the caller.
        ReadJsonFile(recordPath.string(), tree);
    } catch (const pt::json_parser_error& e) {
        error = e.what();
        return std::nullopt;
    }
    KeptInstaller record;
    // Missing keys read as empty strings, which the check below rejects for every field except
    // statement_sha256, which is not checked.
    record.mVersion = tree.get("version", "");
    record.mInstaller = tree.get("installer", "");
    record.mSha256 = tree.get("sha256", "");
    record.mStatementSha256 = tree.get("statement_sha256", "");
    const std::string size = tree.get("size", "");
    // At most 19 digits keeps stoull in range: 9999999999999999999 is below 2^64, which is about
    // 1.8e19.
    if (record.mVersion.empty() || !IsPlainName(record.mInstaller) || record.mInstaller == kKeptRecordName ||
        !IsSha256Hex(record.mSha256) || size.empty() || size.size() > 19 ||
        size.find_first_not_of("0123456789") != std::string::npos) {
        error = recordPath.string() + ": not a record of a kept installer";
        return std::nullopt;
    }
    record.mSize = std::stoull(size);
    // mInstaller passed IsPlainName above, so this path stays inside the folder.
    path = folder / record.mInstaller;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!fs::is_regular_file(status)) {
        error = path.string() + " is not a regular file";
        return std::nullopt;
    }
    // A file whose size differs from the record, such as a truncated copy, is reported as unusable
    // rather than absent.
    const std::uintmax_t actual = fs::file_size(path, ec);
    if (ec || actual != record.mSize) {
        error = path.string() + " is not of the recorded size " + std::to_string(record.mSize);
        return std::nullopt;
    }
    return record;
}

const Signing::ReleaseDelta* PickDeltaKind(const std::vector<const Signing::ReleaseDelta*>& candidates,
                                           std::uint64_t installerSize, double bytesPerSecond)
{
    const Signing::ReleaseDelta* own = nullptr;
    // The own delta is the last candidate without mAlternative; if several qualify, the later one
    // wins.
    for (const Signing::ReleaseDelta* delta : candidates) {
        if (!delta->mAlternative)
            own = delta;
    }
    // Without an own delta, a known speed or the own delta's rebuild time, the own delta is
    // returned as it is, possibly null.
    if (!own || bytesPerSecond <= 0 || !own->mRebuildMilliseconds)
        return own;
    // Wait in seconds is download time plus rebuild time, with a missing rebuild time counted as
    // 0. For example, 2,000,000 bytes at 1,000,000 B/s with a 500 ms rebuild is 2.5 s.
    const auto wait = [&](const Signing::ReleaseDelta& d) {
        return double(d.mSize) / bytesPerSecond + double(d.mRebuildMilliseconds.value_or(0)) / 1000.0;
    };
    const Signing::ReleaseDelta* best = own;
    // Only candidates with a rebuild time compete. Starting from the own delta, a tie keeps the
    // earlier best.
    for (const Signing::ReleaseDelta* delta : candidates) {
        if (delta->mRebuildMilliseconds && wait(*delta) < wait(*best))
            best = delta;
    }
    // Returns null when the best wait is not shorter than downloading the whole installer; for
    // example, 2.5 s loses to a 2,000,000-byte installer at 1,000,000 B/s, which takes 2 s. An
    // installerSize of 0 skips this comparison.
    return installerSize > 0 && wait(*best) >= double(installerSize) / bytesPerSecond ? nullptr : best;
}

std::optional<DeltaChoice> ChooseDelta(const ProductKey& product, const std::string& installedVersion,
                                       const std::vector<Signing::ReleaseDelta>& deltas, std::string& reason,
                                       std::uint64_t installerSize, double bytesPerSecond)
{
    reason.clear();
    if (deltas.empty()) {
        reason = "the statement lists no delta";
        return std::nullopt;
    }
    fs::path path;
    std::string problem;
    // FindKeptInstaller's empty error is what separates "no cache" from "unusable cache" in the
    // reason.
    const auto kept = FindKeptInstaller(product, path, problem);
    if (!kept) {
        reason = problem.empty() ? "no installer was kept from the last install"
                                 : "the kept installer is unusable: " + problem;
        return std::nullopt;
    }
    if (installedVersion.empty() || kept->mVersion != installedVersion) {
        reason = "the kept installer is of " + kept->mVersion + ", while " +
                 (installedVersion.empty() ? std::string("no version") : installedVersion) + " is installed";
        return std::nullopt;
    }
    std::vector<const Signing::ReleaseDelta*> candidates;
    for (const Signing::ReleaseDelta& delta : deltas) {
        // A delta qualifies only when it is built from this exact version and this exact file
        // hash, and its file name is a single path component.
        if (delta.mFromVersion == installedVersion && delta.mFromSha256 == kept->mSha256 && IsPlainName(delta.mFile))
            candidates.push_back(&delta);
    }
    if (candidates.empty()) {
        reason = "no delta is made from the installed " + installedVersion + " (SHA-256 " + kept->mSha256 + ")";
        return std::nullopt;
    }
    const Signing::ReleaseDelta* picked = PickDeltaKind(candidates, installerSize, bytesPerSecond);
    if (!picked) {
        // kB/s is truncated: 1,500,000 B/s reads as 1500.
        reason = "at the measured " + std::to_string(static_cast<std::uint64_t>(bytesPerSecond / 1e3)) +
                 " kB/s the whole installer is quicker than a rebuild from the delta";
        return std::nullopt;
    }
    // The chosen delta is copied into the result, together with the path and record that
    // FindKeptInstaller checked.
    return DeltaChoice{*picked, path, *kept};
}

}  // namespace Vandrel::UpdateManager
