/*
 * Signs every release of a folder: beside each installer it writes a detached signature and then a
 * signed statement describing the installer. SignReleases first reads the key and checks it
 * against the folder's keys document, unless forced. It then sorts the releases by type, product
 * folder and version rank, and gives each one the next counter before calling SignRelease.
 * SignRelease carries over the rollout, critical mark and still-valid deltas of an earlier
 * statement only when that statement verifies with one of the maker keys. It refuses to replace an
 * unverified statement that holds such decisions unless forced or given new ones. The first
 * release that fails ends the run.
 */
#include "SignReleases.h"

#include "Digests.h"
#include "KeysDocument.h"
#include "ReleaseSignature.h"
#include "ReleaseStatement.h"
#include "Rollout.h"
#include "VersionOrder.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <ctime>
#include <tuple>

namespace fs = boost::filesystem;

namespace Vandrel::ResourceServer {

namespace {

// The deltas of `before` (a statement of the same installer) that still hold: the installer has the
// bytes they rebuild, and each file beside it is a regular file of the size and SHA-256 stated.
std::vector<Signing::ReleaseDelta> MatchingDeltas(const Signing::ReleaseStatement& before,
                                                  const Signing::ReleaseStatement& now, const fs::path& folder,
                                                  const std::function<void(const std::string&)>& report)
{
    // Deltas are copied as they stand; none is rebuilt or re-measured here, only checked against
    // the file beside the installer.
    std::vector<Signing::ReleaseDelta> kept;
    for (const Signing::ReleaseDelta& delta : before.mDeltas) {
        const fs::path file = folder / delta.mFile;
        std::string problem;
        boost::system::error_code error;
        // symlink_status does not follow links, so a delta file that is a symbolic link fails
        // is_regular_file below and is reported as missing.
        const fs::file_status status = fs::symlink_status(file, error);
        std::string sha256;
        // A different installer SHA-256 drops every delta of the old statement with this same
        // reason, before any of their files is looked at.
        if (before.mSha256 != now.mSha256) {
            problem = "the installer is not the one it rebuilds any more";
        } else if (!ReleaseFolder::IsPlainName(delta.mFile) || !fs::is_regular_file(status)) {
            problem = "its file is missing";
        } else if (fs::file_size(file, error) != delta.mSize || error) {
            problem = "its file's size is not " + std::to_string(delta.mSize);
        } else if (!Digests::Sha256OfFile(file.string(), sha256, problem) || sha256 != delta.mSha256) {
            problem = problem.empty() ? "its file's SHA-256 is not the one stated" : problem;
        }
        if (problem.empty()) {
            kept.push_back(delta);
        } else if (report) {
            report("dropped the delta " + delta.mFile + " (from " + delta.mFromVersion + ") from the statement of " +
                   (folder / now.mInstaller).string() + ": " + problem);
        }
    }
    return kept;
}

// What signing `path` again would drop of the statement beside it, when that statement is not the
// maker's own (it verified with no key of theirs) but is for the same release: its rollout, critical
// mark and deltas, in words; "" when it holds none of them or is for another release.
std::string UnverifiedDecisions(const std::string& path, const Release& release)
{
    std::string bytes;
    Signing::ReleaseStatement before;
    std::string ignored;
    // An unreadable or unparsable statement, or one for another version or installer name, yields
    // "", so nothing blocks the new signing.
    if (!ReadAtMost(path + Signing::kStatementSuffix, Signing::kMaxStatementBytes, bytes) ||
        !Signing::ParseReleaseStatement(bytes, before, ignored) || before.mVersion != release.version ||
        before.mInstaller != release.installerName)
        return "";
    std::vector<std::string> decisions;
    // The share is divided by 100 with integer division, so a stored 2599 reads "halted at 25 %".
    if (before.mRolloutShare)
        decisions.push_back("its rollout, halted at " + std::to_string(*before.mRolloutShare / 100) + " %");
    else if (Signing::HasRollout(before))
        decisions.push_back("its staged rollout");
    if (before.mCritical)
        decisions.push_back("its critical mark");
    if (!before.mDeltas.empty())
        decisions.push_back("its " + std::to_string(before.mDeltas.size()) + " delta(s)");
    std::string words;
    for (const std::string& decision : decisions)
        words += (words.empty() ? "" : ", ") + decision;
    return words;
}

}  // namespace

// Releases of other types or product folders are skipped. Statements that cannot be read or parsed
// add nothing, so a product with none gives 0.
std::uint64_t HighestCounter(const ReleaseFolder& folder, const std::string& type, const std::string& product)
{
    std::uint64_t highest = 0;
    for (const Release& release : folder.AllReleases()) {
        if (release.type != type || release.folder != product)
            continue;
        std::string bytes;
        Signing::ReleaseStatement statement;
        std::string ignored;
        if (ReadAtMost(release.installer.string() + Signing::kStatementSuffix, Signing::kMaxStatementBytes, bytes) &&
            Signing::ParseReleaseStatement(bytes, statement, ignored))
            highest = std::max(highest, statement.mCounter);
    }
    return highest;
}

// The key passes with no keys document at all; otherwise it must be among the document's unexpired
// keys at `now`.
bool KeyListedInFolder(const ReleaseFolder& folder, const Signing::PublicKey& key, std::int64_t now, std::string& error)
{
    const fs::path path = folder.Root() / Signing::kKeysDocumentName;
    boost::system::error_code ec;
    // symlink_status makes a dangling link count as present, so it fails below as an unreadable
    // document instead of passing as absent.
    if (!fs::exists(fs::symlink_status(path, ec)))
        return true;
    std::string bytes;
    Signing::KeysDocument document;
    if (!ReadAtMost(path.string(), Signing::kMaxKeysDocumentBytes, bytes) ||
        !Signing::ParseKeysDocument(bytes, document, error)) {
        // The parser's reason, when it gave one, follows the path; a failed read alone leaves only
        // the first part.
        error = "cannot read the keys document " + path.string() + (error.empty() ? "" : ": " + error);
        return false;
    }
    const std::vector<Signing::PublicKey> listed = Signing::UnexpiredKeys(document, now);
    if (std::find(listed.begin(), listed.end(), key) != listed.end())
        return true;
    error = "the key " + Signing::FormatPublicKey(key) + " is not listed as valid in " + path.string() + " (version " +
            std::to_string(document.mVersion) +
            "), so updaters would refuse what it signs: sign with a listed key, or publish a keys document that "
            "lists it first (--force signs all the same)";
    return false;
}

std::string DeltaCount(const Signing::ReleaseStatement& statement)
{
    const std::size_t count = statement.mDeltas.size();
    // Examples: 0 deltas give "", 1 gives ", 1 delta", and 3 give ", 3 deltas".
    return count == 0 ? "" : ", " + std::to_string(count) + (count == 1 ? " delta" : " deltas");
}

bool SignRelease(const Release& release, const std::string& privateKeyPath, const SignOptions& options,
                 Signing::ReleaseStatement& statement, std::string& error,
                 const std::function<void(const std::string&)>& report)
{
    // SignReleases fixes `now` once per run, so every statement of a run shares one publication
    // time and rollout start.
    const std::int64_t now = options.now > 0 ? options.now : static_cast<std::int64_t>(std::time(nullptr));
    const std::string path = release.installer.string();
    // The statement signed before for this installer, when it is the maker's own.
    Signing::PublicKey publicKey{};
    Signing::ReleaseStatement before;
    std::string ignored;
    // The signing key's own public key is added to the caller's maker keys, so a statement this
    // key signed earlier counts as the maker's own.
    std::vector<Signing::PublicKey> makerKeys = options.makerKeys;
    const bool hasKey = Signing::PublicKeyOf(privateKeyPath, publicKey, ignored);
    makerKeys.push_back(publicKey);
    // When the private key cannot be read, hasBefore stays false and nothing is carried over;
    // SignFile below then fails with its own reason.
    const bool hasBefore = hasKey && ReadOwnStatement(path, makerKeys, before, ignored) &&
                           before.mVersion == release.version && before.mInstaller == release.installerName;
    // A set `options.deltas` counts as a decision even when it holds no delta, so the check for an
    // unverified statement is skipped.
    const bool decided = options.rolloutDays > 0 || options.critical || options.deltas;
    if (!hasBefore && !decided && !options.force) {
        const std::string dropped = UnverifiedDecisions(path, release);
        if (!dropped.empty()) {
            error = path + Signing::kStatementSuffix +
                    " verifies with neither the signing key nor a key the keys document lists, so signing again "
                    "would drop " +
                    dropped +
                    ": list the key that signed it in the keys document (or sign with it), or give --force to drop "
                    "them";
            return false;
        }
    }
    // The rollout and critical mark of the statement signed before for this installer survive a new
    // signing run: they are the maker's decision about the release. A publish states its own.
    statement = Signing::ReleaseStatement();
    // Explicit decisions replace the earlier ones entirely. --critical alone leaves no rollout,
    // and 7 rollout days give mRolloutSeconds 604800 starting at `now`.
    if (options.rolloutDays > 0 || options.critical) {
        statement.mCritical = options.critical;
        if (options.rolloutDays > 0) {
            statement.mRolloutStart = now;
            statement.mRolloutSeconds = options.rolloutDays * 86400;
        }
    } else if (hasBefore) {
        statement.mCritical = before.mCritical;
        statement.mRolloutStart = before.mRolloutStart;
        statement.mRolloutSeconds = before.mRolloutSeconds;
        statement.mRolloutShare = before.mRolloutShare;
    }
    // The signature is written before the statement. A failure further down therefore leaves the
    // new .sig beside the statement already there.
    if (!Signing::SignFile(privateKeyPath, path, path + Signing::kSignatureSuffix, error))
        return false;
    statement.mChannel = release.channel;
    statement.mType = release.type;
    statement.mProductSku = release.sku;
    statement.mProductId = release.productId;
    statement.mPlatform = release.platform.empty() ? options.platform : release.platform;
    statement.mVersion = release.version;
    // DescribeInstaller must run before MatchingDeltas, which compares the new statement's SHA-256
    // with the old one and names its installer in report lines.
    if (!Signing::DescribeInstaller(path, statement, error))
        return false;
    if (options.deltas)
        statement.mDeltas = *options.deltas;
    else if (hasBefore)
        statement.mDeltas = MatchingDeltas(before, statement, release.installer.parent_path(), report);
    statement.mPublished = now;
    // With expiryDays 0, mExpires keeps its default from the reset above.
    if (options.expiryDays > 0)
        statement.mExpires = now + static_cast<std::int64_t>(options.expiryDays) * 86400;
    // Without a counter the signing time in seconds is used; SignReleases always passes one.
    statement.mCounter = options.counter > 0 ? options.counter : static_cast<std::uint64_t>(now);
    if (!Signing::WriteSignedStatement(privateKeyPath, statement, path + Signing::kStatementSuffix, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool SignReleases(const ReleaseFolder& folder, const std::string& privateKeyPath, const SignOptions& options,
                  const std::function<void(const std::string&)>& report, std::size_t& signedCount, std::string& error)
{
    signedCount = 0;
    // One signing time for the whole run.
    SignOptions run = options;
    // The time is fixed here, so later SignRelease calls see a nonzero `now` and never read the
    // clock themselves.
    run.now = options.now > 0 ? options.now : static_cast<std::int64_t>(std::time(nullptr));
    // A key that cannot be read, or that updaters would not trust, fails before anything is written,
    // also for an empty folder.
    Signing::PublicKey publicKey{};
    // --force skips only the keys-document check. A key that cannot be read still fails before
    // anything is written.
    if (!Signing::PublicKeyOf(privateKeyPath, publicKey, error) ||
        (!options.force && !KeyListedInFolder(folder, publicKey, run.now, error)))
        return false;
    run.makerKeys = MakerKeys(folder, publicKey);
    // Each product's releases in the order of their versions, each with the next counter.
    std::vector<Release> releases = folder.AllReleases();
    // The tuple comparison groups releases by type, then by product folder, and orders each group
    // by VersionRank. stable_sort keeps the folder's order for equal ranks.
    std::stable_sort(releases.begin(), releases.end(), [](const Release& a, const Release& b) {
        if (a.type != b.type || a.folder != b.folder)
            return std::tie(a.type, a.folder) < std::tie(b.type, b.folder);
        return Signing::VersionRank(a.version) < Signing::VersionRank(b.version);
    });
    std::uint64_t counter = 0;
    for (std::size_t i = 0; i < releases.size(); ++i) {
        const Release& release = releases[i];
        // The first release of each product starts at the given counter, or above both the clock
        // and that product's highest counter. With now 1000 and a highest of 1005, versions get
        // 1006, 1007 and so on.
        if (i == 0 || release.type != releases[i - 1].type || release.folder != releases[i - 1].folder) {
            counter = options.counter > 0 ? options.counter
                                          : std::max(static_cast<std::uint64_t>(run.now),
                                                     HighestCounter(folder, release.type, release.folder) + 1);
        } else {
            // Later versions of the same product each get one more than the version before them.
            ++counter;
        }
        run.counter = counter;
        Signing::ReleaseStatement statement;
        // The first failure returns with `error` set, and signedCount holds the releases signed
        // before it.
        if (!SignRelease(release, privateKeyPath, run, statement, error, report))
            return false;
        ++signedCount;
        if (report)
            report("signed " + release.installer.string() + " and its statement (" + release.sku + " " +
                   release.version + ", " + statement.mPlatform + DeltaCount(statement) + ")");
    }
    return true;
}

}  // namespace Vandrel::ResourceServer
