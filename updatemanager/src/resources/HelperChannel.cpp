/*
 * Gives every caller the same HelperChannelSettings holder, created thread-safely on first call.
 */
#include "resources/HelperChannel.h"

namespace Vandrel::UpdateManager {

ProcessSetting<HelperChannelSettings>& HelperChannelSetting()
{
    static ProcessSetting<HelperChannelSettings> setting;
    return setting;
}

}  // namespace Vandrel::UpdateManager
