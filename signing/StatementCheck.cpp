/*
 * CheckStatement runs the checks listed in StatementCheck.h in that order and returns at the first
 * failure, so a statement with several faults reports only the earliest. IsInstallerKind and
 * TakesChannel serve as two of those checks and can also be called alone. Every failure is
 * kRefused except the version comparison, which alone yields kInstalled or kNotNewer. A statement
 * that passes every check gets a default StatementCheck: kTake with an empty reason.
 */
#include "StatementCheck.h"

#include "UtcTime.h"
#include "VersionOrder.h"

#include <limits>

namespace Vandrel::Signing {

namespace {

StatementCheck Refused(std::string reason)
{
    return {StatementVerdict::kRefused, std::move(reason)};
}

}  // namespace

bool IsInstallerKind(const std::string& name)
{
    // Only the text from the last dot counts, and the comparison is case-sensitive:
    // "SampleHost-2.0.0.zip" gives ".zip", a name without a dot gives an empty extension, and
    // ".ZIP" is refused.
    const std::size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    return extension == ".zip" || extension == ".dmg" || extension == ".pkg";
}

StatementCheck CheckStatement(const ReleaseStatement& s, const StatementExpectation& e)
{
    // A product id matches only when the statement carries one, so an empty mProduct never matches
    // an absent id.
    const bool namesProduct = s.mProductSku == e.mProduct || (!s.mProductId.empty() && s.mProductId == e.mProduct);
    if (!namesProduct)
        return Refused("the statement is for the product " + s.mProductSku + ", not " + e.mProduct);
    if (s.mType != e.mType)
        return Refused("the statement is for the type " + s.mType + ", not " + e.mType);
    if (s.mPlatform != e.mPlatform)
        return Refused("the statement is for the platform " + s.mPlatform + ", not " + e.mPlatform);
    if (e.mInstaller && s.mInstaller != *e.mInstaller)
        return Refused("the statement is for the installer " + s.mInstaller + ", not for " + *e.mInstaller);
    if (e.mVersion && s.mVersion != *e.mVersion)
        return Refused("the statement is for the version " + s.mVersion + ", not " + *e.mVersion);
    if (e.mChannel && !TakesChannel(*e.mChannel, s.mChannel))
        return Refused("the statement is for the channel " + s.mChannel + ", which this installation does not follow");
    // IsExpired is true only for a statement that has an expiry, so dereferencing mExpires for the
    // message always finds a value.
    if (IsExpired(s, e.mNow))
        return Refused("the statement expired on " + FormatUtcTime(*s.mExpires));
    // An equal counter passes, because the same statement checked again is not an older one.
    if (s.mCounter < e.mHighestCounter)
        return Refused("the statement's counter " + std::to_string(s.mCounter) + " is lower than " +
                       std::to_string(e.mHighestCounter) + ", seen before (an older statement offered again)");
    // A text outside the stated domain is refused here, and so is one that ranks 0, such as "0.0"
    // or "2", before any comparison with the installed version.
    const std::uint64_t offered = StatedVersionRank(s.mVersion);
    if (offered == 0)
        return Refused("the statement's version " + s.mVersion + " is not a version");
    if (!IsInstallerKind(s.mInstaller))
        return Refused("the installer " + s.mInstaller + " is not a zip archive, disk image or package");
    // The upper bound keeps the size within what a signed 64-bit count can hold.
    if (s.mSize == 0 || s.mSize > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Refused("the statement's size " + std::to_string(s.mSize) + " cannot be downloaded");
    // Nothing installed ranks 0, and every offered version reaching this point ranks above 0, so
    // it passes. An offered "2.0.0" against an installed "2.0" ranks equal and gives kInstalled.
    const std::uint64_t installed = VersionRank(e.mInstalledVersion);
    if (offered <= installed)
        return {offered == installed ? StatementVerdict::kInstalled : StatementVerdict::kNotNewer,
                "the version " + s.mVersion + " is not newer than the installed " + e.mInstalledVersion};
    // Unlike the highest-seen check, equality refuses here: a newer version must come with a
    // strictly higher counter.
    if (e.mInstalledCounter && s.mCounter <= *e.mInstalledCounter)
        return Refused("the statement's counter " + std::to_string(s.mCounter) + " is not above " +
                       std::to_string(*e.mInstalledCounter) + ", the counter of the installed version of " + e.mType +
                       " " + e.mProduct);
    return {};
}

bool TakesChannel(const std::string& followed, const std::string& channel)
{
    // An empty channel is the stable one and is taken by everyone. Following "" takes only stable
    // releases, since a named channel never equals "".
    return channel.empty() || channel == followed;
}

}  // namespace Vandrel::Signing
