// Reads arbitrary bytes as the user's "updater.conf". Aborts when the channel read from it is neither
// the stable channel ("") nor a valid channel name.

#include "FuzzFile.h"
#include "ReleaseSelection.h"
#include "ReleaseStatement.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 64 * 1024)
        return 0;
    using namespace Vandrel::UpdateManager;
    static const bool ready = [] {
        ConfigFolderSetting().Set(Vandrel::Fuzz::WorkFolder());
        return true;
    }();
    (void)ready;
    Vandrel::Fuzz::WriteInput(kSettingsFileName, data, size);
    const std::string channel = ReadFollowedChannel();
    if (!channel.empty() && !Vandrel::Signing::IsChannelName(channel))
        std::abort();
    return 0;
}
