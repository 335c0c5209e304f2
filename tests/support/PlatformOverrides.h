#pragma once
// Scoped overrides of the platform layer's process-wide settings: each sets a value for its lifetime
// and puts back what was there before, so a test never leaves a setting changed for the next one.
// Use them from the test's own thread, while no other thread of the test reads the setting.

#include "SystemTools.h"

namespace Vandrel::TestSupport {

class ScopedSystemTools {
public:
    explicit ScopedSystemTools(const Platform::SystemTools& tools) : mPrevious(Platform::GetSystemTools())
    {
        Platform::SetSystemTools(tools);
    }
    ~ScopedSystemTools() { Platform::SetSystemTools(mPrevious); }
    ScopedSystemTools(const ScopedSystemTools&) = delete;
    ScopedSystemTools& operator=(const ScopedSystemTools&) = delete;

private:
    Platform::SystemTools mPrevious;
};

} // namespace Vandrel::TestSupport
