// Zip installs as one staged swap: what an upgrade leaves in the target, links planted there,
// leftovers of a killed install, and a file system that fills up.

#include "Digests.h"
#include "FileTree.h"
#include "InstalledReleases.h"
#include "KeptInstallers.h"
#include "LogCapture.h"
#include "LogThreshold.h"
#include "ReleaseSignature.h"
#include "ReleaseStatement.h"
#include "ScopedEnv.h"
#include "ScopedSetting.h"
#include "StagedSwap.h"
#include "StandInSupport.h"
#include "TempDir.h"
#include "TestContent.h"
#include "TestSigningKey.h"
#include "UpdateManager.h"
#include "logger/LogCategories.h"
#include "resources/Installer.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>

using namespace Vandrel;
using namespace Vandrel::UpdateManager;
using SystemTools::StoredZipWriter;
using TestSupport::ReadFile;
using TestSupport::ReadTree;
using TestSupport::TempDir;
using TestSupport::Tree;
namespace fs = boost::filesystem;

namespace {

std::string Zip(const Tree& files)
{
    StoredZipWriter zip;
    for (const auto& [name, content] : files)
        zip.AddFile(name, content);
    return zip.Bytes();
}

class StagedInstallTest : public testing::Test {
protected:
    StagedInstallTest() { fs::create_directories(mTarget); }

    // Installs `archive` as release `version` of the product into `target` (by default the target);
    // the installer's result.
    bool Install(const std::string& version, const std::string& archive, const fs::path& target = {})
    {
        const std::string file = mDir.WriteFile("downloads/Product-" + version + ".zip", archive);
        Installer installer(mKey, "", file, fs::path(), kUnknown, "", version);
        installer.SetInstallDirectory((target.empty() ? mTarget : target).string());
        return installer.Unzip(file);
    }

    std::optional<InstalledRelease> Record() const
    {
        std::string error;
        return ReadInstalledRelease(mKey, error);
    }

    // Names in `folder` (by default the target) that belong to an install in progress (staging
    // folders, journals).
    std::vector<std::string> Leftovers(const fs::path& folder = {}) const
    {
        std::vector<std::string> names;
        for (fs::directory_iterator it(folder.empty() ? mTarget : folder), end; it != end; ++it)
            if (it->path().filename().string().rfind(".vandrel", 0) == 0 ||
                it->path().filename().string().rfind("..vandrel", 0) == 0)
                names.push_back(it->path().filename().string());
        return names;
    }

    TempDir mDir;
    fs::path mTarget = mDir.Path() / "apps";
    ProductKey mKey{"PRODUCT", "soft"};
    TestSupport::ScopedSetting<std::string> mState{StateFolderSetting(), mDir.Str() + "/state"};
    TestSupport::LogCapture mLog;
};

const Tree kRelease1{
    {"App/bin/tool", "tool 1"},
    {"App/plugins/dropped.so", "a plugin 2.0 no longer ships"},
    {"Plugin1/plugin.so", "only in 1.0"},
    {"README", "readme 1"},
};
const Tree kRelease2{
    {"App/bin/tool", "tool 2"},
    {"App/plugins/new.so", "new in 2.0"},
    {"README", "readme 2"},
};

}  // namespace

TEST_F(StagedInstallTest, UpgradeLeavesExactlyTheNewReleaseBesideForeignEntries)
{
    mDir.WriteFile("apps/Mine/notes.txt", "the user's own");
    ASSERT_TRUE(Install("1.0.0", Zip(kRelease1)));
    ASSERT_TRUE(Record());
    EXPECT_EQ(Record()->mEntries, (std::vector<std::string>{"App", "Plugin1", "README"}));

    ASSERT_TRUE(Install("2.0.0", Zip(kRelease2)));
    Tree expected{
        {"App/", ""}, {"App/bin/", ""}, {"App/plugins/", ""}, {"Mine/", ""}, {"Mine/notes.txt", "the user's own"}};
    for (const auto& [name, content] : kRelease2)
        expected[name] = content;
    EXPECT_EQ(ReadTree(mTarget), expected);
    const auto record = Record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->mVersion, "2.0.0");
    EXPECT_EQ(record->mLocation, mTarget.string());
    EXPECT_EQ(record->mEntries, (std::vector<std::string>{"App", "README"}));
}

