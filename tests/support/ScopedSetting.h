#pragma once
// ScopedSetting: sets a process-wide setting (ProcessSetting.h) for its lifetime, then puts back what
// was there before: the earlier value, or the default when none was set (so a default that follows
// the environment follows it again). Scopes nest. Use it from the test's own thread, while no other
// thread of the test reads the setting.
//
//     TestSupport::ScopedSetting tools(Platform::SystemToolsSetting(), testTools);

#include "ProcessSetting.h"

#include <optional>
#include <utility>

namespace Vandrel::TestSupport {

template <class T>
class ScopedSetting {
public:
    // `value` is of the setting's own type (a lambda becomes the AuthorizationPrompt, and so on).
    ScopedSetting(ProcessSetting<T>& setting, typename ProcessSetting<T>::Value value)
        : mSetting(setting), mPrevious(setting.Exchange(std::move(value)))
    {
    }
    ~ScopedSetting() { mSetting.Exchange(std::move(mPrevious)); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    ProcessSetting<T>& mSetting;
    std::optional<T> mPrevious;
};

}  // namespace Vandrel::TestSupport
