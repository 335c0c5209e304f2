#include "LineWriter.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Vandrel::ResourceServer::LineWriter;

namespace {

// A pipe whose reading end is drained into a string by a thread of its own, once Start() is called.
class PipeReader {
public:
    PipeReader() { EXPECT_EQ(pipe(mFds), 0); }
    ~PipeReader() { Finish(); }
    int WriteEnd() const { return mFds[1]; }
    void Start()
    {
        mThread = std::thread([this] {
            char buffer[65536];
            for (ssize_t n; (n = read(mFds[0], buffer, sizeof buffer)) > 0;)
                mText.append(buffer, static_cast<std::size_t>(n));
        });
    }
    // Closes the writing end and returns everything read.
    const std::string& Finish()
    {
        if (mFds[1] >= 0)
            close(std::exchange(mFds[1], -1));
        if (mThread.joinable())
            mThread.join();
        if (mFds[0] >= 0)
            close(std::exchange(mFds[0], -1));
        return mText;
    }

private:
    int mFds[2] = {-1, -1};
    std::thread mThread;
    std::string mText;
};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace

// Lines added by many threads at once all arrive, whole, each thread's in the order it added them.
TEST(LineWriterTest, EveryLineFromManyThreadsArrivesWholeAndInOrder)
{
    PipeReader reader;
    reader.Start();
    constexpr int kThreads = 4;
    constexpr int kLines = 3000;
    {
        LineWriter writer(reader.WriteEnd(), "srv: ");
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&writer, t] {
                for (int i = 0; i < kLines; ++i)
                    writer.Add(std::to_string(t) + " " + std::to_string(i));
            });
        for (auto& thread : threads)
            thread.join();
    }
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : Lines(reader.Finish())) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "srv: %d %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]++) << line;
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

// A descriptor that takes nothing holds up no caller: what does not fit is dropped, and a line says
// how much once the writer catches up. Flush returns once the rest is written.
TEST(LineWriterTest, ABlockedDescriptorDropsLinesPastTheBoundAndSaysHowMany)
{
    PipeReader reader;  // read only once the bound is passed
    const std::string filler(999, 'x');
    // The writer may hold up to the bound itself, blocked on the pipe; as much again fills the buffer.
    const int total = static_cast<int>(2 * LineWriter::kMaxPending / 1000) + 200;
    LineWriter writer(reader.WriteEnd(), "");
    for (int i = 0; i < total; ++i)
        writer.Add(std::to_string(i) + " " + filler.substr(std::to_string(i).size() + 1));
    reader.Start();
    writer.Flush();
    writer.Add("after");
    writer.Flush();
    const std::vector<std::string> lines = Lines(reader.Finish());
    ASSERT_GE(lines.size(), 3u);
    int kept = 0;
    while (kept < static_cast<int>(lines.size()) && lines[kept].rfind(std::to_string(kept) + " ", 0) == 0)
        ++kept;
    ASSERT_LT(kept, total);
    EXPECT_EQ(lines[kept],
              std::to_string(total - kept) + " log lines dropped: the log could not be written fast enough");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kept) + 2);
    EXPECT_EQ(lines.back(), "after");
}
