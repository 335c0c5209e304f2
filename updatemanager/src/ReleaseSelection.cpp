#include "ReleaseSelection.h"

#include "FileUtils.h"
#include "InstalledReleases.h"
#include "KeyValueLines.h"
#include "ReleaseStatement.h"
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
    missing = false;
    boost::system::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
        missing = true;
        return false;
    }
    const int fd = FileUtils::OpenRegularFileAt(AT_FDCWD, path, FileUtils::FinalLink::kRefuse, error);
    if (fd < 0)
        return false;
    text.clear();
    char buffer[1024];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            error = "cannot read " + path;
            ::close(fd);
            return false;
        }
        if (count == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
        if (text.size() > kMaxSmallFileBytes) {
            error = path + " is larger than " + std::to_string(kMaxSmallFileBytes) + " bytes";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

std::uint32_t DrawBucket()
{
    std::random_device source;
    std::uniform_int_distribution<std::uint32_t> bucket(0, Signing::kRolloutAll - 1);
    return bucket(source);
}

}  // namespace

ProcessSetting<std::string>& ConfigFolderSetting()
{
    static ProcessSetting<std::string> setting(kComputedDefault, DefaultConfigFolder);
    return setting;
}

std::string ReadFollowedChannel()
{
    const std::string path = ConfigFolderSetting().Get() + "/" + kSettingsFileName;
    std::string text;
    std::string reason;
    bool missing = false;
    if (!ReadSmallFile(path, text, missing, reason)) {
        if (!missing)
            Log(LogCategory::kUpdateManager, error, "Ignored the settings file ", path, ": ", reason,
                "; following the stable channel");
        return {};
    }
    std::string channel;
    bool seen = false;
    const bool read = KeyValueLines::Parse(
        text, KeyValueLines::BadLines::kReject, KeyValueLines::CarriageReturns::kDrop,
        [&](const std::string& key, const std::string& value) {
            if (key != "channel")
                return true;
            if (seen || (value != "stable" && !Signing::IsChannelName(value)))
                return false;
            seen = true;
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
        std::uint32_t bucket = 0;
        const bool digits = text.size() >= 2 && text.size() <= 5 && text.back() == '\n' &&
                            text.find_first_not_of("0123456789") == text.size() - 1 &&
                            (text[0] != '0' || text.size() == 2);
        for (std::size_t i = 0; digits && i + 1 < text.size(); ++i)
            bucket = bucket * 10 + static_cast<std::uint32_t>(text[i] - '0');
        if (digits && bucket < Signing::kRolloutAll)
            return bucket;
        reason = path + " holds no bucket (0 to " + std::to_string(Signing::kRolloutAll - 1) + ")";
    }
    if (!missing)
        Log(LogCategory::kUpdateManager, warning, "The rollout bucket is drawn again: ", reason);
    const std::uint32_t bucket = DrawBucket();
    boost::system::error_code ec;
    if (fs::create_directories(folder, ec) && !ec)
        fs::permissions(folder, fs::owner_all, ec);
    if (ec || !FileUtils::WriteFileAtomically(path, std::to_string(bucket) + "\n", 0600, reason))
        Log(LogCategory::kUpdateManager, warning, "Cannot keep the rollout bucket in ", path, ": ",
            ec ? ec.message() : reason, "; a new one is drawn on the next start");
    return bucket;
}

}  // namespace Vandrel::UpdateManager
