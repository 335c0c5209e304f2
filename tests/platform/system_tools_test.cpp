/*
 * Checks the system tools setting and the bundle resource paths: the defaults are absolute,
 * overrides nest and each scope restores what was there before, and resources are found beside the
 * running test executable.
 */
#include "BundleResources.h"
#include "SystemTools.h"

#include "ScopedSetting.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

using namespace Vandrel::Platform;

TEST(SystemToolsTest, DefaultsAreAbsolutePathsOfTheBuildSettings)
{
    const SystemTools tools = SystemToolsSetting().Get();
    // Every path, the mount base included, must be non-empty and start with "/".
    for (const std::string* path : {&tools.diskImageTool, &tools.unmountTool, &tools.openTool, &tools.packageInstaller,
                                    &tools.shell, &tools.mountBase}) {
        ASSERT_FALSE(path->empty());
        EXPECT_EQ(path->front(), '/') << *path;
    }
    EXPECT_EQ(boost::filesystem::path(tools.packageInstaller).filename(), "installer");
    EXPECT_EQ(boost::filesystem::path(tools.diskImageTool).filename(), "hdiutil");
}

TEST(SystemToolsTest, ScopedOverrideRestoresWhatWasThere)
{
    const SystemTools before = SystemToolsSetting().Get();
    {
        SystemTools outer = before;
        outer.packageInstaller = "/outer/installer";
        Vandrel::TestSupport::ScopedSetting outerScope(SystemToolsSetting(), outer);
        {
            // The inner value is copied from before, not from outer, so while it is in force
            // packageInstaller is back at the default.
            SystemTools inner = before;
            inner.mountBase = "/inner/volumes";
            Vandrel::TestSupport::ScopedSetting innerScope(SystemToolsSetting(), inner);
            EXPECT_EQ(SystemToolsSetting().Get().mountBase, "/inner/volumes");
            // Default() ignores overrides and still gives the built-in value.
            EXPECT_EQ(SystemToolsSetting().Default().mountBase, before.mountBase);
        }
        EXPECT_EQ(SystemToolsSetting().Get().packageInstaller, "/outer/installer");
        // Leaving the inner scope brings back outer's whole value, so mountBase is the default
        // again.
        EXPECT_EQ(SystemToolsSetting().Get().mountBase, before.mountBase);
    }
    EXPECT_EQ(SystemToolsSetting().Get().packageInstaller, before.packageInstaller);
}

TEST(BundleResourcesTest, ResourcesAreBesideTheExecutable)
{
    // On Linux /proc/self/exe is a link to the running test binary.
    const auto executable = boost::filesystem::read_symlink("/proc/self/exe");
    // canonical resolves links and relative parts, so it can be compared with the link's absolute
    // target.
    EXPECT_EQ(boost::filesystem::canonical(BundleResourcesDirectory()), executable.parent_path());
    // BundleResourcePath only joins the name to the directory with "/", without resolving
    // anything.
    EXPECT_EQ(BundleResourcePath("InstallHelper-Info.plist"), BundleResourcesDirectory() + "/InstallHelper-Info.plist");
}
