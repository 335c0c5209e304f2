/*
 * Keeps, per product, a version floor and a bounded map from version rank to counter, stored as
 * key=value lines in the state folder. ReadReleaseHistory reads without following a final link,
 * caps the size at kMaxHistoryBytes and treats a missing file as an empty history. A line that
 * does not parse makes the whole file unreadable. See and RaiseFloor change only the object in
 * memory, so WriteReleaseHistory must follow to keep their effect. Seen versions are written as
 * the dotted text of their rank rather than as they were first stated.
 */
#include "ReleaseHistory.h"

#include "FileUtils.h"
#include "InstalledReleases.h"
#include "KeyValueLines.h"
#include "TextCodes.h"
#include "VersionOrder.h"

#include <fcntl.h>

#include <limits>

namespace Vandrel::UpdateManager {

namespace {

const char* const kHistoryFolder = "release-history";
constexpr unsigned kHistoryMode = 0600;
// A floor line and kMaxSeenVersions seen lines of at most 64 bytes each.
constexpr std::size_t kMaxHistoryBytes = 64 * (kMaxSeenVersions + 1);

std::string HistoryPath(const ProductKey& product)
{
    return StateFolderSetting().Get() + "/" + kHistoryFolder + "/" + EscapedFileName(product.mType) + "-" +
           EscapedFileName(product.mSku);
}

// "a.b.c.d" of a packed rank.
std::string RankText(std::uint64_t rank)
{
    return std::to_string(rank >> 48) + "." + std::to_string((rank >> 32) & 0xffff) + "." +
           std::to_string((rank >> 16) & 0xffff) + "." + std::to_string(rank & 0xffff);
}

// One "seen" value: a stated version, a blank and a decimal counter.
bool ParseSeen(const std::string& value, ReleaseHistory& history)
{
    const std::size_t blank = value.find(' ');
    std::uint64_t counter = 0;
    // The counter is parsed by ParseCanonicalDecimal with uint64 max as its limit.
    if (blank == std::string::npos || !Signing::IsStatedVersion(value.substr(0, blank)) ||
        !TextCodes::ParseCanonicalDecimal(value.substr(blank + 1), std::numeric_limits<std::uint64_t>::max(), counter))
        return false;
    const std::uint64_t rank = Signing::StatedVersionRank(value.substr(0, blank));
    // Fails for rank 0 and for a version already taken from an earlier line.
    return rank != 0 && history.mSeen.emplace(rank, counter).second;
}

}  // namespace

ProcessSetting<std::string>& HostInstalledVersionSetting()
{
    // A function-local static, created once on the first call and empty at first.
    static ProcessSetting<std::string> setting{std::string()};
    return setting;
}

bool ReleaseHistory::RaiseFloor(const std::string& version)
{
    // Refuses a version that does not rank and any version not above the current floor; returns
    // whether the floor rose.
    if (Signing::StatedVersionRank(version) == 0 || Signing::CompareVersions(version, mFloor) <= 0)
        return false;
    mFloor = version;
    return true;
}

bool ReleaseHistory::See(const std::string& version, std::uint64_t counter)
{
    const std::uint64_t rank = Signing::StatedVersionRank(version);
    if (rank == 0)
        return false;
    std::uint64_t& seen = mSeen[rank];
    // A counter must rise: once a nonzero counter is stored, an equal or lower one is refused. A
    // new entry starts at 0 and accepts any counter, 0 included.
    if (seen >= counter && seen != 0)
        return false;
    seen = counter;
    // The lowest versions go first: a mirror can only replay what is at or above the floor anyway.
    while (mSeen.size() > kMaxSeenVersions)
        mSeen.erase(mSeen.begin());
    return true;
}

std::uint64_t ReleaseHistory::SeenCounter(const std::string& version) const
{
    const auto it = mSeen.find(Signing::StatedVersionRank(version));
    // 0 means never seen, and also answers for a version that does not rank, since rank 0 is never
    // stored.
    return it == mSeen.end() ? 0 : it->second;
}

ReleaseHistory ReadReleaseHistory(const ProductKey& product, std::string& error)
{
    error.clear();
    const std::string path = HistoryPath(product);
    std::string text;
    std::string reason;
    const FileUtils::ReadResult read =
        FileUtils::ReadRegularFileAt(AT_FDCWD, path, kMaxHistoryBytes, FileUtils::FinalLink::kRefuse, text, reason);
    // A missing file is an empty history with no error; any other failure also returns an empty
    // history, but with error set.
    if (read == FileUtils::ReadResult::kMissing)
        return {};
    if (read == FileUtils::ReadResult::kTooLarge)
        reason = "it is larger than " + std::to_string(kMaxHistoryBytes) + " bytes";
    ReleaseHistory history;
    bool floorRead = false;
    const auto take = [&](const std::string& key, const std::string& value) {
        // Only the first valid floor line counts; a second one falls through to the seen test and
        // fails.
        if (key == "floor" && !floorRead && Signing::IsStatedVersion(value)) {
            floorRead = true;
            history.mFloor = value;
            return true;
        }
        // seen lines beyond kMaxSeenVersions are refused, which fails the whole read.
        return key == "seen" && history.mSeen.size() < kMaxSeenVersions && ParseSeen(value, history);
    };
    if (read != FileUtils::ReadResult::kRead ||
        !KeyValueLines::Parse(text, KeyValueLines::BadLines::kReject, KeyValueLines::CarriageReturns::kKeep, take,
                              reason)) {
        error = "the release history " + path + " cannot be read (" + reason + ")";
        return {};
    }
    return history;
}

bool WriteReleaseHistory(const ProductKey& product, const ReleaseHistory& history, std::string& error)
{
    std::string text;
    // An empty floor writes no floor line.
    if (!history.mFloor.empty())
        text += "floor=" + history.mFloor + "\n";
    // The map's order writes seen lines by ascending rank.
    for (const auto& [rank, counter] : history.mSeen)
        text += "seen=" + RankText(rank) + " " + std::to_string(counter) + "\n";
    return FileUtils::WriteStateFile(HistoryPath(product), text, kHistoryMode, error);
}

}  // namespace Vandrel::UpdateManager
