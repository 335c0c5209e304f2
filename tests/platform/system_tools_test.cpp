#include "BundleResources.h"
#include "SystemTools.h"

#include "PlatformOverrides.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

using namespace Vandrel::Platform;

TEST(SystemToolsTest, DefaultsAreAbsolutePathsOfTheBuildSettings)
{
    const SystemTools tools = GetSystemTools();
    for (const std::string* path : {&tools.diskImageTool, &tools.unmountTool, &tools.openTool,
                                    &tools.packageInstaller, &tools.shell, &tools.mountBase}) {
        ASSERT_FALSE(path->empty());
        EXPECT_EQ(path->front(), '/') << *path;
    }
    EXPECT_EQ(boost::filesystem::path(tools.packageInstaller).filename(), "installer");
    EXPECT_EQ(boost::filesystem::path(tools.diskImageTool).filename(), "hdiutil");
}

TEST(SystemToolsTest, ScopedOverrideRestoresWhatWasThere)
{
    const SystemTools before = GetSystemTools();
    {
        SystemTools outer = before;
        outer.packageInstaller = "/outer/installer";
        Vandrel::TestSupport::ScopedSystemTools outerScope(outer);
        {
            SystemTools inner = before;
            inner.mountBase = "/inner/volumes";
            Vandrel::TestSupport::ScopedSystemTools innerScope(inner);
            EXPECT_EQ(GetSystemTools().mountBase, "/inner/volumes");
            EXPECT_EQ(DefaultSystemTools().mountBase, before.mountBase);
        }
        EXPECT_EQ(GetSystemTools().packageInstaller, "/outer/installer");
        EXPECT_EQ(GetSystemTools().mountBase, before.mountBase);
    }
    EXPECT_EQ(GetSystemTools().packageInstaller, before.packageInstaller);
}

TEST(BundleResourcesTest, ResourcesAreBesideTheExecutable)
{
    const auto executable = boost::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(boost::filesystem::canonical(BundleResourcesDirectory()), executable.parent_path());
    EXPECT_EQ(BundleResourcePath("InstallHelper-Info.plist"),
              BundleResourcesDirectory() + "/InstallHelper-Info.plist");
}
