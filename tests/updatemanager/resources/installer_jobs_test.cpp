// The install jobs end to end: the stand-in system tools, and the real helper program on a socket of
// the test, which runs the stand-in installer into a root folder of the test.

#include "Digests.h"
#include "FileTree.h"
#include "HelperCommands.h"
#include "HelperOverrides.h"
#include "HelperProcess.h"
#include "KeysDocument.h"
#include "LogCapture.h"
#include "LogThreshold.h"
#include "MessageChannel.h"
#include "ReleaseStatement.h"
#include "ScopedSetting.h"
#include "ServiceManagement.h"
#include "StandInSupport.h"
#include "SystemTools.h"
#include "TempDir.h"
#include "TestSigningKey.h"
#include "message_channel_linux.h"
#include "resources/HelperChannel.h"
#include "resources/Installer.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

using namespace Vandrel;
using namespace Vandrel::UpdateManager;
using SystemTools::StoredZipWriter;
using TestSupport::ReadFile;
namespace fs = boost::filesystem;

namespace {

const char* const kHelperVersion = "1.0.0";
// Every character the quoting has to protect, and blanks.
const char* const kOddName = "odd dir \"q\" $(touch PWNED) `touch PWNED` $HOME \\n & 'x'";

// A package whose payload installs Applications/<name>/version.txt holding `version`.
std::string PackageBytes(const std::string& name, const std::string& version)
{
    StoredZipWriter zip;
    zip.AddDirectory("payload/");
    zip.AddDirectory("payload/Applications/");
    zip.AddDirectory("payload/Applications/" + name + "/");
    zip.AddFile("payload/Applications/" + name + "/version.txt", version);
    return zip.Bytes();
}

class InstallerJobsTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Each tool is copied out of SYSTEM_TOOLS_DIR into this test's own folder, so the settings
        // files written beside the copies (installer.conf, open.conf) belong to this test alone
        // and the tests share no tool state.
        const fs::path tools = mDir.Path() / "tools";
        fs::create_directories(tools);
        for (const char* tool : {"hdiutil", "umount", "open", "installer"})
            fs::copy_file(fs::path(SYSTEM_TOOLS_DIR) / tool, tools / tool);
        fs::create_directories(mDir.Path() / "root");
        // target-root sends every package install into root/ of the temporary folder, which is
        // where Installed and FilesBelow read the results back.
        WriteSetting("installer.conf", "target-root=" + mDir.Str() + "/root\n");
        WriteSetting("open.conf", "handler=" + mDir.Str() + "/tools/handler\n");
        // The handler appends its first argument as one line to opened.txt. The interactive test
        // compares that file with the expected path plus "\n", so one opened file gives exactly
        // one line; quoting "$1" keeps paths with blanks whole.
        mDir.WriteFile("tools/handler", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + mDir.Str() + "/opened.txt'\n");
        // owner_all gives the script its execute bit. Without it, open.conf would name a handler
        // that cannot be run.
        fs::permissions(tools / "handler", fs::owner_all);

        // These paths replace the platform tools through a ScopedSetting held in mTools, so the
        // previous value comes back when TearDown resets it.
        Platform::SystemTools settings;
        settings.diskImageTool = (tools / "hdiutil").string();
        settings.unmountTool = (tools / "umount").string();
        settings.openTool = (tools / "open").string();
        settings.packageInstaller = (tools / "installer").string();
        settings.shell = "/bin/sh";
        // Mount points are made under volumes/: the first is volumes/updatemanager and later ones
        // get -1, -2 suffixes, which MountPointsLeft and the disk image tests rely on.
        settings.mountBase = mDir.Str() + "/volumes";
        mTools = std::make_unique<TestSupport::ScopedSetting<Platform::SystemTools>>(Platform::SystemToolsSetting(),
                                                                                     settings);

        // The same kHelperVersion also goes into the helper's plist below, so the helper side and
        // the started helper describe one version.
        mHelperSide = std::make_unique<TestSupport::ScopedHelperSide>(mDir, kHelperVersion);

