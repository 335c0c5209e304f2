/*
 * Queues lines in one string under mMutex and writes them from a thread started in the
 * constructor. Add appends a line, or counts a drop once kMaxPending would be passed. WriterLoop
 * takes the whole buffer, writes it with the lock released, and then records in mDone the count of
 * lines added up to that batch. Flush waits on mWritten until mDone reaches the count it saw. The
 * destructor sets mStopping and joins the thread, which exits only when nothing is pending and no
 * drop note is owed.
 */
#include "LineWriter.h"

#include <unistd.h>

#include <cerrno>

namespace Vandrel::ResourceServer {

LineWriter::LineWriter(int fd, std::string prefix) : mFd(fd), mPrefix(std::move(prefix))
{
    mWriter = std::thread([this] { WriterLoop(); });
}

LineWriter::~LineWriter()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mWake.notify_one();
    mWriter.join();
}

void LineWriter::Add(const std::string& line)
{
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mAdded;
        // A dropped line still counts in mAdded, so that Flush does not wait forever for a line
        // that will never be written.
        if (mPending.size() + mPrefix.size() + line.size() + 1 > kMaxPending) {
            ++mDropped;
            return;
        }
        wasEmpty = mPending.empty();
        mPending.append(mPrefix).append(line).push_back('\n');
    }
    // The writer waits only while nothing is pending: one wake-up per batch is enough.
    if (wasEmpty)
        mWake.notify_one();
}

void LineWriter::Flush()
{
    std::unique_lock<std::mutex> lock(mMutex);
    const std::uint64_t target = mAdded;
    mWritten.wait(lock, [&] { return mDone >= target; });
}

void LineWriter::WriterLoop()
{
    std::string writing;
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        mWake.wait(lock, [this] { return mStopping || !mPending.empty() || mDropped > 0; });
        if (mPending.empty() && mDropped == 0)
            return;  // stopping, and everything is written
        // Read before the lock is released. Lines added during the write below belong to the next
        // batch.
        const std::uint64_t upTo = mAdded;
        if (mDropped > 0) {
            mPending.append(mPrefix)
                .append(std::to_string(mDropped))
                .append(" log lines dropped: the log could not be written fast enough\n");
            mDropped = 0;
        }
        // The swap leaves mPending empty and reuses the capacity of the previous batch's string.
        writing.swap(mPending);
        lock.unlock();
        for (std::size_t done = 0; done < writing.size();) {
            const ssize_t n = write(mFd, writing.data() + done, writing.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;  // nowhere to write: what is left is lost
            done += static_cast<std::size_t>(n);
        }
        writing.clear();
        lock.lock();
        // Everything counted up to this batch counts as done, including bytes that could not be
        // written.
        mDone = upTo;
        mWritten.notify_all();
    }
}

}  // namespace Vandrel::ResourceServer
