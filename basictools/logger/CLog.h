#pragma once
// CLog: the process-wide logger, reached through CSingleton<CLog>::getInstance().
//
// buildLog(category, level, parts...) filters a line by its category's threshold (a category seen
// for the first time gets "warning"), composes it into the fixed line format of getLogMsg and hands
// it to the outputs: standard output while the file stream is open, and the sink if one is
// installed. By default neither is the case, so lines are composed and filtered but not emitted;
// the only text the logger writes by itself is its banners. Callable from any thread.

#include "CSingleton.h"
#include "logger/CLogBuffers.h"

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace Vandrel {

enum ELogLevel { debug = 0, info, notice, warning, error, except, assertion };

// The level names, indexed by ELogLevel.
extern const char* const DicoLog[7];

// Receives each finished line (with its newline). Installed by a test or an embedding program.
class ILogSink {
public:
    virtual ~ILogSink() = default;
    virtual void write(const std::string& line) = 0;
};

// Writes each line to standard error at once; for command-line programs that show their log.
class StandardErrorSink : public ILogSink {
public:
    void write(const std::string& line) override;
};

// Writes each part to the stream with operator<<, in order, with nothing between them.
template <class... Args>
void concat(std::ostringstream& stream, const Args&... parts)
{
    (stream << ... << parts);
}

class CLog : public CLogBuffers, public CSingleton<CLog> {
public:
    CLog();
    ~CLog() override;

    template <class... Args>
    void buildLog(const char* category, ELogLevel level, const Args&... parts)
    {
        if (!isLevelEnabled(category, level))
            return;
        std::ostringstream message;
        concat(message, parts...);
        emit(getLogMsg(category, level, message));
    }

    // The finished line: "[LOG] ", elapsed ms (width 6), thread id, category (width 15),
    // level name (width 6), message, newline; fields separated by " | ", left-aligned.
    std::string getLogMsg(const char* category, ELogLevel level, const std::ostringstream& message) const;

    // True when `level` passes the category's threshold; inserts "warning" for a new category.
    bool isLevelEnabled(const char* category, ELogLevel level);

    // Additions for tests and embedders; the defaults are no sink and the "warning" threshold.
    void setSink(ILogSink* sink);
    void setThreshold(const std::string& category, ELogLevel level);

private:
    void emit(const std::string& line);

    ILogSink* mSink = nullptr;
    std::map<std::string, ELogLevel> mThresholds;
    std::fstream mFile;
    std::chrono::system_clock::time_point mStartTime;
    mutable std::mutex mStateMutex;  // guards mThresholds and mSink
};

}  // namespace Vandrel