        Platform::ServiceDescription description;
        description.socketPath = mDir.Str() + "/run/com.Vandrel.InstallHelper.sock";
        description.plistPath =
            mDir.WriteFile("helper/helper-Info.plist", TestSupport::PlistWithVersion(kHelperVersion));
        // Only the current user's uid is allowed, which is what lets the test process itself talk
        // to the helper over the socket.
        description.allowedUids = {getuid()};
        description.installerPath = settings.packageInstaller;
        description.shellPath = "/bin/sh";
        // The helper trusts the maker's key by default. RootChecksTest clears this list and gives
        // a root key instead.
        description.signingKeys = {mMaker.publicKeyHex};
        // Scripts run through the helper, such as the uninstall scripts below, are written inside
        // this folder.
        description.scriptFolders = {mDir.Str()};
        // The helper keeps its records here. Tests read keys.txt and soft+product.installed from
        // this folder.
        description.stateFolder = mDir.Str() + "/helper-state";
        // ConfigureHelper runs after every default is set and before the process starts, so an
        // override sees and can change any field.
        ConfigureHelper(description);
        mHelper = std::make_unique<TestSupport::HelperProcess>(HELPER_PROGRAM, description, mDir.Str() + "/helper");
        // An ASSERT failing in SetUp stops the test before its body runs; the helper's log is
        // attached to show why it did not start.
        ASSERT_TRUE(mHelper->Started()) << mHelper->Log();
    }

    // Changes the helper's service description before it starts.
    virtual void ConfigureHelper(Platform::ServiceDescription&) {}

    // Teardown runs in the reverse of SetUp's order: the helper process is stopped before the
    // helper side and the tool settings it was started with are undone.
    void TearDown() override
    {
        mHelper.reset();
        mHelperSide.reset();
        mTools.reset();
    }

    void WriteSetting(const std::string& name, const std::string& text)
    {
        const std::string path = mDir.WriteFile("tools/" + name, text);
        // Sets mode 0644 explicitly, so the settings file is owner-writable and readable by all
        // whatever the process umask is.
        fs::permissions(path, fs::owner_read | fs::owner_write | fs::group_read | fs::others_read);
    }

    // An installer for `file` ready to run, with a confirm file when `confirmed`.
    Installer& MakeInstaller(const fs::path& file, bool silent, bool confirmed = true)
    {
        // The deque keeps references to earlier installers valid when later ones are appended, so
        // the returned reference stays usable for the whole test. The empty path is the
        // uninstaller, which install jobs do not use.
        mInstallers.emplace_back(ProductKey("product", "soft"), "", file, fs::path(), kUnknown);
        Installer& installer = mInstallers.back();
        // The confirm file is written at this point. A file changed after this call no longer
        // matches it, which is how the changed-file rows of
        // MissingOrChangedFilesAreNotInstalledAndAskForADownload are built.
        if (confirmed)
            installer.ConfirmDownload("", "");
        installer.SetSilent(silent);
        // The status is set the way the manager sets it before a job. RunInstall then replaces it
        // with the final status.
        installer.SetStatus(kInstallInProgress);
        return installer;
    }

    std::string Installed(const std::string& name) const
    {
        // Tests compare this with "" when nothing may be installed, so a missing version.txt reads
        // as the empty string here.
        return ReadFile(mDir.Str() + "/root/Applications/" + name + "/version.txt");
    }

    bool MountPointsLeft() const
    {
        boost::system::error_code ec;
        // The error_code overload keeps a missing volumes folder from throwing: the check simply
        // returns false. Only the first mount point name is checked.
        return fs::exists(mDir.Path() / "volumes" / "updatemanager", ec);
    }

    // The maker's signed release statement for the package `name` holding `bytes`, as made beside it
    // (`statement` completed with the package's name, size and hashes).
    Signing::SignedBytes StatementOf(const std::string& name, const std::string& bytes,
                                     const Signing::ReleaseStatement& statement)
    {
        const std::string file = mDir.WriteFile("signing/" + name, bytes);
        mMaker.SignStatement(file, statement);
        return {ReadFile(file + ".statement"), ReadFile(file + ".statement.sig")};
    }

    // Puts the package `name` holding `bytes` into `image`, with the maker's statement beside it.
    void AddReleasedPackage(StoredZipWriter& image, const std::string& name, const std::string& bytes,
                            const Signing::ReleaseStatement& statement)
    {
        // The three entries go into the image under the package's name, so the statement sits
        // beside the package inside the mounted image.
        const Signing::SignedBytes signedStatement = StatementOf(name, bytes, statement);
        image.AddFile(name, bytes);
        image.AddFile(name + ".statement", signedStatement.bytes);
        image.AddFile(name + ".statement.sig", signedStatement.signature);
    }

    // mDir is declared first, so it exists before mMaker, which uses its path, is constructed, and
    // is destroyed after every member that lives in it.
    TestSupport::TempDir mDir;
    TestSupport::TestSigningKey mMaker{mDir.Str(), "maker"};  // the key the helper trusts
    std::unique_ptr<TestSupport::ScopedHelperSide> mHelperSide;
    std::unique_ptr<TestSupport::ScopedSetting<Platform::SystemTools>> mTools;
    std::unique_ptr<TestSupport::HelperProcess> mHelper;
    std::deque<Installer> mInstallers;
};

}  // namespace

TEST_F(InstallerJobsTest, ZipIsExtractedIntoTheInstallDirectoryOrBesideTheArchive)
{
    StoredZipWriter zip;
    zip.AddDirectory("Product/");
    zip.AddFile("Product/bin/tool", "#!/bin/sh\n", 0755);
    zip.AddFile("Product/readme.txt", "read me");
    struct Row {
        const char* desc;
        std::string installDirectory;
        fs::path expected;
    };
    const Row rows[] = {
        {"install directory", mDir.Str() + "/apps", mDir.Path() / "apps"},
        {"none given", "", mDir.Path() / "downloads"},
    };
    for (const Row& row : rows) {
        // The archive is written again each round, as a fresh download for the new installer.
        const std::string archive = mDir.WriteFile("downloads/Product.zip", zip.Bytes());
        Installer& installer = MakeInstaller(archive, true);
        // An empty install directory makes the zip extract beside the archive, which is downloads/
        // in the second row.
        installer.SetInstallDirectory(row.installDirectory);
        installer.RunInstall();
        EXPECT_EQ(installer.GetStatus(), kInstallComplete) << row.desc;
        EXPECT_EQ(ReadFile((row.expected / "Product/readme.txt").string()), "read me") << row.desc;
        struct stat info;
        ASSERT_EQ(stat((row.expected / "Product/bin/tool").c_str(), &info), 0) << row.desc;
        // The 0755 given to the entry must survive extraction, at least as the owner's execute
        // bit.
        EXPECT_TRUE(info.st_mode & S_IXUSR) << row.desc;
    }
}

