/*
 * Reads the user's settings file for the followed channel, provides the clock and the rollout
 * bucket as process settings whose defaults come from the functions handed to them, and keeps the
 * rollout bucket in the state folder. ReadSmallFile is the one reader both ReadSettingsFile and
 * ReadOrDrawRolloutBucket go through, so both refuse a final link, anything that is not a regular
 * file and files over 4096 bytes. The bucket setting's default is ReadOrDrawRolloutBucket, which
 * falls back to a fresh draw from std::random_device and writes the drawn value back.
 */
#include "ReleaseSelection.h"

#include "FileUtils.h"
#include "InstalledReleases.h"
#include "KeyValueLines.h"
#include "ReleaseStatement.h"
#include "TextCodes.h"
#include "logger/LogCategories.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>

namespace fs = boost::filesystem;

namespace Vandrel::UpdateManager {

const char* const kSettingsFileName = "updater.conf";
const char* const kRolloutBucketFileName = "rollout-bucket";

namespace {

constexpr std::size_t kMaxSmallFileBytes = 4096;

std::string DefaultConfigFolder()
{
    // Only an absolute XDG_CONFIG_HOME counts; an empty or relative value falls back to the home
    // folder.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
        return std::string(config) + "/vandrel";
    return FileUtils::HomeDirectory().value_or("") + "/.config/vandrel";
}

std::int64_t SystemNow()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

// The whole of a small regular file (no link followed, nothing but a regular file opened). False with
// the reason in `error`; `missing` tells that there simply is no file.
bool ReadSmallFile(const std::string& path, std::string& text, bool& missing, std::string& error)
{
    const FileUtils::ReadResult read =
        FileUtils::ReadRegularFileAt(AT_FDCWD, path, kMaxSmallFileBytes, FileUtils::FinalLink::kRefuse, text, error);
    // `missing` is set from the raw result so callers can tell "no file" from a real failure,
    // whatever `error` holds.
    missing = read == FileUtils::ReadResult::kMissing;
    // A too-large file gets a size message in place of whatever the reader put in `error`.
    if (read == FileUtils::ReadResult::kTooLarge)
        error = path + " is larger than " + std::to_string(kMaxSmallFileBytes) + " bytes";
    // Every result but kRead, kMissing included, returns false.
    return read == FileUtils::ReadResult::kRead;
}

std::uint32_t DrawBucket()
{
    std::random_device source;
    // The range is closed, so the buckets are 0 to kRolloutAll-1 and each is below kRolloutAll.
    std::uniform_int_distribution<std::uint32_t> bucket(0, Signing::kRolloutAll - 1);
    return bucket(source);
}

}  // namespace

ProcessSetting<std::string>& ConfigFolderSetting()
{
    static ProcessSetting<std::string> setting(kComputedDefault, DefaultConfigFolder);
    return setting;
}

std::string SettingsFilePath()
{
    return ConfigFolderSetting().Get() + "/" + kSettingsFileName;
}

bool ReadSettingsFile(std::string& text, std::string& error)
{
    bool missing = false;
    if (ReadSmallFile(SettingsFilePath(), text, missing, error))
        return true;
    // Any other failure keeps its reason so the caller logs it.
    if (missing)  // no file is no problem: every setting keeps its default
        error.clear();
    return false;
}

std::string ReadFollowedChannel()
{
    const std::string path = SettingsFilePath();
    std::string text;
    std::string reason;
    if (!ReadSettingsFile(text, reason)) {
        if (!reason.empty())
            Log(LogCategory::kUpdateManager, error, "Ignored the settings file ", path, ": ", reason,
                "; following the stable channel");
        // An empty channel means the stable channel.
        return {};
    }
    std::string channel;
    bool seen = false;
    const bool read = KeyValueLines::Parse(
        text, KeyValueLines::BadLines::kReject, KeyValueLines::CarriageReturns::kDrop,
        [&](const std::string& key, const std::string& value) {
            if (key != "channel")
                return true;
            // A false return rejects the line; with kReject the parse then fails, and the whole
            // file is ignored below, so a second channel line or a bad name discards every line,
            // not just that one.
            if (seen || (value != "stable" && !Signing::IsChannelName(value)))
                return false;
            seen = true;
            // "stable" is stored as "" so it behaves like no line at all: channel=stable gives ""
            // and the selector "latest", channel=beta gives "beta".
            channel = value == "stable" ? std::string() : value;
            return true;
        },
        reason);
    if (!read) {
        Log(LogCategory::kUpdateManager, error, "Ignored the settings file ", path, ": ", reason,
            " (a channel is written channel=NAME, once, with lowercase letters, digits and '-'); following the "
            "stable channel");
        return {};
    }
    return channel;
}

std::string ChannelSelector(const std::string& channel)
{
    return channel.empty() ? "latest" : channel;
}

ProcessSetting<std::int64_t>& ClockSetting()
{
    static ProcessSetting<std::int64_t> setting(kComputedDefault, SystemNow);
    return setting;
}

ProcessSetting<std::uint32_t>& RolloutBucketSetting()
{
    static ProcessSetting<std::uint32_t> setting(kComputedDefault, ReadOrDrawRolloutBucket);
    return setting;
}

std::uint32_t ReadOrDrawRolloutBucket()
{
    const std::string folder = StateFolderSetting().Get();
    const std::string path = folder + "/" + kRolloutBucketFileName;
    std::string text;
    std::string reason;
    bool missing = false;
    if (ReadSmallFile(path, text, missing, reason)) {
        std::uint64_t bucket = 0;
        // The text must end in one line feed and hold a decimal no greater than kRolloutAll-1:
        // "42\n" yields 42, while "42" without the line feed fails.
        if (!text.empty() && text.back() == '\n' &&
            TextCodes::ParseCanonicalDecimal(text.substr(0, text.size() - 1), Signing::kRolloutAll - 1, bucket))
            return static_cast<std::uint32_t>(bucket);
        // Reached when the file was read but holds no bucket; the reason is replaced so the
        // warning names the path.
        reason = path + " holds no bucket (0 to " + std::to_string(Signing::kRolloutAll - 1) + ")";
    }
    // A missing file is the normal first start and draws without a warning; any other failure is
    // logged.
    if (!missing)
        Log(LogCategory::kUpdateManager, warning, "The rollout bucket is drawn again: ", reason);
    const std::uint32_t bucket = DrawBucket();
    // When the write fails, the drawn bucket holds for this process only, and the next start draws
    // again, possibly a different bucket.
    if (!FileUtils::WriteStateFile(path, std::to_string(bucket) + "\n", 0600, reason))
        Log(LogCategory::kUpdateManager, warning, "Cannot keep the rollout bucket in ", path, ": ", reason,
            "; a new one is drawn on the next start");
    return bucket;
}

}  // namespace Vandrel::UpdateManager