// Files the user keeps inside the product's folders, found there before the first install or added
// later, survive the upgrade byte for byte, and so do release files the user changed in place or put
// anew at their name; the files 1.0.0 installed and 2.0.0 dropped are gone, with the folders that
// held only them.
TEST_F(StagedInstallTest, UserFilesInsideTheProductSurviveAnUpgradeAndDroppedFilesGo)
{
    mDir.WriteFile("apps/App/bin/before.txt", "there before the first install");
    ASSERT_TRUE(Install("1.0.0", Zip(kRelease1)));
    EXPECT_EQ(ReadFile((mTarget / "App/bin/before.txt").string()), "there before the first install");
    const Tree user{
        {"user-notes.txt", "notes"},
        {"App/settings.ini", "mine"},
        {"App/plugins/mine.so", "my plugin"},
        {"Plugin1/config", "beside a dropped file"},
    };
    for (const auto& [name, content] : user)
        mDir.WriteFile("apps/" + name, content);
    // README is changed in place (same inode), App/plugins/dropped.so put anew (another inode).
    std::ofstream(mTarget / "README", std::ios::app) << " with my notes";
    fs::remove(mTarget / "App/plugins/dropped.so");
    mDir.WriteFile("apps/App/plugins/dropped.so", "the user's own now");
    // 2.0.0 drops README as well.
    Tree release2 = kRelease2;
    release2.erase("README");

    ASSERT_TRUE(Install("2.0.0", Zip(release2)));
    Tree expected{{"App/", ""},
                  {"App/bin/", ""},
                  {"App/plugins/", ""},
                  {"Plugin1/", ""},
                  {"App/bin/before.txt", "there before the first install"},
                  {"App/plugins/dropped.so", "the user's own now"},
                  {"README", "readme 1 with my notes"}};
    for (const auto& [name, content] : user)
        expected[name] = content;
    for (const auto& [name, content] : release2)
        expected[name] = content;
    EXPECT_EQ(ReadTree(mTarget), expected);
    EXPECT_TRUE(Leftovers().empty());
    ASSERT_TRUE(Record());
    EXPECT_EQ(Record()->mFiles.size(), release2.size());
}

// Two products installed into one folder: a file one product's release drops is removed only when it
// is still the file that product installed, never the other product's file of that name.
TEST_F(StagedInstallTest, AProductDropsOnlyItsOwnFilesInAFolderItShares)
{
    const ProductKey other{"PRODUCT", "other"};
    const auto installOther = [&](const Tree& files) {
        const std::string file = mDir.WriteFile("downloads/Other-1.0.0.zip", Zip(files));
        Installer installer(other, "", file, fs::path(), kUnknown, "", "1.0.0");
        installer.SetInstallDirectory(mTarget.string());
        return installer.Unzip(file);
    };
    ASSERT_TRUE(Install("1.0.0", Zip({{"Shared/a.txt", "a 1"}, {"LICENSE", "ours"}, {"Shared/common", "ours"}})));
    ASSERT_TRUE(installOther({{"Shared/b.txt", "b 1"}, {"LICENSE", "theirs"}}));

    ASSERT_TRUE(Install("2.0.0", Zip({{"Shared/a.txt", "a 2"}})));
    EXPECT_EQ(ReadTree(mTarget),
              (Tree{{"LICENSE", "theirs"}, {"Shared/", ""}, {"Shared/a.txt", "a 2"}, {"Shared/b.txt", "b 1"}}));
}

// A record written before records listed files names no file to remove: the upgrade keeps them all.
TEST_F(StagedInstallTest, ARecordWithoutFilesRemovesNothing)
{
    ASSERT_TRUE(Install("1.0.0", Zip(kRelease1)));
    InstalledRelease old = *Record();
    old.mFiles.clear();
    std::string error;
    ASSERT_TRUE(WriteInstalledRelease(mKey, old, error)) << error;
    ASSERT_TRUE(Install("2.0.0", Zip(kRelease2)));
    EXPECT_EQ(ReadFile((mTarget / "Plugin1/plugin.so").string()), "only in 1.0");
    EXPECT_EQ(ReadFile((mTarget / "App/bin/tool").string()), "tool 2");
}