TEST_F(InstallerJobsTest, ZipThatWouldWriteOutsideItsTargetIsRefusedBeforeAnythingIsWritten)
{
    const fs::path outside = mDir.Path() / "outside";
    fs::create_directories(outside);
    struct Row {
        const char* desc;
        std::function<void(StoredZipWriter&)> add;
    };
    const std::string absolute = (outside / "abs.txt").string();
    const Row rows[] = {
        {"entry climbing out", [](StoredZipWriter& z) { z.AddFile("../outside/up.txt", "x"); }},
        {"entry climbing out from a folder", [](StoredZipWriter& z) { z.AddFile("a/../../outside/up.txt", "x"); }},
        {"absolute entry", [&](StoredZipWriter& z) { z.AddFile(absolute, "x"); }},
        {"symbolic link entry", [&](StoredZipWriter& z) { z.AddSymlink("link", outside.string()); }},
        {"names that differ between the two lists",
         [](StoredZipWriter& z) { z.AddMismatchedFile("../outside/m.txt", "m.txt", "x"); }},
    };
    for (const Row& row : rows) {
        // Each row gets its own empty target, so the is_empty checks see only what this row's
        // install left behind.
        TestSupport::TempDir target;
        StoredZipWriter zip;
        // first.txt comes before the bad entry, so an empty target shows that the whole archive
        // was checked before any entry was written.
        zip.AddFile("first.txt", "written first");
        row.add(zip);
        const std::string archive = mDir.WriteFile("downloads/Bad.zip", zip.Bytes());
        Installer& installer = MakeInstaller(archive, true);
        installer.SetInstallDirectory(target.Str());
        installer.RunInstall();
        EXPECT_EQ(installer.GetStatus(), kError) << row.desc;
        EXPECT_TRUE(fs::is_empty(target.Path())) << row.desc;  // no entry, no staging folder
        EXPECT_TRUE(fs::is_empty(outside)) << row.desc;
    }
}

TEST_F(InstallerJobsTest, ZipThatIsNotAnArchiveEndsInError)
{
    const std::string archive = mDir.WriteFile("downloads/Product.zip", "this is not a zip archive");
    Installer& installer = MakeInstaller(archive, true);
    installer.RunInstall();
    EXPECT_EQ(installer.GetStatus(), kError);
}

TEST_F(InstallerJobsTest, DiskImageIsAttachedAtTheFirstFreeMountPointItsPackageInstalledAndDetached)
{
    TestSupport::LogCapture log;
    TestSupport::ScopedLogThreshold threshold("install", debug);
    // Both names are taken beforehand, so the first free mount point is updatemanager-2, the one
    // the log lines and the existence check below expect.
    fs::create_directories(mDir.Path() / "volumes" / "updatemanager");
    fs::create_directories(mDir.Path() / "volumes" / "updatemanager-1");
    StoredZipWriter image;
    AddReleasedPackage(image, "Product.pkg", PackageBytes("Product", "2.0"),
                       TestSupport::TestStatement("soft", "product", "2.0", 1));
    // A file that is not a package lies beside the package; the install still finds and runs
    // Product.pkg.
    image.AddFile("Read Me.txt", "not a package");
    // The download folder carries kOddName. If any quote, $( ) or backquote in it reached a shell
    // unprotected, a PWNED file would appear in that folder, which the last check rules out.
    const std::string file = mDir.WriteFile(std::string("downloads/") + kOddName + "/Product.dmg", image.Bytes());

    Installer& installer = MakeInstaller(file, true);
    installer.RunInstall();

    EXPECT_EQ(installer.GetStatus(), kInstallComplete);
    EXPECT_EQ(Installed("Product"), "2.0");
    const std::string mountPoint = mDir.Str() + "/volumes/updatemanager-2";
    // These lines reach the capture only because the "install" log threshold is lowered to debug
    // above.
    EXPECT_TRUE(log.Contains("\"" + mountPoint + "\" has been succesfully mounted."));
    EXPECT_TRUE(log.Contains("\"" + mountPoint + "\" unmounted succesfully"));
    // The mount point folder is gone once the image is detached.
    EXPECT_FALSE(fs::exists(mountPoint));
    EXPECT_FALSE(fs::exists(mDir.Path() / "downloads" / kOddName / "PWNED"));
}

TEST_F(InstallerJobsTest, DiskImageWithoutPackageEndsInErrorAndIsStillDetached)
{
    StoredZipWriter image;
    image.AddFile("Read Me.txt", "no package here");
    const std::string file = mDir.WriteFile("downloads/Product.dmg", image.Bytes());
    Installer& installer = MakeInstaller(file, true);
    installer.RunInstall();
    EXPECT_EQ(installer.GetStatus(), kError);
    // The mount point is gone even though the install failed, so the image was detached on the
    // error path as well.
    EXPECT_FALSE(MountPointsLeft());
}

TEST_F(InstallerJobsTest, InteractiveInstallsOpenTheFileForTheUserAndCountAsComplete)
{
    StoredZipWriter image;
    // The image holds a bare package without a statement. Interactive installs hand files to the
    // user rather than to the helper, and this test never checks a signature.
    image.AddFile("Product.pkg", PackageBytes("Product", "3.0"));
    struct Row {
        const char* desc;
        std::string name;
        std::string content;
        bool confirmed;
        std::string opened;  // relative to the downloads folder, or to the volumes folder for "@"
    };
    const Row rows[] = {
        {"package", "Product.pkg", PackageBytes("Product", "3.0"), true, "Product.pkg"},
        {"capital extension without confirm file: not mounted", "Setup.DMG", image.Bytes(), false, "Setup.DMG"},
        {"disk image: its package", "Product.dmg", image.Bytes(), true, "@updatemanager/Product.pkg"},
    };
    for (const Row& row : rows) {
        fs::remove(mDir.Path() / "opened.txt");
        const std::string file = mDir.WriteFile("downloads/" + row.name, row.content);
        Installer& installer = MakeInstaller(file, false, row.confirmed);
        installer.RunInstall();
        EXPECT_EQ(installer.GetStatus(), kInstallComplete) << row.desc;
        // A leading "@" picks the volumes folder. For example, "@updatemanager/Product.pkg" gives
        // <dir>/volumes/updatemanager/Product.pkg: the package inside the image mounted at the
        // first mount point.
        const std::string expected = row.opened[0] == '@' ? mDir.Str() + "/volumes/" + row.opened.substr(1)
                                                          : mDir.Str() + "/downloads/" + row.opened;
        EXPECT_EQ(ReadFile(mDir.Str() + "/opened.txt"), expected + "\n") << row.desc;
        // An image that was mounted only to open its package is detached again afterwards.
        EXPECT_FALSE(MountPointsLeft()) << row.desc;
        // An interactive install never runs the installer itself, so nothing appears under root/.
        EXPECT_EQ(Installed("Product"), "") << row.desc;
    }
}

