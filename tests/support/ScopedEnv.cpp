/*
 * Saves the variable's value before changing it and restores it on destruction, telling an unset
 * variable apart from one set to an empty string.
 */
#include "ScopedEnv.h"

#include <cstdlib>

namespace Vandrel::TestSupport {

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) : mName(name)
{
    if (const char* previous = std::getenv(name.c_str()))
        mPrevious = previous;
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (mPrevious)
        setenv(mName.c_str(), mPrevious->c_str(), 1);
    else
        unsetenv(mName.c_str());
}

}  // namespace Vandrel::TestSupport
