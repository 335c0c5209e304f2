#pragma once
// SystemTools: the programs the updater runs to attach and detach disk images, open a file, install a
// package and run a script, and the folder under which disk images are attached.
//
// The defaults are build settings (CMake cache variables UPDATER_DISK_IMAGE_TOOL, UPDATER_UNMOUNT_TOOL,
// UPDATER_OPEN_TOOL, UPDATER_PACKAGE_INSTALLER, UPDATER_SHELL, UPDATER_MOUNT_BASE): the system's own
// tools on macOS, the stand-ins shipped in UPDATER_SYSTEM_TOOLS_DIR on Linux. The privileged helper
// accepts no package installer but `packageInstaller`, so what the updater asks for and what the
// helper runs come from the same setting.
//
// SystemToolsSetting() holds the tools in use; its default is the build settings, computed on each
// read while nothing is set (the mount base may follow XDG_RUNTIME_DIR). Tests change it through
// TestSupport::ScopedSetting.

#include "ProcessSetting.h"

#include <string>

namespace Vandrel::Platform {

struct SystemTools {
    std::string diskImageTool;     // hdiutil on macOS
    std::string unmountTool;       // umount
    std::string openTool;          // /usr/bin/open
    std::string packageInstaller;  // /usr/sbin/installer (also the only installer the helper accepts)
    std::string shell;             // sh
    std::string mountBase;         // where disk images are attached ("/Volumes" on macOS)
};

// The tools in use, process-wide and thread-safe; Default() gives the build settings, whatever is set.
ProcessSetting<SystemTools>& SystemToolsSetting();

}  // namespace Vandrel::Platform