// Links in place of a folder the release installs are replaced and removed as links; one in place of a
// folder whose files the release drops is the user's and stays. What they lead to is neither written
// nor removed.
TEST_F(StagedInstallTest, LinksPlantedInTheTargetAreReplacedNeverFollowed)
{
    ASSERT_TRUE(Install("1.0.0", Zip(kRelease1)));
    const fs::path outside = mDir.Path() / "outside";
    mDir.WriteFile("outside/bin/tool", "outside tool");
    mDir.WriteFile("outside/plugin.so", "outside plugin");
    for (const char* entry : {"App", "Plugin1"}) {
        fs::remove_all(mTarget / entry);
        fs::create_symlink(outside, mTarget / entry);
    }

    ASSERT_TRUE(Install("2.0.0", Zip(kRelease2)));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(mTarget / "App")));
    EXPECT_EQ(ReadFile((mTarget / "App/bin/tool").string()), "tool 2");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(mTarget / "Plugin1")));
    EXPECT_EQ(ReadTree(outside), (Tree{{"bin/", ""}, {"bin/tool", "outside tool"}, {"plugin.so", "outside plugin"}}));
}

// A killed extraction leaves a staging folder and the atomic writer's temporary journal; the update
// manager's start removes them (the download folder) and so does the next install (its target).
TEST_F(StagedInstallTest, LeftoversOfAKilledInstallAreRemovedAtTheNextStartAndInstall)
{
    const fs::path downloads = mDir.Path() / "home/Downloads";
    for (const fs::path& folder : {downloads, mTarget}) {
        mDir.WriteFile(fs::relative(folder / ".vandrel-staging.AbCdEf/App/bin/tool", mDir.Path()).string(), "half");
        mDir.WriteFile(fs::relative(folder / "..vandrel-swap.journal.XyZ123", mDir.Path()).string(), "half");
    }
    {
        TestSupport::ScopedHome home((mDir.Path() / "home").string());
        using Manager = Vandrel::UpdateManager::UpdateManager;
        Manager manager("", "http://127.0.0.1:1", "mac", Manager::kSequential);
    }
    EXPECT_TRUE(fs::is_empty(downloads));
    ASSERT_TRUE(Install("1.0.0", Zip(kRelease1)));
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_EQ(ReadFile((mTarget / "App/bin/tool").string()), "tool 1");
}

// An install killed half way through its swap, in the folder the record names (an upgrade) and in a
// folder no record names yet (a first install there): the update manager's start finishes both, so
// the record and the folder agree on 2.0.0 before anything reads them, and nothing of the swap stays.
TEST_F(StagedInstallTest, StartFinishesASwapCutShortWhereverTheProductIsInstalled)
{
    const fs::path other = mDir.Path() / "other";
    struct Row {
        const char* desc;
        fs::path target;
    };
    const Row rows[] = {{"the recorded folder", mTarget}, {"a new folder", other}};
    for (const Row& row : rows) {
        fs::remove_all(mTarget);
        fs::remove_all(other);
        fs::create_directories(row.target);
        fs::create_directories(mTarget);
        std::string error;
        ASSERT_TRUE(RemoveInstalledRelease(mKey, error)) << error;
        ASSERT_TRUE(Install("1.0.0", Zip(kRelease1)));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            StagedSwap::KillAfterStepSetting().Set("2");  // the first entry has moved
            Install("2.0.0", Zip(kRelease2), row.target);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << row.desc;
        EXPECT_FALSE(Leftovers(row.target).empty()) << row.desc;
        {
            TestSupport::ScopedHome home((mDir.Path() / "home").string());
            using Manager = Vandrel::UpdateManager::UpdateManager;
            Manager manager("", "http://127.0.0.1:1", "mac", Manager::kSequential);
        }
        EXPECT_EQ(ReadFile((row.target / "App/bin/tool").string()), "tool 2") << row.desc;
        EXPECT_EQ(ReadFile((row.target / "README").string()), "readme 2") << row.desc;
        EXPECT_TRUE(Leftovers(row.target).empty()) << row.desc;
        ASSERT_TRUE(Record()) << row.desc;
        EXPECT_EQ(Record()->mVersion, "2.0.0") << row.desc;
        EXPECT_EQ(Record()->mLocation, row.target.string()) << row.desc;
        EXPECT_FALSE(fs::exists(InstallTargetNote(mKey))) << row.desc;
    }
}

