// The check of the maker's signed release statement, between the server's answer and any download.

#include "UpdateManager.h"

#include "InstalledReleases.h"
#include "ReleaseStatement.h"
#include "logger/LogCategories.h"

#include <ctime>

namespace Vandrel::UpdateManager {

namespace {

// Why `statement` is not the release to download for `key`; "" when it is.
std::string RefusalReason(const Signing::ReleaseStatement& statement, const ProductKey& key,
                          const ProductDescription& description, const std::string& platform, std::uint64_t highest)
{
    if (statement.mProductSku != key.mSku && statement.mProductId != key.mSku)
        return "the statement is for the product " + statement.mProductSku + ", not " + key.mSku;
    if (statement.mType != key.mType)
        return "the statement is for the type " + statement.mType + ", not " + key.mType;
    if (statement.mPlatform != platform)
        return "the statement is for the platform " + statement.mPlatform + ", not " + platform;
    if (statement.mVersion != description.mLatestVersion)
        return "the statement is for the version " + statement.mVersion + ", not " + description.mLatestVersion;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (Signing::IsExpired(statement, now))
        return "the statement expired on " + Signing::FormatUtcTime(*statement.mExpires);
    if (statement.mCounter < highest)
        return "the statement's counter " + std::to_string(statement.mCounter) + " is lower than " +
               std::to_string(highest) + ", seen before (an older statement offered again)";
    const std::uint64_t installed = LocalProduct::StringVersionToInt(description.mVersion);
    const std::uint64_t offered = LocalProduct::StringVersionToInt(statement.mVersion);
    if (offered == 0)
        return "the statement's version " + statement.mVersion + " is not a version";
    if (offered <= installed)
        return "the version " + statement.mVersion + " is not newer than the installed " + description.mVersion;
    const std::string& name = statement.mInstaller;
    const std::size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    if (extension != ".zip" && extension != ".dmg" && extension != ".pkg")
        return "the installer " + name + " is not a zip archive, disk image or package";
    if (statement.mSize == 0 || statement.mSize > static_cast<std::uint64_t>(INT64_MAX))
        return "the statement's size " + std::to_string(statement.mSize) + " cannot be downloaded";
    return {};
}

}  // namespace

bool UpdateManager::AcceptReleaseStatement(const ProductKey& key, ProductDescription& description)
{
    const std::vector<Signing::PublicKey> keys = Signing::TrustedKeysSetting().Get();
    if (keys.empty())
        return true;
    std::string reason;
    Signing::ReleaseStatement statement;
    if (description.mStatement.empty() || description.mStatementSignature.empty()) {
        reason = "the answer carries no signed release statement";
    } else if (Signing::VerifyReleaseStatement(keys, description.mStatement, description.mStatementSignature, statement,
                                               reason)) {
        std::string counterError;
        const std::uint64_t highest = ReadStatementCounter(key, counterError);
        if (!counterError.empty())
            Log(LogCategory::kUpdateManager, warning, "Release statements of ", key.mSku, " (", key.mType,
                "): ", counterError);
        reason = RefusalReason(statement, key, description, mPlatform, highest);
        if (reason.empty() && statement.mCounter > highest && !WriteStatementCounter(key, statement.mCounter, reason))
            reason = "the statement's counter cannot be recorded: " + reason;
    }
    if (!reason.empty()) {
        // A release that is simply not newer leaves the product up to date; any other refusal leaves
        // its latest release unknown.
        const bool notNewer = statement.mVersion == description.mLatestVersion &&
                              LocalProduct::StringVersionToInt(statement.mVersion) != 0 &&
                              LocalProduct::StringVersionToInt(statement.mVersion) <=
                                  LocalProduct::StringVersionToInt(description.mVersion);
        Log(LogCategory::kUpdateManager, notNewer ? warning : error, "Refused the release ", description.mLatestVersion,
            " of ", key.mSku, " (", key.mType, "): ", reason, "; nothing is downloaded or installed");
        if (!notNewer)
            description.mLatestVersion.clear();
        description.mPermalink.clear();
        description.mSize = 0;
        description.mChecksum.clear();
        return false;
    }
    description.mSize = statement.mSize;
    description.mChecksum = statement.mMd5;
    description.mSignedSha256 = statement.mSha256;
    description.mSignedInstaller = statement.mInstaller;
    description.mStatementSha256 = Signing::Sha256Hex(description.mStatement);
    Log(LogCategory::kUpdateManager, info, "The maker's statement for ", key.mSku, " (", key.mType, ") ",
        statement.mVersion, " verified: ", statement.mInstaller, ", ", statement.mSize, " bytes, SHA-256 ",
        statement.mSha256);
    return true;
}

}  // namespace Vandrel::UpdateManager
