/*
 * Checks how an Installer records a finished download in a ".confirm" file beside it and how it
 * later reads that file back, along with the size and checksum helpers in Check. Each test writes
 * real files into a TempDir and builds an Installer for the one product key with a prior status
 * and an installed and latest version. It then compares the computed status, the resume position,
 * the installer extension and what is left on disk. LogCapture is opened before the Installer is
 * built, because the status is worked out in the constructor and its messages must be captured.
 * FifoWatch puts a FIFO where the confirm file goes, to prove that reading code leaves non-regular
 * files unopened.
 */
#include "JsonFile.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "resources/Check.h"
#include "resources/Installer.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace fs = boost::filesystem;
using namespace Vandrel::UpdateManager;
using Vandrel::JsonQuoted;
using Vandrel::ReadJsonText;
using Vandrel::TestSupport::LogCapture;
using Vandrel::TestSupport::ReadFile;
using Vandrel::TestSupport::TempDir;

namespace {

// Shared by every Installer here; only the file paths differ between tests.
const ProductKey kKey("sku", ProductType::kSoft);

// A FIFO at `path` and a thread that tells whether anything opened it for reading. Such an open
// blocks until a writer comes; the watcher's non-blocking open for writing succeeds only while a
// reader is there, lets that reader go on (it then reads an empty file) and is recorded.
class FifoWatch {
public:
    // EXPECT rather than ASSERT: if mkfifo fails the failure is reported, but the watcher thread
    // still starts and is joined later.
    explicit FifoWatch(const fs::path& path) : mPath(path.string())
    {
        EXPECT_EQ(mkfifo(mPath.c_str(), 0600), 0) << mPath;
        // Polls about once a millisecond until Stop sets mDone; a reader that opens between polls
        // stays blocked only until the next poll releases it.
        mThread = std::thread([this] {
            while (!mDone) {
                // Under POSIX a non-blocking write-only open of a FIFO fails while no reader has
                // it open, so a valid descriptor here proves that a reader arrived.
                const int fd = ::open(mPath.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    // Never reset, so one open at any time during the watch is enough for Stop to
                    // report true.
                    mOpened = true;
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // Joining in the destructor keeps the thread from touching members after they are destroyed;
    // calling Stop twice is harmless because the thread is no longer joinable after the first
    // join.
    ~FifoWatch() { Stop(); }

    // Stops watching; true when the FIFO was opened for reading meanwhile.
    bool Stop()
    {
        // Must be set before the join, or the join would wait on a loop that never ends.
        mDone = true;
        if (mThread.joinable())
            mThread.join();
        // Read after the join, so any open seen by the thread's last pass is included.
        return mOpened;
    }

private:
    std::string mPath;
    // Written by the test thread and read by the watcher, hence atomic.
    std::atomic<bool> mDone{false};
    // Written by the watcher and read by Stop on the test thread.
    std::atomic<bool> mOpened{false};
    std::thread mThread;
};

}  // namespace

// Each row overwrites the same f.bin, so sizes and checksums are read from one reused path; the
// million-byte row makes the checksum span several reads. A missing path gives size 0 and an empty
// checksum rather than throwing, and so does a directory for the checksum.
TEST(CheckTest, SizeAndChecksum)
{
    TempDir dir;
    struct Row {
        const char* desc;
        std::string content;
        const char* md5;
    } rows[] = {
        {"empty file", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"short text", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"many read buffers", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const Row& row : rows) {
        const std::string file = dir.WriteFile("f.bin", row.content);
        // Compared as std::int64_t because content.size() is unsigned.
        EXPECT_EQ(Check::ComputeSize(file), static_cast<std::int64_t>(row.content.size())) << row.desc;
        EXPECT_EQ(Check::ComputeChecksum(file), row.md5) << row.desc;
    }
    EXPECT_EQ(Check::ComputeSize(dir.Path() / "missing"), 0);
    EXPECT_EQ(Check::ComputeChecksum(dir.Path() / "missing"), "");
    EXPECT_EQ(Check::ComputeChecksum(dir.Path()), "") << "a directory has no checksum";
}

TEST(ConfirmDownloadTest, JsonQuotedKeepsItsExactFormAndReadsBack)
{
    // The NUL row is built with an explicit length of 4, since a plain literal would stop at the
    // first byte. Bytes 0x7f and above pass through unescaped.
    struct Row {
        std::string text;
        const char* quoted;
    } rows[] = {
        {"plain .dmg", R"("plain .dmg")"},    {"a\"b\\c/d", R"("a\"b\\c\/d")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},    {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
        {"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""}, {"", R"("")"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(JsonQuoted(row.text), row.quoted) << row.quoted;

    // Every ASCII byte comes back from the reader as it went in.
    std::string ascii;
    // Covers every byte from 0 through 0x7f, NUL included, so the string must be built by length
    // rather than from a C string.
    for (int c = 0; c < 0x80; ++c)
        ascii += static_cast<char>(c);
    boost::property_tree::ptree tree;
    // Wraps the quoted text as the value of member v, so the reader undoes exactly what JsonQuoted
    // did.
    ReadJsonText("{\"v\": " + JsonQuoted(ascii) + "}", tree);
    EXPECT_EQ(tree.get<std::string>("v"), ascii);
}

// The Installer only needs the file path here; the confirm file is always that path with
// ".confirm" added, written with four-space indents, every value quoted and a final newline.
TEST(ConfirmDownloadTest, WritesTheExactLayoutAtomically)
{
    TempDir dir;
    const std::string file = dir.WriteFile("Setup.dmg", "abc");
    Installer installer(kKey, "http://h/Setup.dmg", file, "", kUpdateNeeded);

    // The given checksum and extension are written as passed, only escaped; size "3" is measured
    // from the three-byte file.
    installer.ConfirmDownload("0123456789abcdef0123456789abcdef", ".d/g\"x");
    EXPECT_EQ(ReadFile(file + ".confirm"),
              "{\n"
              "    \"size\": \"3\",\n"
              "    \"checksum\": \"0123456789abcdef0123456789abcdef\",\n"
              "    \"extension\": \".d\\/g\\\"x\"\n"
              "}\n");

    // With both arguments empty the checksum is computed from the file (the "abc" value from
    // CheckTest) and the extension comes from the file name.
    installer.ConfirmDownload("", "");  // replaces the earlier file; checksum and extension derived
    EXPECT_EQ(ReadFile(file + ".confirm"),
              "{\n"
              "    \"size\": \"3\",\n"
              "    \"checksum\": \"900150983cd24fb0d6963f7d28e17f72\",\n"
              "    \"extension\": \".dmg\"\n"
              "}\n");
    // Nothing remains at the temporary name after a successful write.
    EXPECT_FALSE(fs::exists(file + ".confirm.tmp"));
    EXPECT_EQ(installer.GetConfirmFile(), fs::path(file + ".confirm"));
}

TEST(ConfirmDownloadTest, WriteFailureThrowsAndLeavesNoFile)
{
    TempDir dir;
    const std::string file = dir.WriteFile("Setup.dmg", "abc");
    // A directory with a child in it takes the confirm path, so writing the file there cannot
    // succeed.
    fs::create_directories(file + ".confirm/occupied");
    Installer installer(kKey, "", file, "", kUpdateNeeded);
    // The write must throw, remove its temporary file and leave the directory and its child
    // untouched.
    EXPECT_ANY_THROW(installer.ConfirmDownload("x", ".dmg"));
    EXPECT_FALSE(fs::exists(file + ".confirm.tmp"));
    EXPECT_TRUE(fs::is_directory(file + ".confirm/occupied"));
}

// Each loop pass uses a fresh TempDir, so the link planted in one pass cannot affect the other.
TEST(ConfirmDownloadTest, NeverWritesThroughALink)
{
    // A link planted where the confirm file or a temporary file beside it would go must not make
    // the write land in the link's target.
    for (const char* planted : {"Setup.dmg.confirm.tmp", "Setup.dmg.confirm"}) {
        TempDir dir;
        const std::string file = dir.WriteFile("Setup.dmg", "abc");
        const std::string victim = dir.WriteFile("victim.txt", "precious");
        fs::create_symlink(victim, dir.Path() / planted);
        Installer installer(kKey, "", file, "", kUpdateNeeded);
        installer.ConfirmDownload("900150983cd24fb0d6963f7d28e17f72", ".dmg");
        EXPECT_EQ(ReadFile(victim), "precious") << planted;
        // symlink_status looks at the entry itself, so a link left at the confirm path would fail
        // here even if its target were a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file + ".confirm"))) << planted;
        EXPECT_EQ(Installer::GetInstallerExtension(file), ".dmg") << planted;
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(dir.Path())) {
            (void)entry;
            ++entries;
        }
        // Setup.dmg, victim.txt and the confirm file make three entries; when the link was planted
        // at the temporary name it stays in place as a fourth, and any other extra entry fails the
        // check.
        EXPECT_EQ(entries, std::string(planted) == "Setup.dmg.confirm" ? 3u : 4u) << planted << ": a file was left";
    }
}

// The 100000-byte pad makes the file too large to be read, although its JSON and size are right.
TEST(ComputeStatusTest, OversizedConfirmFileIsUnreadable)
{
    // Valid JSON with the right size, padded far beyond what a confirm file holds.
    TempDir dir;
    const std::string file = dir.WriteFile("Setup.dmg", "abc");
    dir.WriteFile("Setup.dmg.confirm",
                  R"({"size": "3", "extension": ".pkg", "pad": ")" + std::string(100000, 'x') + R"("})");
    // ".dmg" from the file name rather than ".pkg" from the padded file shows that the oversized
    // confirm file is not read.
    EXPECT_EQ(Installer::GetInstallerExtension(file), ".dmg");
    LogCapture capture;
    // Installed 0.0 below latest 2.0 with a five-byte-less, unconfirmed file means a paused
    // download; the unreadable confirm file is logged and removed.
    const Installer installer(kKey, "", file, "", kError, "0.0", "2.0");
    EXPECT_EQ(installer.GetStatus(), kDownloadPaused);
    EXPECT_TRUE(capture.Contains("Error reading confirm file " + file + ".confirm"));
    EXPECT_FALSE(fs::exists(file + ".confirm"));
}

TEST(ComputeStatusTest, FollowsVersionsAndFilesOnDisk)
{
    enum class Confirm { kNone, kText, kDirectory };
    struct Row {
        const char* desc;
        const char* installed;
        const char* latest;
        UpdateStatus before;
        const char* file;  // nullptr: no download file
        Confirm confirm;
        std::string confirmText;
        UpdateStatus expected;
        // Offset the download resumes from: the file's size when the result is paused or
        // interrupted, otherwise 0 in these rows.
        std::int64_t startingPosition;
        // Whether the confirm path still exists afterwards: a valid confirm is kept, a rejected
        // regular file is removed, and a directory cannot be removed.
        bool confirmKept;
    } rows[] = {
        {"no download file", "0.0", "2.0", kError, nullptr, Confirm::kNone, "", kUpdateNeeded, 0, false},
        {"valid confirm", "0.0", "2.0", kError, "12345", Confirm::kText,
         R"({"size": "5", "checksum": "x", "extension": ".dmg"})", kInstallerAvailable, 0, true},
        {"size written as a number", "0.0", "2.0", kError, "12345", Confirm::kText, R"({"size": 5})",
         kInstallerAvailable, 0, true},
        {"confirm of another size", "0.0", "2.0", kError, "12345", Confirm::kText, R"({"size": "4"})", kDownloadPaused,
         5, false},
        {"zero-byte file confirmed as 0", "0.0", "2.0", kError, "", Confirm::kText, R"({"size": "0"})", kDownloadPaused,
         0, false},
        {"garbage confirm", "0.0", "2.0", kError, "12345", Confirm::kText, "\x01{not json", kDownloadPaused, 5, false},
        {"size not a number", "0.0", "2.0", kError, "12345", Confirm::kText, R"({"size": "5x"})", kDownloadPaused, 5,
         false},
        {"partial file", "0.0", "2.0", kUpToDate, "12345", Confirm::kNone, "", kDownloadPaused, 5, false},
        {"interrupted stays", "0.0", "2.0", kDownloadInterrupted, "12345", Confirm::kNone, "", kDownloadInterrupted, 5,
         false},
        {"confirm path is a directory", "0.0", "2.0", kError, "12345", Confirm::kDirectory, "", kDownloadPaused, 5,
         true},
        {"latest unreadable", "0.0", "2", kError, "12345", Confirm::kText, R"({"size": "5"})", kUnknown, 0, true},
        {"installed equals latest", "2.0", "2.0", kError, nullptr, Confirm::kNone, "", kUpToDate, 0, false},
        {"installed above latest", "2.1", "2.0.9", kError, nullptr, Confirm::kNone, "", kUpToDate, 0, false},
        {"download in progress", "0.0", "2", kDownloadInProgress, "12345", Confirm::kNone, "", kDownloadInProgress, 0,
         false},
    };
    for (const Row& row : rows) {
        TempDir dir;
        const fs::path file = dir.Path() / "Setup.dmg";
        const fs::path confirm = file.string() + ".confirm";
        // "12345" gives a five-byte download and "" a zero-byte one, which is paused although its
        // confirm says 0.
        if (row.file)
            dir.WriteFile("Setup.dmg", row.file);
        if (row.confirm == Confirm::kText)
            dir.WriteFile("Setup.dmg.confirm", row.confirmText);
        if (row.confirm == Confirm::kDirectory)
            fs::create_directory(confirm);

        // Opened before the constructor because the status is computed there.
        LogCapture capture;
        Installer installer(kKey, "http://h/Setup.dmg", file, "", row.before, row.installed, row.latest);
        EXPECT_TRUE(installer.IsInitialized()) << row.desc;
        EXPECT_EQ(installer.GetStatus(), row.expected) << row.desc;
        EXPECT_EQ(installer.GetStartingPosition(), row.startingPosition) << row.desc;
        EXPECT_EQ(fs::exists(confirm), row.confirmKept) << row.desc;
        // The reader's error detail follows the path in parentheses.
        if (std::string(row.desc) == "garbage confirm") {
            EXPECT_TRUE(capture.Contains("Error reading confirm file " + confirm.string() + "(")) << row.desc;
        }
        // A confirm path that is a directory cannot be removed, and the failure is logged with its
        // detail in parentheses.
        if (row.confirm == Confirm::kDirectory) {
            EXPECT_TRUE(capture.Contains("Failed to remove " + confirm.string() + "(")) << row.desc;
        }
    }
}

// The size 2^31 + 7 lies beyond a signed 32-bit integer, so the confirm's size text must be parsed
// and compared as a 64-bit value.
TEST(ComputeStatusTest, ConfirmsFilesOfTwoGigabytesAndMore)
{
    TempDir dir;
    const fs::path file = dir.Path() / "Big.pkg";
    // Creates the empty file that resize_file then extends.
    std::ofstream(file.string()).close();
    const std::int64_t size = (std::int64_t{1} << 31) + 7;
    fs::resize_file(file, static_cast<std::uintmax_t>(size));  // sparse: no real disk space used
    dir.WriteFile("Big.pkg.confirm", R"({"size": ")" + std::to_string(size) + R"("})");
    Installer installer(kKey, "", file, "", kError, "1.0", "1.1");
    EXPECT_EQ(installer.GetStatus(), kInstallerAvailable);
}

TEST(InstallerTest, ExtensionComesFromConfirmFileFirst)
{
    TempDir dir;
    const fs::path file = dir.Path() / "download.bin";
    struct Row {
        const char* desc;
        const char* confirm;  // nullptr: no confirm file
        const char* expected;
    } rows[] = {
        {"no confirm file", nullptr, ".bin"},
        {"recorded extension", R"({"extension": ".pkg"})", ".pkg"},
        {"empty recorded extension", R"({"extension": ""})", ".bin"},
        {"no extension member", R"({"size": "1"})", ".bin"},
        {"garbage", "{{{", ".bin"},
        {"recorded extension holding a separator", R"({"extension": ".d\/..\/mg"})", ".bin"},
        {"recorded extension holding a NUL", R"({"extension": ".pkg\u0000.sh"})", ".bin"},
    };
    for (const Row& row : rows) {
        // Clears the previous row's confirm file; removing a path that does not exist is not an
        // error.
        fs::remove(file.string() + ".confirm");
        if (row.confirm)
            dir.WriteFile("download.bin.confirm", row.confirm);
        EXPECT_EQ(Installer::GetInstallerExtension(file), row.expected) << row.desc;
    }
}

// CONFIRM_REGRESSION_DIR names a folder of stored confirm files; the count at the end makes sure
// that the loop actually ran.
TEST(InstallerTest, ConfirmFilesThatOnceMisledTheReader)
{
    // Each file of the folder, as the confirm file of a five-byte download, must give a plain
    // extension and one of the statuses of a download that is either verified or partial.
    std::size_t files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(CONFIRM_REGRESSION_DIR)) {
        const std::string name = entry.path().filename().string();
        TempDir dir;
        const std::string file = dir.WriteFile("Setup.dmg", "12345");
        dir.WriteFile("Setup.dmg.confirm", ReadFile(entry.path().string()));
        const std::string extension = Installer::GetInstallerExtension(file);
        // A two-byte string built with an explicit length holds '/' and NUL; a plain literal would
        // end at the NUL.
        EXPECT_EQ(extension.find_first_of(std::string("/\0", 2)), std::string::npos) << name;
        const Installer installer(kKey, "", file, "", kUpdateNeeded, "1.0", "2.0");
        // Whatever the stored file holds, the status is one of these two; it never fails in any
        // other way.
        EXPECT_TRUE(installer.GetStatus() == kInstallerAvailable || installer.GetStatus() == kDownloadPaused) << name;
        ++files;
    }
    EXPECT_GT(files, 0u);
}

// Status, extension and checksum are all computed while the FIFO sits at the confirm path. Had any
// of them opened it, the watcher would have released that reader and recorded the open.
TEST(InstallerTest, ConfirmFileThatIsNotARegularFileIsNeverOpened)
{
    // Opening a FIFO would block the thread that examines the product until some writer came.
    TempDir dir;
    const std::string file = dir.WriteFile("Setup.dmg", "12345");
    FifoWatch watch(file + ".confirm");
    LogCapture capture;
    const Installer installer(kKey, "", file, "", kError, "0.0", "2.0");
    EXPECT_EQ(Installer::GetInstallerExtension(file), ".dmg");
    EXPECT_EQ(Check::ComputeChecksum(file + ".confirm"), "") << "only a regular file has a checksum";
    // Stopped only after every call that might open the FIFO.
    EXPECT_FALSE(watch.Stop()) << "the confirm file was opened";
    // The FIFO is reported as not a regular file and left in place rather than removed.
    EXPECT_TRUE(capture.Contains("Failed to remove " + file + ".confirm(Not a regular file: a FIFO)"));
    EXPECT_EQ(installer.GetStatus(), kDownloadPaused);
    EXPECT_EQ(installer.GetStartingPosition(), 5);
    // The path is followed directly by a newline here, with no parenthesised detail.
    EXPECT_TRUE(capture.Contains("Error reading confirm file " + file + ".confirm\n"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(file + ".confirm"))) << "only a regular file is removed";
}

// A default Installer is not initialised, has status kError and progress -1.0; a copy keeps the
// status, URL and file set on the original.
TEST(InstallerTest, CopiesAndAccessors)
{
    Installer installer;
    EXPECT_FALSE(installer.IsInitialized());
    EXPECT_EQ(installer.GetStatus(), kError);
    EXPECT_EQ(installer.GetProgress(), -1.0);
    installer.SetStatus(kInstallInProgress);
    installer.SetURLAndFile("http://h/a.zip", "/tmp/a.zip");
    const Installer copy(installer);
    EXPECT_EQ(copy.GetStatus(), kInstallInProgress);
    EXPECT_EQ(copy.GetDownloadURL(), "http://h/a.zip");
    EXPECT_EQ(copy.GetFile(), fs::path("/tmp/a.zip"));
}
