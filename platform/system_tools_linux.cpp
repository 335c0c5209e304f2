#include "SystemTools.h"

#include "FileUtils.h"
#include "system_tools_config.h"

#include <unistd.h>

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

}  // namespace

ProcessSetting<SystemTools>& SystemToolsSetting()
{
    static ProcessSetting<SystemTools> setting(kComputedDefault, &DefaultSystemTools);
    return setting;
}

}  // namespace Vandrel::Platform