TEST_F(InstallerJobsTest, MissingOrChangedFilesAreNotInstalledAndAskForADownload)
{
    struct Row {
        const char* desc;
        bool create;
        bool confirmed;
        std::function<void(const std::string&)> change;
        bool silent;
    };
    // With the 100 zero bytes appended to the package below, the last byte is '\0'. Writing '#'
    // there always changes the content while keeping the size.
    const auto flipLastByte = [](const std::string& path) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(-1, std::ios::end);
        file.put('#');
    };
    // Appends four bytes, so the size no longer matches the confirm file.
    const auto append = [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; };
    const Row rows[] = {
        {"missing file", false, false, nullptr, true},
        {"same size, other content", true, true, flipLastByte, true},
        {"other size", true, true, append, false},
        {"no confirm file, silent", true, false, nullptr, true},
    };
    for (const Row& row : rows) {
        const std::string file = mDir.Str() + "/downloads/Product.pkg";
        fs::create_directories(mDir.Path() / "downloads");
        fs::remove(file);
        fs::remove(file + ".confirm");
        if (row.create)
            mDir.WriteFile("downloads/Product.pkg", PackageBytes("Product", "4.0") + std::string(100, '\0'));
        Installer& installer = MakeInstaller(file, row.silent, row.confirmed);
        // The change comes after MakeInstaller, so the confirm file describes the file as it was
        // before the change.
        if (row.change)
            row.change(file);
        installer.RunInstall();
        EXPECT_EQ(installer.GetStatus(), kUpdateNeeded) << row.desc;
        EXPECT_EQ(Installed("Product"), "") << row.desc;
        // Neither a silent nor an interactive install opened anything. No earlier row of this test
        // writes opened.txt, so the file is absent and reads as "".
        EXPECT_EQ(ReadFile(mDir.Str() + "/opened.txt"), "") << row.desc;
    }
}

// With a trusted key, only a download whose "<file>.sig" verifies is installed; a refused one ends
// in "error" with nothing installed and its files removed. Without a key nothing is asked for.
TEST_F(InstallerJobsTest, SignaturesAreRequiredOnlyWhenAKeyIsTrusted)
{
    const TestSupport::TestSigningKey& maker = mMaker;  // the helper's key too
    const TestSupport::TestSigningKey stranger(mDir.Str(), "stranger");
    StoredZipWriter zip;
    zip.AddFile("Product/readme.txt", "read me");
    // kOtherFile is a valid maker signature made over a different file, and kGarbage is 64 bytes
    // that are no signature at all.
    enum class Signed { kNo, kByMaker, kByStranger, kGarbage, kOtherFile };
    struct Row {
        const char* desc;
        bool trusted;
        std::string name;
        Signed signature;
        UpdateStatus status;
    };
    const Row rows[] = {
        {"no key, unsigned zip", false, "Product.zip", Signed::kNo, kInstallComplete},
        {"no key, bad signature", false, "Product.zip", Signed::kGarbage, kInstallComplete},
        {"key, signed zip", true, "Product.zip", Signed::kByMaker, kInstallComplete},
        {"key, signed package", true, "Product.pkg", Signed::kByMaker, kInstallComplete},
        {"key, unsigned zip", true, "Product.zip", Signed::kNo, kError},
        {"key, unsigned package", true, "Product.pkg", Signed::kNo, kError},
        {"key, signed by another key", true, "Product.zip", Signed::kByStranger, kError},
        {"key, signature of another file", true, "Product.zip", Signed::kOtherFile, kError},
        {"key, not a signature", true, "Product.zip", Signed::kGarbage, kError},
    };
    for (const Row& row : rows) {
        // Downloads and installed files are cleared each row, so nothing left by an earlier row
        // can pass for this row's result.
        fs::remove_all(mDir.Path() / "downloads");
        fs::remove_all(mDir.Path() / "root/Applications");
        const bool package = row.name == "Product.pkg";
        const std::string file =
            mDir.WriteFile("downloads/" + row.name, package ? PackageBytes("Product", "5.0") : zip.Bytes());
        switch (row.signature) {
        case Signed::kNo:
            break;
        case Signed::kByMaker:
            maker.Sign(file);
            // A package goes to the helper, which runs it only with its release statement.
            if (package)
                maker.SignStatement(file, TestSupport::TestStatement("soft", "product", "5.0", 1));
            break;
        case Signed::kByStranger:
            stranger.Sign(file);
            break;
        case Signed::kGarbage:
            mDir.WriteFile("downloads/" + row.name + ".sig", std::string(64, 'x'));
            break;
        case Signed::kOtherFile:
            maker.Sign(mDir.WriteFile("other.zip", "other"));
            // The copied signature is the maker's but was made for other.zip, so it must not
            // verify for this file.
            fs::copy_file(mDir.Path() / "other.zip.sig", file + ".sig", fs::copy_option::overwrite_if_exists);
            break;
        }
        // The trusted key list lasts for this row only. An empty list is what makes garbage
        // signatures irrelevant in the "no key" rows.
        const TestSupport::ScopedSetting keys(
            Signing::TrustedKeysSetting(),
            row.trusted ? std::vector<Signing::PublicKey>{maker.publicKey} : std::vector<Signing::PublicKey>{});
        Installer& installer = MakeInstaller(file, true);
        installer.RunInstall();
        EXPECT_EQ(installer.GetStatus(), row.status) << row.desc;
        // A zip extracts beside its archive into downloads/Product, while a package is installed
        // by the helper into root/.
        const std::string installed =
            package ? Installed("Product") : ReadFile(mDir.Str() + "/downloads/Product/readme.txt");
        EXPECT_EQ(installed, row.status == kInstallComplete ? (package ? "5.0" : "read me") : "") << row.desc;
        // A refused download leaves none of its three files behind, so it cannot be retried from
        // what is on disk.
        if (row.status == kError) {
            for (const std::string& left : {file, file + ".confirm", file + ".sig"})
                EXPECT_FALSE(fs::exists(left)) << row.desc << ": " << left;
        }
    }
}

