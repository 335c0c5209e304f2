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
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (mSink)
            mSink->write(std::string(kDestructionBanner) + "\n");
    }
    flushWorkerSink();
    std::lock_guard<std::mutex> lock(mWorkerSinkMutex);
    if (mWorkerSink)
        mWorkerSink->write(std::string(kDestructionBanner) + "\n");
}

std::string RemoveUrlUserInfo(std::string text)
{
    std::size_t from = 0;
    for (;;) {
        const std::size_t scheme = text.find("://", from);
        if (scheme == std::string::npos)
            return text;
        const std::size_t start = scheme + 3;
        std::size_t end = text.find_first_of("/?# \t\r\n\"'<>", start);
        if (end == std::string::npos)
            end = text.size();
        const std::size_t at = end > start ? text.rfind('@', end - 1) : std::string::npos;
        if (at != std::string::npos && at >= start)
            text.erase(start, at + 1 - start);
        from = start;
    }
}

std::optional<ELogLevel> LevelNamed(const std::string& name)
{
    for (int level = debug; level <= assertion; ++level)
        if (name == DicoLog[level])
            return static_cast<ELogLevel>(level);
    return std::nullopt;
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
    const auto entry = mThresholds.emplace(category, mDefaultThreshold).first;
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

void CLog::setDefaultThreshold(ELogLevel level)
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    mDefaultThreshold = level;
    for (auto& entry : mThresholds)
        entry.second = level;
}

void CLog::setWorkerSink(ILogSink* sink)
{
    flushWorkerSink();
    std::lock_guard<std::mutex> sinkLock(mWorkerSinkMutex);
    std::lock_guard<std::mutex> lock(mStateMutex);
    mWorkerSink = sink;
    mQueueing = sink != nullptr;
}

void CLog::flushWorkerSink()
{
    // The sink's mutex is taken before the queue is: two callers write their lines in queue order.
    std::lock_guard<std::mutex> sinkLock(mWorkerSinkMutex);
    std::deque<std::string> lines;
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        lines.swap(mQueued);
        mQueuedBytes = 0;
        std::swap(dropped, mDropped);
    }
    if (!mWorkerSink)
        return;
    for (const std::string& line : lines)
        mWorkerSink->write(line);
    if (dropped > 0) {
        std::ostringstream message;
        message << dropped << " log lines were dropped: they came faster than they could be written";
        mWorkerSink->write(getLogMsg("log", warning, message));
    }
}

void CLog::OnWorkerPass()
{
    flushWorkerSink();
}

std::uint64_t CLog::problemMark() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mProblemCount;
}

std::optional<std::string> CLog::problemSince(std::uint64_t mark) const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    for (const auto& [number, text] : mProblems)
        if (number > mark)
            return text;
    return std::nullopt;
}

void CLog::noteProblem(const std::string& message)
{
    std::string text = RemoveUrlUserInfo(message.substr(0, message.find('\n')));
    const std::size_t first = text.find_first_not_of(" \t\r");
    const std::size_t last = text.find_last_not_of(" \t\r");
    text = first == std::string::npos ? std::string() : text.substr(first, last + 1 - first);
    std::lock_guard<std::mutex> lock(mStateMutex);
    mProblems.emplace_back(++mProblemCount, std::move(text));
    if (mProblems.size() > kKeptProblems)
        mProblems.pop_front();
}

void CLog::emit(const std::string& composed)
{
    const std::string line = RemoveUrlUserInfo(composed);
    if (mFile.is_open())
        std::cout << line << std::flush;
    bool deliverNow = false;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (mSink)
            mSink->write(line);
        if (mQueueing) {
            if (mQueuedBytes + line.size() <= kMaxQueuedBytes) {
                mQueuedBytes += line.size();
                mQueued.push_back(line);
            } else {
                ++mDropped;
            }
            // Once the worker has stopped, nothing else would write the line.
            deliverNow = !IsWorkerRunning();
        }
    }
    if (deliverNow)
        flushWorkerSink();
}

}  // namespace Vandrel
