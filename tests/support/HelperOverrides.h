#pragma once
// Scoped override of how the updater reaches its privileged helper (HelperChannelSettings): set for
// its lifetime, the previous settings restored afterwards. Use it from the test's own thread.

#include "resources/HelperChannel.h"

namespace Vandrel::TestSupport {

class ScopedHelperChannelSettings {
public:
    explicit ScopedHelperChannelSettings(const UpdateManager::HelperChannelSettings& settings)
        : mPrevious(UpdateManager::GetHelperChannelSettings())
    {
        UpdateManager::SetHelperChannelSettings(settings);
    }
    ~ScopedHelperChannelSettings() { UpdateManager::SetHelperChannelSettings(mPrevious); }
    ScopedHelperChannelSettings(const ScopedHelperChannelSettings&) = delete;
    ScopedHelperChannelSettings& operator=(const ScopedHelperChannelSettings&) = delete;

private:
    UpdateManager::HelperChannelSettings mPrevious;
};

} // namespace Vandrel::TestSupport
