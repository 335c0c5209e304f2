#include "SignReleases.h"

#include "ReleaseSignature.h"
#include "ReleaseStatement.h"
#include "Rollout.h"
#include "resources/Check.h"

#include <ctime>

namespace Vandrel::ResourceServer {

bool SignReleases(const ReleaseFolder& folder, const std::string& privateKeyPath, const SignOptions& options,
                  const std::function<void(const std::string&)>& report, std::size_t& signedCount, std::string& error)
{
    signedCount = 0;
    // A key that cannot be read fails before anything is written, also for an empty folder.
    Signing::PublicKey publicKey{};
    if (!Signing::PublicKeyOf(privateKeyPath, publicKey, error))
        return false;
    const std::int64_t now = options.now > 0 ? options.now : static_cast<std::int64_t>(std::time(nullptr));
    for (const Release& release : folder.AllReleases()) {
        const std::string path = release.installer.string();
        if (!Signing::SignFile(privateKeyPath, path, path + Signing::kSignatureSuffix, error))
            return false;
        // A staged rollout (or a critical mark) survives a new signing run: it is the maker's decision
        // about this release, kept in the statement signed before.
        Signing::ReleaseStatement before;
        std::string ignored;
        const bool hadStatement = ReadOwnStatement(path, publicKey, before, ignored) &&
                                  before.mVersion == release.version && before.mInstaller == release.installerName;
        Signing::ReleaseStatement statement;
        if (hadStatement) {
            statement.mCritical = before.mCritical;
            statement.mRolloutStart = before.mRolloutStart;
            statement.mRolloutSeconds = before.mRolloutSeconds;
            statement.mRolloutShare = before.mRolloutShare;
        }
        statement.mChannel = release.channel;
        statement.mType = release.type;
        statement.mProductSku = release.sku;
        statement.mProductId = release.productId;
        statement.mPlatform = release.platform.empty() ? options.platform : release.platform;
        statement.mVersion = release.version;
        statement.mInstaller = release.installerName;
        statement.mSize = static_cast<std::uint64_t>(UpdateManager::Check::ComputeSize(release.installer));
        statement.mMd5 = UpdateManager::Check::ComputeChecksum(release.installer);
        if (!Signing::Sha256OfFile(path, statement.mSha256, error))
            return false;
        statement.mPublished = now;
        if (options.expiryDays > 0)
            statement.mExpires = now + static_cast<std::int64_t>(options.expiryDays) * 86400;
        statement.mCounter = options.counter > 0 ? options.counter : static_cast<std::uint64_t>(now);
        if (statement.mMd5.empty()) {
            error = "cannot read " + path;
            return false;
        }
        if (!Signing::WriteSignedStatement(privateKeyPath, statement, path + Signing::kStatementSuffix, error)) {
            error = path + ": " + error;
            return false;
        }
        ++signedCount;
        if (report)
            report("signed " + path + " and its statement (" + release.sku + " " + release.version + ", " +
                   statement.mPlatform + (statement.mChannel.empty() ? "" : ", channel " + statement.mChannel) +
                   (Signing::HasRollout(statement) ? ", rollout kept" : "") + ")");
    }
    return true;
}

}  // namespace Vandrel::ResourceServer
