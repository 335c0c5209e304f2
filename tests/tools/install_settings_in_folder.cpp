// InstallSettings() of the test build of the helper's installing program: everything below the folder
// named by VANDREL_TEST_INSTALL_FOLDER ("shipped" holds the program and its property list; the install
// goes to "installed", the socket to "run", the records to "state"), the helper started directly.
#include "InstallSettings.h"
#include "message_channel_linux.h"

#include <cstdlib>
#include <string>

namespace Vandrel::InstallHelper {

Platform::ServiceInstallSettings InstallSettings()
{
    const char* folder = std::getenv("VANDREL_TEST_INSTALL_FOLDER");
    const std::string base = folder != nullptr ? folder : "/nonexistent";
    Platform::ChannelSettings channel = Platform::ChannelSetting().Get();
    channel.privilegedDirectory = base + "/run";
    Platform::ChannelSetting().Set(channel);
    Platform::ServiceInstallSettings settings;
    settings.sourceDirectory = base + "/shipped";
    settings.installDirectory = base + "/installed";
    settings.unitDirectory = base + "/units";
    settings.startMode = Platform::ServiceInstallSettings::StartMode::kDirect;
    settings.stateFolder = base + "/state";
    return settings;
}

}  // namespace Vandrel::InstallHelper
