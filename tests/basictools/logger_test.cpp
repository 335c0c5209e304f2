#include "CTiming.h"
#include "DyLibPath.h"
#include "LogCapture.h"
#include "LogThreshold.h"
#include "logger/CLog.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

using namespace Vandrel;

namespace {

CLog& Log()
{
    return CSingleton<CLog>::getInstance();
}

}  // namespace

TEST(CLogTest, LineHasFixedLeftAlignedFields)
{
    TestSupport::LogCapture capture;
    Log().buildLog("update_manager", error, "value ", 42, ' ', 'x', " done");
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // "[LOG] " + elapsed (width 6) + thread id + category (width 15) + level (width 6) + message.
    const std::regex format(R"(\[LOG\] [0-9 ]{6}\S* \| 0x[0-9a-f]+ \| update_manager  \| error  \| value 42 x done\n)");
    EXPECT_TRUE(std::regex_match(lines[0], format)) << lines[0];
    const std::string elapsed = lines[0].substr(6, 6);
    EXPECT_EQ(elapsed.find_first_not_of("0123456789 "), std::string::npos) << lines[0];
    EXPECT_NE(elapsed[0], ' ') << "elapsed milliseconds are left-aligned";
}

TEST(CLogTest, LongCategoryIsWrittenWhole)
{
    TestSupport::LogCapture capture;
    Log().buildLog("a_category_longer_than_fifteen", warning, "m");
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_NE(capture.Lines()[0].find(" | a_category_longer_than_fifteen | warning | m\n"), std::string::npos);
}

TEST(CLogTest, NewCategoryGetsWarningThreshold)
{
    struct Row {
        const char* category;
        ELogLevel level;
        bool logged;
    } rows[] = {
        {"fresh_a", notice, false}, {"fresh_b", debug, false}, {"fresh_c", warning, true},
        {"fresh_d", error, true},   {"fresh_e", except, true}, {"fresh_f", assertion, true},
    };
    for (const Row& row : rows) {
        TestSupport::LogCapture capture;
        Log().buildLog(row.category, row.level, "line");
        EXPECT_EQ(capture.Count("line"), row.logged ? 1u : 0u) << row.category;
        // The first use inserted "warning": notice stays off, warning is on.
        EXPECT_FALSE(Log().isLevelEnabled(row.category, notice)) << row.category;
        EXPECT_TRUE(Log().isLevelEnabled(row.category, warning)) << row.category;
    }
    EXPECT_FALSE(Log().isLevelEnabled("web", debug));
}

TEST(CLogTest, ThresholdCanBeLoweredForACategory)
{
    TestSupport::ScopedLogThreshold threshold("lowered", debug);
    TestSupport::LogCapture capture;
    Log().buildLog("lowered", debug, "dbg");
    EXPECT_TRUE(capture.Contains("| debug  | dbg"));
}

TEST(CLogTest, TimingLogsLabelDurationAndUnit)
{
    TestSupport::ScopedLogThreshold threshold("timing", notice);
    TestSupport::LogCapture capture;
    {
        CTiming timing("Complete Scan", true);
        EXPECT_EQ(timing.GetUnit(), "ms");
    }
    {
        CTiming timing("Micro", false);
        EXPECT_EQ(timing.GetUnit(), "micros");
    }
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(\| notice \| Complete Scan : \d+ ms\n$)"))) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(\| Micro : \d+ micros\n$)"))) << lines[1];
}

TEST(CLogTest, BannersOfALoggerLife)
{
    const std::string image = GetDyLibFullPath();
    testing::internal::CaptureStdout();
    {
        CLog log;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "#### Log engine initialization.\nLOG - START THREAD " + image + "\nLOG - STOP THREAD asked " +
                       image + "\nLOG FLUSH DONE " + image + "\n#### Log engine destruction.\n");

    testing::internal::CaptureStdout();
    {
        CLog log;
        log.StartWorkingThread();  // already running: nothing
        log.StopWorkingThread();
        log.StopWorkingThread();  // already stopped: nothing
        testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
    }
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "#### Log engine destruction.\n");
}

TEST(CLogBuffersTest, WorkerDrainsSlotsIncludingWrappedText)
{
    CLogBuffers buffers;
    const std::string first(9000, 'a');
    const std::string second = std::string(1500, 'b') + "END";
    EXPECT_FALSE(buffers.AppendToSlot(CLogBuffers::kSlotCount, "x"));

    testing::internal::CaptureStdout();
    ASSERT_TRUE(buffers.AppendToSlot(3, first));
    buffers.StartWorkingThread();
    buffers.StopWorkingThread();                   // the stop request gets one last full pass
    ASSERT_TRUE(buffers.AppendToSlot(3, second));  // runs past the end of the slot and wraps
    buffers.StartWorkingThread();
    buffers.StopWorkingThread();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(first), std::string::npos);
    EXPECT_NE(out.find(second), std::string::npos);
}

TEST(CLogBuffersTest, FullSlotCutsText)
{
    CLogBuffers buffers;
    EXPECT_FALSE(buffers.AppendToSlot(0, std::string(CLogBuffers::kSlotSize, 'z')));
    testing::internal::CaptureStdout();
    buffers.StartWorkingThread();
    buffers.StopWorkingThread();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string(CLogBuffers::kSlotSize - 1, 'z')), std::string::npos);
    EXPECT_EQ(out.find(std::string(CLogBuffers::kSlotSize, 'z')), std::string::npos);
}
