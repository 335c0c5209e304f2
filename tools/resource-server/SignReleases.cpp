#include "SignReleases.h"

#include "Digests.h"
#include "ReleaseSignature.h"
#include "ReleaseStatement.h"
#include "Rollout.h"

#include <boost/filesystem/operations.hpp>

#include <ctime>

namespace fs = boost::filesystem;

namespace Vandrel::ResourceServer {

namespace {

// The deltas of `before` (a statement of the same installer) that still hold: the installer has the
// bytes they rebuild, and each file beside it is a regular file of the size and SHA-256 stated.
std::vector<Signing::ReleaseDelta> MatchingDeltas(const Signing::ReleaseStatement& before,
                                                  const Signing::ReleaseStatement& now, const fs::path& folder,
                                                  const std::function<void(const std::string&)>& report)
{
    std::vector<Signing::ReleaseDelta> kept;
    for (const Signing::ReleaseDelta& delta : before.mDeltas) {
        const fs::path file = folder / delta.mFile;
        std::string problem;
        boost::system::error_code error;
        const fs::file_status status = fs::symlink_status(file, error);
        std::string sha256;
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

}  // namespace

std::string DeltaCount(const Signing::ReleaseStatement& statement)
{
    const std::size_t count = statement.mDeltas.size();
    return count == 0 ? "" : ", " + std::to_string(count) + (count == 1 ? " delta" : " deltas");
}

bool SignRelease(const Release& release, const std::string& privateKeyPath, const SignOptions& options,
                 Signing::ReleaseStatement& statement, std::string& error,
                 const std::function<void(const std::string&)>& report)
{
    const std::int64_t now = options.now > 0 ? options.now : static_cast<std::int64_t>(std::time(nullptr));
    const std::string path = release.installer.string();
    // The statement signed before for this installer, when it is the maker's own.
    Signing::PublicKey publicKey{};
    Signing::ReleaseStatement before;
    std::string ignored;
    const bool hasBefore = Signing::PublicKeyOf(privateKeyPath, publicKey, ignored) &&
                           ReadOwnStatement(path, publicKey, before, ignored) && before.mVersion == release.version &&
                           before.mInstaller == release.installerName;
    // The rollout and critical mark of the statement signed before for this installer survive a new
    // signing run: they are the maker's decision about the release. A publish states its own.
    statement = Signing::ReleaseStatement();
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
    if (!Signing::SignFile(privateKeyPath, path, path + Signing::kSignatureSuffix, error))
        return false;
    statement.mChannel = release.channel;
    statement.mType = release.type;
    statement.mProductSku = release.sku;
    statement.mProductId = release.productId;
    statement.mPlatform = release.platform.empty() ? options.platform : release.platform;
    statement.mVersion = release.version;
    if (!Signing::DescribeInstaller(path, statement, error))
        return false;
    if (options.deltas)
        statement.mDeltas = *options.deltas;
    else if (hasBefore)
        statement.mDeltas = MatchingDeltas(before, statement, release.installer.parent_path(), report);
    statement.mPublished = now;
    if (options.expiryDays > 0)
        statement.mExpires = now + static_cast<std::int64_t>(options.expiryDays) * 86400;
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
    // A key that cannot be read fails before anything is written, also for an empty folder.
    Signing::PublicKey publicKey{};
    if (!Signing::PublicKeyOf(privateKeyPath, publicKey, error))
        return false;
    // One signing time for the whole run.
    SignOptions run = options;
    run.now = options.now > 0 ? options.now : static_cast<std::int64_t>(std::time(nullptr));
    for (const Release& release : folder.AllReleases()) {
        Signing::ReleaseStatement statement;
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
