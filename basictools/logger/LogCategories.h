#pragma once
// The log categories of the update engine and its tools, and the one way to write a log line.
//
//   Log(LogCategory::kDownload, error, "Cannot download ", url);
//
// is CSingleton<CLog>::getInstance().buildLog(...) with the category spelled in one place.

#include "logger/CLog.h"

namespace Vandrel {

namespace LogCategory {
constexpr const char* kUpdateManager = "update_manager";
constexpr const char* kDownload = "download";
constexpr const char* kInstall = "install";
constexpr const char* kWeb = "web";
constexpr const char* kDescription = "description";
constexpr const char* kTiming = "timing";
constexpr const char* kInit = "init";
constexpr const char* kHelper = "helper";  // the privileged helper program
constexpr const char* kChannel = "ipc";    // the message channel of the platform layer
}  // namespace LogCategory

template <class... Args>
void Log(const char* category, ELogLevel level, const Args&... parts)
{
    CSingleton<CLog>::getInstance().buildLog(category, level, parts...);
}

}  // namespace Vandrel