TEST_F(InstallerJobsTest, SilentPackageWithOddPathReachesTheInstallerAsOneWord)
{
    const std::string file =
        mDir.WriteFile(std::string("downloads/") + kOddName + "/Product.pkg", PackageBytes("Product", "5.0"));
    // A package goes through the helper, which needs the maker's release statement beside it.
    mMaker.SignStatement(file, TestSupport::TestStatement("soft", "product", "5.0", 1));
    Installer& installer = MakeInstaller(file, true);
    installer.RunInstall();
    EXPECT_EQ(installer.GetStatus(), kInstallComplete);
    EXPECT_EQ(Installed("Product"), "5.0");
    // Neither the test folder nor / may hold a PWNED file, which shows that the odd path reached
    // the installer as one word without being run by a shell.
    EXPECT_FALSE(fs::exists(mDir.Path() / "PWNED"));
    EXPECT_FALSE(fs::exists(fs::path("/") / "PWNED"));
}

namespace {

using Files = std::map<std::string, std::string>;  // relative path -> content

// A package whose payload holds `files`.
std::string PackageOf(const Files& files)
{
    StoredZipWriter zip;
    zip.AddDirectory("payload/");
    for (const auto& [name, content] : files)
        zip.AddFile("payload/" + name, content);
    return zip.Bytes();
}

// The regular files below `root` (relative path -> content), links and folders left out.
Files FilesBelow(const fs::path& root)
{
    Files files;
    // ReadTree marks folders with a trailing '/' and links with contents starting "-> ".
    // rfind(prefix, 0) == 0 is the starts-with test that leaves those out.
    for (const auto& [name, content] : TestSupport::ReadTree(root))
        if (name.back() != '/' && content.rfind("-> ", 0) != 0)
            files[name] = content;
    return files;
}

}  // namespace

// Package 2 is installed over package 1 through the helper, and the stand-in installer is killed right
// after a journal step of its swap. Each file is then exactly its old or its new self; the next
// install (of a package touching one other file) first finishes the swap, so the volume holds exactly
// package 2, the other products' files and the new file, and nothing of the swap.
TEST_F(InstallerJobsTest, PackageInstallKilledAfterEachJournalStepIsFinishedByTheNextInstall)
{
    const Files package1{
        {"usr/local/bin/product", "product 1"},
        {"usr/local/share/product/data", "data 1"},
    };
    const Files package2{
        {"usr/local/bin/product", "product 2"},
        {"usr/local/lib/product/plugin.so", "plugin 2"},  // its folder is new: it moves in whole
        {"usr/local/share/product/data", "data 2"},
    };
    const Files package3{{"usr/local/share/doc/other.txt", "package 3"}};
    const Files foreign{{"usr/local/bin/other-product", "another product's"}};
    struct KillPoint {
        int step;
        const char* done;
    };
    const KillPoint killPoints[] = {
        {1, "staged and flushed"},
        {2, "bin/product exchanged"},
        {3, "lib/product moved in"},
        {4, "share/product/data exchanged"},
        {5, "every file moved, the old ones not yet removed"},
    };
    const fs::path root = mDir.Path() / "root";
    // For example, the third call in a round signs version "3.0" with counter 3. Because release
    // only rises, later installs are never refused as older.
    int release = 0;  // rises with each install: the helper installs no release twice, nor an older one
    const auto install = [this, &release](const Files& package, const std::string& settings) {
        // installer.conf is rewritten on each call. Passing "" drops any kill setting left from
        // the previous install.
        WriteSetting("installer.conf", "target-root=" + mDir.Str() + "/root\n" + settings);
        const std::string file = mDir.WriteFile("downloads/Product.pkg", PackageOf(package));
        ++release;
        mMaker.SignStatement(file, TestSupport::TestStatement("soft", "product", std::to_string(release) + ".0",
                                                              static_cast<std::uint64_t>(release)));
        Installer& installer = MakeInstaller(file, true);
        installer.RunInstall();
        return installer.GetStatus();
    };
    for (const KillPoint& kill : killPoints) {
        const std::string at = "killed after step " + std::to_string(kill.step) + " (" + kill.done + ")";
        // root is rebuilt each round, removing any journal or staging leftovers of the previous
        // kill point.
        fs::remove_all(root);
        for (const auto& [name, content] : foreign)
            mDir.WriteFile("root/" + name, content);
        ASSERT_EQ(install(package1, ""), kInstallComplete) << at;

        // The kill setting makes the installer die after the given journal step, which turns this
        // install into kError.
        EXPECT_EQ(install(package2, "swap-kill-after-step=" + std::to_string(kill.step) + "\n"), kError) << at;
        for (const auto& [name, content] : FilesBelow(root)) {
            // The swap's own files are skipped: names starting ".vandrel" or "..vandrel".
            if (name.rfind(".vandrel", 0) == 0 || name.rfind("..vandrel", 0) == 0)
                continue;  // the swap's own: the journal (and its temporary file) and the staging folder
            const auto old = package1.find(name);
            const auto wanted = package2.find(name);
            // Every other file must hold exactly package 1's content, package 2's content, or be
            // another product's file; a half-written file fails this check.
            EXPECT_TRUE((old != package1.end() && old->second == content) ||
                        (wanted != package2.end() && wanted->second == content) || foreign.count(name) != 0)
                << at << ": " << name;
        }

        // Package 3 touches an unrelated file, so the only way package 2's files end up complete
        // is for this install to finish the interrupted swap first.
        ASSERT_EQ(install(package3, ""), kInstallComplete) << at;
        // The three maps share no names, so insert adds every entry. Package 1's names all
        // reappear in package 2, so package 1 content surviving anywhere would fail the
        // comparison.
        Files expected = foreign;
        expected.insert(package2.begin(), package2.end());
        expected.insert(package3.begin(), package3.end());
        EXPECT_EQ(FilesBelow(root), expected) << at;
        // No top-level entry may keep "vandrel" in its name, so the journal and the staging folder
        // are both gone.
        for (fs::directory_iterator it(root), end; it != end; ++it)
            EXPECT_EQ(it->path().filename().string().find("vandrel"), std::string::npos) << at << ": " << it->path();
    }
}

