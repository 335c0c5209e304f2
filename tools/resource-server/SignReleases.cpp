#include "SignReleases.h"

#include "ReleaseSignature.h"
#include "ReleaseStatement.h"
#include "Rollout.h"

#include <ctime>

namespace Vandrel::ResourceServer {

bool SignRelease(const Release& release, const std::string& privateKeyPath, const SignOptions& options,
                 std::string& platform, std::string& error)
{
    const std::int64_t now = options.now > 0 ? options.now : static_cast<std::int64_t>(std::time(nullptr));
    const std::string path = release.installer.string();
    // The rollout and critical mark of the statement signed before for this installer survive a new
    // signing run: they are the maker's decision about the release. A publish states its own.
    Signing::ReleaseStatement statement;
    Signing::PublicKey publicKey{};
    Signing::ReleaseStatement before;
    std::string ignored;
    if (options.rolloutDays > 0 || options.critical) {
        statement.mCritical = options.critical;
        if (options.rolloutDays > 0) {
            statement.mRolloutStart = now;
            statement.mRolloutSeconds = options.rolloutDays * 86400;
        }
    } else if (Signing::PublicKeyOf(privateKeyPath, publicKey, ignored) &&
               ReadOwnStatement(path, publicKey, before, ignored) && before.mVersion == release.version &&
               before.mInstaller == release.installerName) {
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
    statement.mPublished = now;
    if (options.expiryDays > 0)
        statement.mExpires = now + static_cast<std::int64_t>(options.expiryDays) * 86400;
    statement.mCounter = options.counter > 0 ? options.counter : static_cast<std::uint64_t>(now);
    if (!Signing::WriteSignedStatement(privateKeyPath, statement, path + Signing::kStatementSuffix, error)) {
        error = path + ": " + error;
        return false;
    }
    platform = statement.mPlatform;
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
        std::string platform;
        if (!SignRelease(release, privateKeyPath, run, platform, error))
            return false;
        ++signedCount;
        if (report)
            report("signed " + release.installer.string() + " and its statement (" + release.sku + " " +
                   release.version + ", " + platform + ")");
    }
    return true;
}

}  // namespace Vandrel::ResourceServer
