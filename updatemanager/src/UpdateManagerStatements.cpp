// The check of the maker's signed release statement, between the server's answer and any download.

#include "UpdateManager.h"

#include "Digests.h"
#include "InstalledReleases.h"
#include "ReleaseHistory.h"
#include "ReleaseSelection.h"
#include "ReleaseStatement.h"
#include "StatementCheck.h"
#include "VersionOrder.h"
#include "logger/LogCategories.h"

#include <cstdio>

namespace Vandrel::UpdateManager {

namespace {

// Whether `statement` is for `key` on `platform`: a statement of the maker's about this product,
// whatever else is wrong with it.
bool IsForProduct(const Signing::ReleaseStatement& statement, const ProductKey& key, const std::string& platform)
{
    return (statement.mProductSku == key.mSku || statement.mProductId == key.mSku) && statement.mType == key.mType &&
           statement.mPlatform == platform;
}

// Why `statement` is not the release to download for `key` (the verdict and its reason).
Signing::StatementCheck CheckRelease(const Signing::ReleaseStatement& statement, const ProductKey& key,
                                     const ProductDescription& description, const std::string& platform,
                                     const std::string& channel, std::uint64_t highest)
{
    Signing::StatementExpectation expected;
    expected.mType = key.mType;
    expected.mProduct = key.mSku;
    expected.mPlatform = platform;
    expected.mVersion = description.mLatestVersion;
    expected.mChannel = channel;
    expected.mNow = ClockSetting().Get();
    expected.mHighestCounter = highest;
    expected.mInstalledVersion = description.mVersion;
    return Signing::CheckStatement(statement, expected);
}

// What `history` says against a statement that would otherwise be taken: "" when nothing.
std::string HistoryRefusal(const Signing::ReleaseStatement& statement, const ReleaseHistory& history)
{
    const std::uint64_t seen = history.SeenCounter(statement.mVersion);
    if (statement.mCounter < seen)
        return "the statement's counter " + std::to_string(statement.mCounter) + " is lower than " +
               std::to_string(seen) + ", seen before for the version " + statement.mVersion +
               " (an older statement of that version offered again, such as one from before its rollout was "
               "halted)";
    if (!history.mFloor.empty() && Signing::CompareVersions(statement.mVersion, history.mFloor) < 0)
        return "the version " + statement.mVersion + " is older than " + history.mFloor +
               ", installed here before (an older release offered again)";
    return "";
}

// The history of `key` with its floor raised to what is installed: `installed` (the version the
// product was added with) and the installed-release record's, even when that release was moved away.
// `changed` tells whether the floor rose. What cannot be read is logged.
ReleaseHistory ReadHistory(const ProductKey& key, const std::string& installed, bool& changed)
{
    std::string error;
    ReleaseHistory history = ReadReleaseHistory(key, error);
    if (!error.empty())
        Log(LogCategory::kUpdateManager, warning, "Release history of ", key.mSku, " (", key.mType, "): ", error);
    changed = history.RaiseFloor(installed);
    if (const auto record = ReadInstalledRelease(key, error))
        changed = history.RaiseFloor(record->mVersion) || changed;
    return history;
}

void WriteHistory(const ProductKey& key, const ReleaseHistory& history)
{
    std::string error;
    if (!WriteReleaseHistory(key, history, error))
        Log(LogCategory::kUpdateManager, warning, "Release history of ", key.mSku, " (", key.mType, "): ", error);
}

// A share in 1/10000 as a percentage ("25.5 %").
std::string SharePercent(std::uint32_t share)
{
    char text[32];
    std::snprintf(text, sizeof text, "%u.%02u %%", share / 100, share % 100);
    return text;
}

// The description no longer offers a release: the installed version counts as the latest.
void KeepInstalledRelease(ProductDescription& description)
{
    description.mLatestVersion = description.mVersion;
    description.mPermalink.clear();
    description.mSize = 0;
    description.mChecksum.clear();
    description.mStatement.clear();
    description.mStatementSignature.clear();
    description.mPrevious.reset();
}

}  // namespace

bool UpdateManager::AcceptReleaseStatement(const ProductKey& key, ProductDescription& description, bool mayTakePrevious)
{
    description.mRefusedVersion.clear();
    description.mRefusal.clear();
    const std::vector<Signing::PublicKey> keys = Signing::TrustedKeysSetting().Get();
    if (keys.empty())
        return true;
    std::string reason;
    Signing::StatementVerdict verdict = Signing::StatementVerdict::kRefused;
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
        bool historyChanged = false;
        ReleaseHistory history = ReadHistory(key, description.mVersion, historyChanged);
        const Signing::StatementCheck check = CheckRelease(statement, key, description, mPlatform, mChannel, highest);
        verdict = check.mVerdict;
        reason = check.mReason.empty() ? HistoryRefusal(statement, history) : check.mReason;
        // Every valid statement about this product is remembered for its version, taken or not: the
        // halted statement of a rollout that has not reached this installation too, so that the
        // earlier one of that version is refused from then on.
        if (IsForProduct(statement, key, mPlatform))
            historyChanged = history.See(statement.mVersion, statement.mCounter) || historyChanged;
        if (historyChanged)
            WriteHistory(key, history);
        // A staged rollout that has not reached this installation leaves it with the release before;
        // the product's counter is not raised to the newer statement's, so that the one before stays
        // acceptable (its version's own counter is in the history).
        const std::uint32_t share = Signing::RolloutShare(statement, ClockSetting().Get());
        if (reason.empty() && share < Signing::kRolloutAll) {
            const std::uint32_t bucket = RolloutBucketSetting().Get();
            const bool reached = bucket < share;
            Log(LogCategory::kUpdateManager, info, "The rollout of ", key.mSku, " (", key.mType, ") ",
                statement.mVersion, statement.mRolloutShare ? " is halted at " : " has reached ", SharePercent(share),
                " of installations; this one (bucket ", bucket, ") is ", reached ? "among them" : "not among them yet");
            if (!reached)
                return TakePreviousRelease(key, description, mayTakePrevious);
        }
        if (reason.empty() && statement.mCounter > highest && !WriteStatementCounter(key, statement.mCounter, reason))
            reason = "the statement's counter cannot be recorded: " + reason;
    }
    if (!reason.empty()) {
        // A release that is simply not newer leaves the product up to date; any other refusal (an
        // expired statement of the installed release among them: a mirror may be serving a frozen
        // answer) leaves its latest release unknown.
        const bool notNewer =
            verdict == Signing::StatementVerdict::kInstalled || verdict == Signing::StatementVerdict::kNotNewer;
        Log(LogCategory::kUpdateManager, notNewer ? warning : error, "Refused the release ", description.mLatestVersion,
            " of ", key.mSku, " (", key.mType, "): ", reason, "; nothing is downloaded or installed");
        if (!notNewer) {
            description.mRefusedVersion = description.mLatestVersion;
            description.mRefusal = description.mStatement.empty() || description.mStatementSignature.empty()
                                       ? "no_statement"
                                       : "statement_refused";
            description.mLatestVersion.clear();
        }
        description.mPermalink.clear();
        description.mSize = 0;
        description.mChecksum.clear();
        return false;
    }
    description.mSize = statement.mSize;
    description.mChecksum = statement.mMd5;
    description.mSignedSha256 = statement.mSha256;
    description.mSignedInstaller = statement.mInstaller;
    description.mStatementSha256 = Digests::Sha256Hex(description.mStatement);
    description.mSignedDeltas = statement.mDeltas;
    description.mSignedChannel = statement.mChannel;
    Log(LogCategory::kUpdateManager, info, "The maker's statement for ", key.mSku, " (", key.mType, ") ",
        statement.mVersion, " verified: ", statement.mInstaller, ", ", statement.mSize, " bytes, SHA-256 ",
        statement.mSha256);
    return true;
}

bool UpdateManager::TakePreviousRelease(const ProductKey& key, ProductDescription& description, bool mayTakePrevious)
{
    ProductDescription previous = description;
    // Only one step back: the release before is never itself replaced by one before it.
    if (!mayTakePrevious || !description.mPrevious || !previous.AddResourceServerInfo(*description.mPrevious)) {
        Log(LogCategory::kUpdateManager, info,
            mayTakePrevious ? "The answer holds no usable release before " : "Nothing older is taken in place of ",
            description.mLatestVersion, " of ", key.mSku, " (", key.mType, "); the installed ", description.mVersion,
            " stays");
        KeepInstalledRelease(description);
        return false;
    }
    previous.mPrevious.reset();
    Log(LogCategory::kUpdateManager, info, "The release before, ", previous.mLatestVersion,
        ", counts as the latest of ", key.mSku, " (", key.mType, ")");
    const bool accepted = AcceptReleaseStatement(key, previous, false);
    description = std::move(previous);
    return accepted;
}

}  // namespace Vandrel::UpdateManager
