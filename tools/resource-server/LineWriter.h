#pragma once
// LineWriter: lines from many threads written to one descriptor by a thread of its own, so that a
// caller (a request being answered) never waits for the write. Lines are appended to a buffer under
// a short lock; the writer takes the whole buffer at once and writes it with as few calls as it can.
// Every line added is written, in the order added, before Flush() or the destructor returns.
//
// When the descriptor takes nothing for long (a full pipe), at most kMaxPending bytes wait; lines
// past that are dropped and counted, and a line saying how many went missing follows once the
// writer catches up.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace Vandrel::ResourceServer {

class LineWriter {
public:
    static constexpr std::size_t kMaxPending = 16 * 1024 * 1024;

    // Each line is written as `prefix`, the line and a line feed. `fd` stays the caller's.
    LineWriter(int fd, std::string prefix);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void Add(const std::string& line);
    // Waits until every line added before the call is written (or could not be).
    void Flush();

private:
    void WriterLoop();

    const int mFd;
    const std::string mPrefix;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::condition_variable mWritten;
    std::string mPending;
    std::uint64_t mAdded = 0;    // lines added or dropped
    std::uint64_t mDone = 0;     // of those, written or dropped
    std::uint64_t mDropped = 0;  // dropped since the last note of it
    bool mStopping = false;
    std::thread mWriter;
};

}  // namespace Vandrel::ResourceServer
