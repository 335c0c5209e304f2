#include "resources/HelperChannel.h"

#include <mutex>

namespace Vandrel::UpdateManager {

namespace {

std::mutex sSettingsMutex;
HelperChannelSettings sSettings;

} // namespace

HelperChannelSettings GetHelperChannelSettings()
{
    std::lock_guard<std::mutex> lock(sSettingsMutex);
    return sSettings;
}

void SetHelperChannelSettings(const HelperChannelSettings& settings)
{
    std::lock_guard<std::mutex> lock(sSettingsMutex);
    sSettings = settings;
}

} // namespace Vandrel::UpdateManager
