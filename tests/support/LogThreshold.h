#pragma once
// ScopedLogThreshold: lowers (or raises) the logger's threshold of one category for its lifetime,
// so that a test can see lines below "warning"; the category goes back to "warning" afterwards.

#include "logger/CLog.h"

#include <string>

namespace Vandrel::TestSupport {

class ScopedLogThreshold {
public:
    ScopedLogThreshold(const std::string& category, ELogLevel level) : mCategory(category)
    {
        CSingleton<CLog>::getInstance().setThreshold(mCategory, level);
    }
    ~ScopedLogThreshold() { CSingleton<CLog>::getInstance().setThreshold(mCategory, warning); }
    ScopedLogThreshold(const ScopedLogThreshold&) = delete;
    ScopedLogThreshold& operator=(const ScopedLogThreshold&) = delete;

private:
    std::string mCategory;
};

}  // namespace Vandrel::TestSupport