TEST_F(InstallerJobsTest, UninstallerRunsThroughTheHelperWithItsPathAsOneWord)
{
    struct Row {
        const char* desc;
        std::string folder;
        bool alreadyQuoted;
    };
    const Row rows[] = {
        {"odd characters", kOddName, false},
        {"already in double quotes", "with blanks", true},
    };
    for (const Row& row : rows) {
        fs::remove(mDir.Path() / "uninstalled.txt");
        // The script writes $0, its own path as the shell received it, so equality with script
        // below shows the path arrived as one word without any quotes.
        const std::string script = mDir.WriteFile("products/" + row.folder + "/uninstall.sh",
                                                  "printf '%s' \"$0\" > '" + mDir.Str() + "/uninstalled.txt'\n");
        // The script is signed with the maker's key, which the helper trusts, before the helper is
        // asked to run it.
        mMaker.Sign(script);
        mInstallers.emplace_back(ProductKey("product", "soft"), "", fs::path(),
                                 row.alreadyQuoted ? "\"" + script + "\"" : script, kUnknown);
        Installer& installer = mInstallers.back();
        installer.SetStatus(kUninstallInProgress);
        // Run picks the job from the status: with kUninstallInProgress it runs the uninstaller
        // given at construction.
        installer.Run();
        EXPECT_EQ(installer.GetStatus(), kUninstallComplete) << row.desc;
        EXPECT_EQ(ReadFile(mDir.Str() + "/uninstalled.txt"), script) << row.desc;
        EXPECT_FALSE(fs::exists(mDir.Path() / "products" / row.folder / "PWNED")) << row.desc;
    }
}

TEST_F(InstallerJobsTest, FailedUninstallEndsInError)
{
    mInstallers.emplace_back(ProductKey("product", "soft"), "", fs::path(), mDir.Str() + "/no such script.sh",
                             kUnknown);
    Installer& installer = mInstallers.back();
    installer.SetStatus(kUninstallInProgress);
    installer.Run();
    EXPECT_EQ(installer.GetStatus(), kError);
    // The failure is recorded as coming from the uninstall job, not an install.
    EXPECT_TRUE(installer.LastJobWasUninstall());
}

// The manager's thread acts on the final status at once (it deletes the download, or queues the
// installer again): while the image is still being detached, the job is still in progress.
TEST_F(InstallerJobsTest, DiskImageStatusIsStoredOnlyOnceTheImageIsDetached)
{
    // An unmount tool that says when it starts and then waits for the test.
    const std::string unmounting = mDir.Str() + "/unmounting";
    const std::string proceed = mDir.Str() + "/proceed";
    // The wrapper creates the unmounting marker, then polls for proceed every 0.01 s, at most 6000
    // times (about 60 s). It then execs the copied umount with the same arguments.
    const std::string wrapper =
        mDir.WriteFile("tools/umount-gated", "#!/bin/sh\n: > '" + unmounting + "'\ni=0\nwhile [ ! -e '" + proceed +
                                                 "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\nexec '" +
                                                 mDir.Str() + "/tools/umount' \"$@\"\n");
    fs::permissions(wrapper, fs::owner_all);
    // Starts from the current tool settings and changes only the unmount tool. gated puts the
    // previous value back when the test ends.
    Platform::SystemTools tools = Platform::SystemToolsSetting().Get();
    tools.unmountTool = wrapper;
    TestSupport::ScopedSetting<Platform::SystemTools> gated(Platform::SystemToolsSetting(), tools);

    for (const bool withPackage : {true, false}) {
        SCOPED_TRACE(withPackage ? "installed" : "no package");
        fs::remove(unmounting);
        fs::remove(proceed);
        StoredZipWriter image;
        if (withPackage)
            AddReleasedPackage(image, "Product.pkg", PackageBytes("Product", "2.0"),
                               TestSupport::TestStatement("soft", "product", "2.0", 1));
        const std::string file = mDir.WriteFile("downloads/Product.dmg", image.Bytes());
        Installer& installer = MakeInstaller(file, true);
        // The install runs on its own thread, so this thread can read the status while the wrapper
        // holds the detach.
        std::thread job([&installer] { installer.RunInstall(); });
        // Waits up to 60 s for the marker, the same limit the wrapper gives itself.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(unmounting) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(fs::exists(unmounting));
        // The detach has started but has not finished, so the status must still be in progress
        // rather than final.
        EXPECT_EQ(installer.GetStatus(), kInstallInProgress);
        // Creating proceed lets the wrapper go on to the real unmount, and the job then finishes.
        mDir.WriteFile("proceed", "");
        job.join();
        EXPECT_EQ(installer.GetStatus(), withPackage ? kInstallComplete : kError);
        EXPECT_FALSE(MountPointsLeft());
    }
}

