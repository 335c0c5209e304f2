/*
 * Gathers the lines the CLog singleton hands to its sink into one vector under a mutex, so logging
 * threads can write while the test queries. The capture is the sink from construction until
 * destruction, which sets the sink back to null.
 */
#include "LogCapture.h"

#include <algorithm>

namespace Vandrel::TestSupport {

LogCapture::LogCapture()
{
    CSingleton<CLog>::getInstance().setSink(this);
}

LogCapture::~LogCapture()
{
    CSingleton<CLog>::getInstance().setSink(nullptr);
}

void LogCapture::write(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back(line);
}

std::vector<std::string> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
}

bool LogCapture::Contains(const std::string& text) const
{
    return Count(text) > 0;
}

std::size_t LogCapture::Count(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A line counts once however often `text` occurs in it, and an empty `text` matches every
    // line.
    return static_cast<std::size_t>(std::count_if(
        mLines.begin(), mLines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.clear();
}

}  // namespace Vandrel::TestSupport
