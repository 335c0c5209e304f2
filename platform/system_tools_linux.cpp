#include "SystemTools.h"
#include "service_management_linux.h"

#include "FileUtils.h"
#include "system_tools_config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace Vandrel::Platform {

namespace {

// An empty mount-base setting means a folder of the user's own: "$XDG_RUNTIME_DIR/vandrel/volumes",
// else "/tmp/vandrel-<uid>/volumes" (the same folders the user's channel sockets use).
std::string DefaultMountBase()
{
    const std::string configured = UPDATER_MOUNT_BASE;
    if (!configured.empty())
        return configured;
    return FileUtils::UserRuntimeFolder() + "/volumes";
}

// The build settings.
SystemTools DefaultSystemTools()
{
    SystemTools tools;
    tools.diskImageTool = UPDATER_DISK_IMAGE_TOOL;
    tools.unmountTool = UPDATER_UNMOUNT_TOOL;
    tools.openTool = UPDATER_OPEN_TOOL;
    tools.packageInstaller = UPDATER_PACKAGE_INSTALLER;
    tools.shell = UPDATER_SHELL;
    tools.mountBase = DefaultMountBase();
    return tools;
}

} // namespace

std::vector<std::string> DefaultUninstallerFolders()
{
    std::vector<std::string> folders;
    const std::string list = UPDATER_UNINSTALLER_FOLDERS;
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(';', start), list.size());
        if (end > start)
            folders.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

ProcessSetting<SystemTools>& SystemToolsSetting()
{
    static ProcessSetting<SystemTools> setting(kComputedDefault, &DefaultSystemTools);
    return setting;
}

} // namespace Vandrel::Platform
