/*
 * Tests ProcessSetting, which holds a value that Set overrides until Reset brings the default
 * back. The default is either given at construction or produced by a function, and the function is
 * called again on each read. ScopedEnv changes the environment variable that FolderFromEnvironment
 * reads. Nested ScopedSetting objects must each put back what they found when they were made,
 * whether that was a set value or no value at all.
 */
#include "ProcessSetting.h"

#include "ScopedEnv.h"
#include "ScopedSetting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using Vandrel::ProcessSetting;
using Vandrel::TestSupport::ScopedEnv;
using Vandrel::TestSupport::ScopedSetting;

namespace {

// A default that follows the environment, the way the user's socket folder follows XDG_RUNTIME_DIR.
std::string FolderFromEnvironment()
{
    // With the variable set to "/first" this returns "/first/vandrel". When the variable is unset
    // it returns "/tmp/none".
    const char* value = std::getenv("VANDREL_PROCESS_SETTING_TEST");
    return value ? std::string(value) + "/vandrel" : "/tmp/none";
}

}  // namespace

TEST(ProcessSettingTest, SetValueWinsUntilResetBringsTheDefaultBack)
{
    ProcessSetting<std::string> given(std::string("given"));
    ProcessSetting<std::string> computed(Vandrel::kComputedDefault, &FolderFromEnvironment);
    const ScopedEnv variable("VANDREL_PROCESS_SETTING_TEST", std::string("/first"));
    // Both kinds of default go through the same checks, so the value read before Set stands for
    // the default in either case.
    for (ProcessSetting<std::string>* setting : {&given, &computed}) {
        const std::string byDefault = setting->Get();
        setting->Set("set");
        EXPECT_EQ(setting->Get(), "set");
        EXPECT_EQ(setting->Default(), byDefault);
        setting->Reset();
        EXPECT_EQ(setting->Get(), byDefault);
    }
    EXPECT_EQ(given.Get(), "given");
    EXPECT_EQ(computed.Get(), "/first/vandrel");
    // The variable changes after computed has already been read. The new result at 43 shows the
    // default is not kept from an earlier read.
    const ScopedEnv changed("VANDREL_PROCESS_SETTING_TEST", std::string("/second"));
    EXPECT_EQ(computed.Get(), "/second/vandrel") << "a computed default is asked again on each read";
}

TEST(ProcessSettingTest, ScopedSettingPutsBackTheValueOrTheDefault)
{
    ProcessSetting<std::string> setting(Vandrel::kComputedDefault, &FolderFromEnvironment);
    {
        const ScopedEnv variable("VANDREL_PROCESS_SETTING_TEST", std::string("/before"));
        // Nothing is set before outer, so leaving outer's scope must leave the setting unset, not
        // holding any remembered value.
        ScopedSetting outer(setting, "outer");
        {
            ScopedSetting inner(setting, "inner");
            EXPECT_EQ(setting.Get(), "inner");
        }
        EXPECT_EQ(setting.Get(), "outer");
    }
    // Nothing was set before the outer scope: the default is back, and follows the environment.
    const ScopedEnv variable("VANDREL_PROCESS_SETTING_TEST", std::string("/after"));
    EXPECT_EQ(setting.Get(), "/after/vandrel");
    // Exchange with no value returns std::nullopt here, which shows that neither scope left a
    // value set behind it.
    EXPECT_EQ(setting.Exchange(std::nullopt), std::nullopt);
}