namespace {

// A helper that trusts a root key only: the release keys come from the keys document the updater hands
// it with each package (Signing::AcceptedKeysDocumentSetting()), and it keeps its own record of what it
// installed.
class RootChecksTest : public InstallerJobsTest {
protected:
    void ConfigureHelper(Platform::ServiceDescription& description) override
    {
        // The maker's key is no longer trusted directly. The helper only accepts it through a keys
        // document signed by mRoot.
        description.signingKeys.clear();
        description.rootKeys = {mRoot.publicKeyHex};
    }

    // The keys document `version` listing the maker's key, signed by the root key.
    Signing::SignedBytes KeysDocument(std::uint64_t version)
    {
        Signing::KeysDocument document;
        document.mVersion = version;
        // The document and its single key entry expire one day (86400 s) after now.
        document.mExpires = std::time(nullptr) + 86400;
        document.mKeys = {{mMaker.publicKey, document.mExpires}};
        // Each version gets its own file, so documents 1, 2 and 3 never overwrite each other.
        const std::string path = mDir.Str() + "/keys-" + std::to_string(version) + ".txt";
        std::string error;
        // On failure the EXPECT records the error, and the files read back are simply what exists
        // at path.
        EXPECT_TRUE(Signing::WriteSignedKeysDocument(mRoot.privateKeyPath, document, path, error)) << error;
        return {ReadFile(path), ReadFile(path + ".sig")};
    }

    // A disk image whose package installs `version` with the maker's statement for `sku` beside it.
    std::string Image(const std::string& sku, const std::string& version)
    {
        StoredZipWriter image;
        AddReleasedPackage(image, "Product.pkg", PackageBytes("Product", version),
                           TestSupport::TestStatement("soft", sku, version, ++mCounter));
        return mDir.WriteFile("downloads/Product.dmg", image.Bytes());
    }

    // mRoot is constructed after mDir, which is declared in the base class and so exists before
    // any member here.
    TestSupport::TestSigningKey mRoot{mDir.Str(), "root"};
    std::uint64_t mCounter = 0;
};

}  // namespace

// What only root can check: the package inside a disk image is refused at root when its own statement
// names another product or a version older than the one the helper installed, whatever the user's side
// thinks; the installed version again is no error. The helper takes the updater's keys document and
// refuses one older than it has seen.
TEST_F(RootChecksTest, PackagesAreCheckedAtRootAgainstTheirStatementAndTheHelpersRecord)
{
    TestSupport::LogCapture log;
    TestSupport::ScopedLogThreshold threshold("install", info);
    // Version 2 goes with the first package. The helper stores the accepted document as keys.txt,
    // which the check two lines down compares.
    TestSupport::ScopedSetting<Signing::SignedBytes> keys(Signing::AcceptedKeysDocumentSetting(), KeysDocument(2));
    // This first image signs counter 1. The four row images later sign counters 2 to 5, in row
    // order.
    Installer& first = MakeInstaller(Image("product", "2.0"), true);
    first.RunInstall();
    ASSERT_EQ(first.GetStatus(), kInstallComplete) << mHelper->Log();
    EXPECT_EQ(Installed("Product"), "2.0");
    EXPECT_EQ(ReadFile(mDir.Str() + "/helper-state/keys.txt"), Signing::AcceptedKeysDocumentSetting().Get().bytes);

    // The updater's log line names the command without the signed bytes that went with it.
    const std::string command = "-product \"soft\" \"product\"";
    struct Row {
        const char* desc;
        std::function<std::string()> file;
        UpdateStatus status;
        std::string logged;  // by the updater
    };
    const Row rows[] = {
        {"a signed package of another product", [&] { return Image("other", "3.0"); }, kError,
         command + ": refused: the statement is for the product other, not product"},
        {"an older version", [&] { return Image("product", "1.5"); }, kError,
         command + ": refused: the version 1.5 is not newer than the installed 2.0"},
        {"the installed version again", [&] { return Image("product", "2.0"); }, kInstallComplete,
         command + " installed already"},
        {"an older keys document",
         [&] {
             // The updater now offers version 1 while the helper has already stored version 2, so
             // this row is refused.
             Signing::AcceptedKeysDocumentSetting().Set(KeysDocument(1));
             return Image("product", "3.0");
         },
         kError,
         command + ": refused: the keys document offered is refused: the keys document's version 1 is older than "
                   "version 2, seen before"},
    };
    for (const Row& row : rows) {
        fs::remove_all(mDir.Path() / "root/Applications");
        log.Clear();
        Installer& installer = MakeInstaller(row.file(), true);
        installer.RunInstall();
        EXPECT_EQ(installer.GetStatus(), row.status) << row.desc;
        // Every row expects nothing installed, including "installed already", which completes
        // without running the installer again.
        EXPECT_EQ(Installed("Product"), "") << row.desc;
        EXPECT_TRUE(log.Contains(row.logged)) << row.desc;
        EXPECT_FALSE(MountPointsLeft()) << row.desc;
    }
    // The refusals are also visible in the helper's own log, not only in the updater's.
    EXPECT_NE(mHelper->Log().find("Refused the command"), std::string::npos);
    EXPECT_NE(mHelper->Log().find("the version 1.5 is not newer than the installed 2.0"), std::string::npos);

    // A downloaded package goes with the statement the updater verified; nothing lies beside it.
    Signing::AcceptedKeysDocumentSetting().Set(KeysDocument(3));
    // The package lies in downloads without any statement file. StatementOf writes its own copy
    // under signing/ to produce the signed bytes.
    const std::string package = mDir.WriteFile("downloads/Product-3.0.pkg", PackageBytes("Product", "3.0"));
    const Signing::SignedBytes statement =
        StatementOf("Product-3.0.pkg", PackageBytes("Product", "3.0"),
                    TestSupport::TestStatement("soft", "product", "3.0", ++mCounter));
    Installer& direct = MakeInstaller(package, true);
    // The release carries the version, the package's SHA-256 hex, the statement's SHA-256 hex and
    // the signed statement, which the updater hands to the helper in place of files beside the
    // package.
    direct.SetRelease("3.0", Digests::Sha256Hex(PackageBytes("Product", "3.0")), Digests::Sha256Hex(statement.bytes),
                      statement);
    direct.RunInstall();
    EXPECT_EQ(direct.GetStatus(), kInstallComplete) << mHelper->Log();
    EXPECT_EQ(Installed("Product"), "3.0");
    // The counter is 6: image counters 1 to 5, then the ++mCounter for this statement.
    EXPECT_EQ(ReadFile(mDir.Str() + "/helper-state/soft+product.installed"),
              "version=3.0\ncounter=" + std::to_string(mCounter) + "\n");
}