// A small file system of its own (tmpfs, which needs root; skipped otherwise). A release that does not
// fit is refused before anything is written; an archive whose directory understates its sizes fails
// while extracting. Either way the old release stays whole and nothing is left behind.
TEST_F(StagedInstallTest, FullDiskEndsWithTheCauseLoggedAndTheOldReleaseIntact)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    if (mount("tmpfs", mTarget.c_str(), "tmpfs", 0, "size=512k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        const fs::path& path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mTarget};

    ASSERT_TRUE(Install("1.0.0", Zip(kRelease1)));
    const Tree installed = ReadTree(mTarget);
    Tree big = kRelease2;
    big["App/data.bin"] = TestSupport::TestContent(700 * 1024, 3);
    std::string understated = Zip(big);
    // The central directory's uncompressed sizes (offset 24 of each header) read as 0.
    for (std::size_t at = understated.find("PK\x01\x02"); at != std::string::npos;
         at = understated.find("PK\x01\x02", at + 4))
        std::fill_n(understated.begin() + static_cast<std::ptrdiff_t>(at + 24), 4, '\0');
    struct Row {
        const char* desc;
        std::string archive;
        std::string logged;
    };
    const Row rows[] = {
        {"too large", Zip(big), "not enough free space in " + mTarget.string()},
        {"sizes understated", understated, "No space left on device"},
    };
    for (const Row& row : rows) {
        mLog.Clear();
        EXPECT_FALSE(Install("2.0.0", row.archive)) << row.desc;
        EXPECT_TRUE(mLog.Contains(row.logged)) << row.desc << testing::PrintToString(mLog.Lines());
        EXPECT_EQ(ReadTree(mTarget), installed) << row.desc;
        EXPECT_EQ(Record()->mVersion, "1.0.0") << row.desc;
    }
}

// The installer is read through the one descriptor opened before its checks: another archive put at
// its name after that is neither extracted nor kept as the installed release's installer.
TEST_F(StagedInstallTest, TheVerifiedBytesAreTheInstalledAndKeptBytes)
{
    const TestSupport::TestSigningKey maker(mDir.Str(), "maker");
    const TestSupport::ScopedSetting keys(Signing::TrustedKeysSetting(),
                                          std::vector<Signing::PublicKey>{maker.publicKey});
    const std::string verified = Zip(kRelease1);
    const std::string other = Zip({{"App/bin/tool", "not the signed release"}});
    struct Row {
        const char* desc;
        bool replaced;
    };
    for (const Row& row : {Row{"left alone", false}, Row{"replaced after it was opened", true}}) {
        fs::remove_all(mTarget);
        fs::remove_all(KeptInstallerFolder(mKey));
        fs::create_directories(mTarget);
        const std::string file = mDir.WriteFile("downloads/Product-1.0.0.zip", verified);
        const std::string otherFile = mDir.WriteFile("elsewhere/Product-1.0.0.zip", other);
        const TestSupport::ScopedSetting hook(Installer::OpenedHookSetting(), [&](const fs::path& path) {
            if (row.replaced)
                fs::rename(otherFile, path);
        });
        Installer installer(mKey, "", file, fs::path(), kUnknown, "", "1.0.0");
        installer.SetInstallDirectory(mTarget.string());
        installer.SetRelease("1.0.0", Digests::Sha256Hex(verified), "ab12", {});
        installer.RunInstall();
        EXPECT_EQ(installer.GetStatus(), kInstallComplete) << row.desc;
        EXPECT_EQ(ReadFile((mTarget / "App/bin/tool").string()), "tool 1") << row.desc;
        fs::path kept;
        std::string reason;
        const auto cached = FindKeptInstaller(mKey, kept, reason);
        if (row.replaced) {
            EXPECT_FALSE(cached) << row.desc;
            EXPECT_EQ(ReadFile(file), other) << row.desc << ": another file is not ours to move";
        } else {
            ASSERT_TRUE(cached) << row.desc << reason;
            EXPECT_EQ(ReadFile(kept.string()), verified) << row.desc;
            EXPECT_EQ(cached->mSha256, Digests::Sha256Hex(verified)) << row.desc;
        }
    }
}

// A start after an install that ended right after its swap: the download of the installed release
// moves into the kept cache (or goes, when the cache has it), with its confirm file, signature and
// the temporary names of their writes, and the cache's own leftovers; a file at that name that is not
// the signed installer stays.
TEST_F(StagedInstallTest, AStartSweepsTheLeftoversOfAFinishedInstall)
{
    const std::string release = Zip(kRelease2);
    const std::string sha256 = Digests::Sha256Hex(release);
    const fs::path downloads = mDir.Path() / "downloads";
    const fs::path cacheBase = KeptInstallerFolder(mKey).parent_path();
    struct Row {
        const char* desc;
        std::string bytes;   // at the installer's name
        bool cachedAlready;  // the kept cache holds 2.0.0 already
        bool kept;           // afterwards the cache holds 2.0.0
        bool downloadStays;  // afterwards the file at the installer's name is still there
    };
    const Row rows[] = {
        {"the verified installer", release, false, true, false},
        {"the cache has it already", release, true, true, false},
        {"another file at its name", "not the installer", false, false, true},
    };
    for (const Row& row : rows) {
        fs::remove_all(downloads);
        fs::remove_all(cacheBase);
        const std::string file = mDir.WriteFile("downloads/Product-2.0.0.zip", row.bytes);
        for (const char* name : {".confirm", ".sig", ".partial"})
            mDir.WriteFile(std::string("downloads/Product-2.0.0.zip") + name, "x");
        mDir.WriteFile("downloads/.Product-2.0.0.zip.sig.AbC123", "half");
        std::string error;
        ASSERT_TRUE(WriteInstalledRelease(mKey, {"2.0.0", "s2", mTarget.string(), {"App"}, {}}, error)) << error;
        KeptBy how = KeptBy::kRename;
        if (row.cachedAlready) {
            const std::string copy = mDir.WriteFile("copy/Product-2.0.0.zip", release);
            ASSERT_TRUE(KeepInstaller(mKey, copy, {"2.0.0", "Product-2.0.0.zip", 0, sha256, "s2"}, how, error))
                << error;
        } else {
            const std::string old = mDir.WriteFile("copy/Product-1.0.0.zip", "1.0.0");
            ASSERT_TRUE(KeepInstaller(mKey, old, {"1.0.0", "Product-1.0.0.zip", 0, Digests::Sha256Hex("1.0.0"), "s1"},
                                      how, error))
                << error;
        }
        fs::create_directories(cacheBase / (".new-" + KeptInstallerFolder(mKey).filename().string()));
        fs::create_directories(cacheBase / (".old-" + KeptInstallerFolder(mKey).filename().string()));

        Installer installer(mKey, "", file, fs::path(), kUnknown, "2.0.0", "2.0.0");
        ASSERT_EQ(installer.GetStatus(), kUpToDate) << row.desc;
        installer.SweepFinishedInstall("2.0.0", sha256, "s2");

        std::vector<std::string> left;
        for (fs::directory_iterator it(downloads), end; it != end; ++it)
            left.push_back(it->path().filename().string());
        EXPECT_EQ(left, row.downloadStays ? std::vector<std::string>{"Product-2.0.0.zip"} : std::vector<std::string>{})
            << row.desc;
        fs::path kept;
        std::string reason;
        const auto cached = FindKeptInstaller(mKey, kept, reason);
        ASSERT_TRUE(cached) << row.desc << reason;
        EXPECT_EQ(cached->mVersion, row.kept ? "2.0.0" : "1.0.0") << row.desc;
        std::vector<std::string> cacheNames;
        for (fs::directory_iterator it(cacheBase), end; it != end; ++it)
            cacheNames.push_back(it->path().filename().string());
        EXPECT_EQ(cacheNames, std::vector<std::string>{KeptInstallerFolder(mKey).filename().string()}) << row.desc;
    }
}
