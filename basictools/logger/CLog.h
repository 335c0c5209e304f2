#pragma once
// CLog: the process-wide logger, reached through CSingleton<CLog>::getInstance().
//
// buildLog(category, level, parts...) filters a line by its category's threshold (a category seen
// for the first time gets "warning"), composes it into the fixed line format of getLogMsg and hands
// it to the outputs: standard output while the file stream is open, the sink if one is installed
// (called at once, on the logging thread), and the worker sink if one is installed (the lines are
// queued and handed to it by the logger's worker on its next pass, so a slow file never holds up the
// thread that logs). By default none is the case, so lines are composed and filtered but not
// emitted; the only text the logger writes by itself is its banners. Before a line reaches any output
// the user part of every URL in it ("scheme://user:password@host") is removed.
//
// The logger also remembers the last messages logged at "error" or above, whatever the thresholds,
// so that a program can tell its user in one line why it gave up (problemMark / problemSince).
// Callable from any thread.

#include "CSingleton.h"
#include "logger/CLogBuffers.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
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

// `text` without the user part of the URLs in it: "https://user:secret@host/path" becomes
// "https://host/path". An authority ends at '/', '?', '#', a blank, a quote or '<' / '>'; the user
// part is everything up to its last '@'.
std::string RemoveUrlUserInfo(std::string text);

// The level named `name` in DicoLog ("debug" ... "assert"); none for any other text.
std::optional<ELogLevel> LevelNamed(const std::string& name);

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
        const bool shown = isLevelEnabled(category, level);
        if (!shown && level < error)
            return;
        std::ostringstream message;
        concat(message, parts...);
        if (level >= error)
            noteProblem(message.str());
        if (shown)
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
    // The threshold of every category known so far and of those seen later ("warning" by default).
    void setDefaultThreshold(ELogLevel level);

    // The sink that the worker writes to (null: none). The lines still queued for the sink it
    // replaces are handed to that one first. The sink must outlive its installation.
    void setWorkerSink(ILogSink* sink);
    // Hands the queued lines to the worker sink now, on the calling thread (before the process is
    // replaced, or when a test wants to read the file).
    void flushWorkerSink();

    // A mark of the problems logged so far, and the first line of the first message logged at
    // "error" or above after `mark` (URL user parts removed, surrounding blanks trimmed): the cause,
    // rather than what followed from it. Only the last kKeptProblems messages are kept; after more,
    // the oldest kept one stands in.
    std::uint64_t problemMark() const;
    std::optional<std::string> problemSince(std::uint64_t mark) const;

    // Most bytes queued for the worker sink; a line beyond is dropped and counted, and the count is
    // written in a line of its own once there is room again.
    static constexpr std::size_t kMaxQueuedBytes = 1 << 20;
    static constexpr std::size_t kKeptProblems = 32;

protected:
    void OnWorkerPass() override;

private:
    void emit(const std::string& line);
    void noteProblem(const std::string& message);

    ILogSink* mSink = nullptr;
    ILogSink* mWorkerSink = nullptr;                              // guarded by mWorkerSinkMutex
    std::deque<std::string> mQueued;                              // lines for the worker sink; guarded by mStateMutex
    std::size_t mQueuedBytes = 0;                                 // their size
    std::size_t mDropped = 0;                                     // lines dropped since the last delivery
    bool mQueueing = false;                                       // a worker sink is installed
    std::uint64_t mProblemCount = 0;                              // messages at "error" or above so far
    std::deque<std::pair<std::uint64_t, std::string>> mProblems;  // the last of them, with their numbers
    ELogLevel mDefaultThreshold = warning;
    std::mutex mWorkerSinkMutex;  // held while lines are handed to the worker sink
    std::map<std::string, ELogLevel> mThresholds;
    std::fstream mFile;
    std::chrono::system_clock::time_point mStartTime;
    mutable std::mutex mStateMutex;  // guards mThresholds, mSink, the queue and the problems
};

}  // namespace Vandrel