TEST(CommandQuotingTest, EveryQuotedPathIsOneWordOfTheHelperEqualToThePath)
{
    const std::string paths[] = {
        "/plain/path.pkg",
        "/with blanks/a b.pkg",
        "/quote\"inside",
        "/back\\slash\\",
        "/dollar$HOME/$(id)",
        "/back`tick`",
        "/all \" \\ $ ` & ' ; | * ? ~ # !",
        "/ends with backslash \\",
    };
    for (const std::string& path : paths) {
        std::vector<std::string> words;
        std::string error;
        // Each path must come back as exactly one word after "sh", equal to the path itself,
        // however many quotes, backslashes, $ or backquotes it holds.
        ASSERT_TRUE(InstallHelper::SplitCommandWords("sh " + Installer::QuotePath(path), words, error))
            << path << ": " << error;
        ASSERT_EQ(words.size(), 2u) << path;
        EXPECT_EQ(words[1], path);
    }
    // Each command left unescaped ($ or a backquote inside double quotes, a bare ; or $) must make
    // the split fail rather than yield words.
    for (const char* unescaped : {"sh \"/a$b\"", "sh \"/a`id`\"", "sh /a;id", "sh /a b$c"}) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_FALSE(InstallHelper::SplitCommandWords(unescaped, words, error)) << unescaped;
    }
}

// Once a product is uninstalled through the helper, the release it had is no longer "installed already":
// installing it again runs its installer. No statement older than the one last installed is taken.
TEST_F(InstallerJobsTest, AnUninstallLetsTheSameReleaseInstallAgainButNoOlderOne)
{
    const auto image = [&](const std::string& version, std::uint64_t counter) {
        StoredZipWriter writer;
        AddReleasedPackage(writer, "Product.pkg", PackageBytes("Product", version),
                           TestSupport::TestStatement("soft", "product", version, counter));
        return writer.Bytes();
    };
    // The same release is signed with counter 5, and the older one with counter 4.
    const std::string release = image("2.0", 5);
    const std::string older = image("1.5", 4);
    const auto install = [&](const std::string& bytes) {
        // Installed files are cleared before each install, so Installed shows whether this
        // install's installer actually ran.
        fs::remove_all(mDir.Path() / "root/Applications");
        Installer& installer = MakeInstaller(mDir.WriteFile("downloads/Product.dmg", bytes), true);
        installer.RunInstall();
        return installer.GetStatus();
    };
    ASSERT_EQ(install(release), kInstallComplete) << mHelper->Log();
    EXPECT_EQ(Installed("Product"), "2.0");

    const std::string script =
        mDir.WriteFile("products/uninstall.sh", "rm -rf '" + mDir.Str() + "/root/Applications'\n");
    mMaker.Sign(script);
    mInstallers.emplace_back(ProductKey("product", "soft"), "", fs::path(), script, kUnknown);
    mInstallers.back().SetStatus(kUninstallInProgress);
    mInstallers.back().Run();
    ASSERT_EQ(mInstallers.back().GetStatus(), kUninstallComplete) << mHelper->Log();
    // The uninstall clears the installed version but keeps counter 5. This is why the older
    // statement (counter 4) is refused next, while counter 5 may install again.
    EXPECT_EQ(ReadFile(mDir.Str() + "/helper-state/soft+product.installed"), "version=\ncounter=5\n");

    EXPECT_EQ(install(older), kError);
    EXPECT_EQ(Installed("Product"), "");
    EXPECT_EQ(install(release), kInstallComplete) << mHelper->Log();
    // The same release installs again after the uninstall: the installer ran anew instead of
    // reporting "installed already".
    EXPECT_EQ(Installed("Product"), "2.0") << "the installer ran again";
}
