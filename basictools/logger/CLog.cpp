#include "logger/CLog.h"

#include <pthread.h>

#include <iomanip>
#include <iostream>

namespace Vandrel {

const char* const DicoLog[7] = {"debug", "info", "notice", "warning", "error", "except", "assert"};

namespace {
const char* const kInitBanner = "#### Log engine initialization.";
const char* const kDestructionBanner = "#### Log engine destruction.";
}  // namespace

CLog::CLog()
{
    std::cout.clear();
    std::cout << kInitBanner << std::endl;
    mStartTime = std::chrono::system_clock::now();
    StartWorkingThread();
}

CLog::~CLog()
{
    StopWorkingThread();
    std::cout << kDestructionBanner << std::endl;
    std::lock_guard<std::mutex> lock(mStateMutex);
    if (mSink)
        mSink->write(std::string(kDestructionBanner) + "\n");
}

std::string CLog::getLogMsg(const char* category, ELogLevel level, const std::ostringstream& message) const
{
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - mStartTime).count() /
        1000;
    const int levelIndex = level >= debug && level <= assertion ? level : assertion;
    std::ostringstream line;
    line << std::left << "[LOG] " << std::setw(6) << elapsed << " | " << std::setw(5)
         << reinterpret_cast<const void*>(pthread_self()) << " | " << std::setw(15) << category << " | " << std::setw(6)
         << DicoLog[levelIndex] << " | " << message.str() << std::endl;
    return line.str();
}

bool CLog::isLevelEnabled(const char* category, ELogLevel level)
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    const auto entry = mThresholds.emplace(category, warning).first;
    return level >= entry->second;
}

void StandardErrorSink::write(const std::string& line)
{
    std::cerr << line << std::flush;
}

void CLog::setSink(ILogSink* sink)
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    mSink = sink;
}

void CLog::setThreshold(const std::string& category, ELogLevel level)
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    mThresholds[category] = level;
}

void CLog::emit(const std::string& line)
{
    if (mFile.is_open())
        std::cout << line << std::flush;
    std::lock_guard<std::mutex> lock(mStateMutex);
    if (mSink)
        mSink->write(line);
}

}  // namespace Vandrel
