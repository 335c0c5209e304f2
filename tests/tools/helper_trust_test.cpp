/*
 * Tests a helper service that, over a local socket, runs a maker's installer on a package or runs
 * an uninstaller script, but only once signatures, statements, sizes, file types, folders, owners
 * and the asking user's read rights all check out. The fixture writes a service description and a
 * shell-script installer into a temporary folder, then starts the helper as a separate process.
 * Tests send text requests through a RawClient, or through a forked child running as another user,
 * and compare the replies. They also look at files the installer or scripts leave behind
 * ("installed", "package-path", "ran") and at the helper's log. Tests that change uid or ownership
 * skip themselves when not run as root.
 */
#include "FileUtils.h"
#include "HelperProcess.h"
#include "RawClient.h"
#include "TempDir.h"
#include "TestSigningKey.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>

using namespace Vandrel;
using TestSupport::RawClient;
namespace fs = boost::filesystem;

namespace {

// A helper whose package installer copies the package it is given to "<dir>/installed", after running
// `beforeRead` (a shell line that may meddle with the package path). Its uninstaller folder is the
// test's folder.
class HelperTrustTest : public testing::Test {
protected:
    // Starts a helper trusting `keys` (an empty list means no key is configured) with
    // `maxFileBytes` as its size limit, 1 << 20 = 1048576 bytes by default. `program` may be a
    // wrapper that execs the helper. It uses EXPECT rather than ASSERT because gtest's ASSERT
    // macros cannot be used in a function that returns a value, so a failed start is recorded and
    // the helper is still returned.
    std::unique_ptr<TestSupport::HelperProcess> Start(const std::vector<std::string>& keys,
                                                      const std::string& beforeRead = "",
                                                      std::uint64_t maxFileBytes = 1 << 20,
                                                      const std::string& program = HELPER_PROGRAM)
    {
        Platform::ServiceDescription description;
        description.socketPath = SocketPath();
        description.plistPath = mDir.WriteFile("Info.plist", TestSupport::PlistWithVersion("1.0"));
        // Only the test's own uid may connect; tests that ask as another user build their own
        // description.
        description.allowedUids = {getuid()};
        description.signingKeys = keys;
        description.scriptOwner = getuid();  // root when the test runs as root
        // The whole test folder is an uninstaller folder, so any script written under mDir lies
        // inside it.
        description.scriptFolders = {mDir.Str()};
        description.maxFileBytes = maxFileBytes;
        description.stateFolder = mDir.Str() + "/state";
        // Install passes "-verboseR -target / -pkg <package> -product soft TEST-SKU", so $5 is the
        // package argument. The script records that argument in "package-path", then copies
        // whatever it reads through it to Installed(). `beforeRead` runs first, so it can change
        // the file behind the path before the copy.
        description.installerPath =
            mDir.WriteFile("tools/installer", "#!/bin/sh\n" + beforeRead + "\necho \"$5\" > '" + mDir.Str() +
                                                  "/package-path'\ncat \"$5\" > '" + Installed() + "'\n");
        // Without the execute bit the helper could not run the installer script.
        chmod(description.installerPath.c_str(), 0755);
        auto helper = std::make_unique<TestSupport::HelperProcess>(program, description, mDir.Str());
        EXPECT_TRUE(helper->Started()) << helper->Log();
        return helper;
    }

    // Removes any earlier copy first, so a refusal can be checked by Installed() being absent,
    // then asks the helper to run the fixture's installer on `package` and returns the reply text.
    std::string Install(RawClient& client, const std::string& package)
    {
        fs::remove(Installed());
        return client.Ask("run " + mDir.Str() + "/tools/installer -verboseR -target / -pkg \"" + package +
                          "\" -product soft TEST-SKU");
    }

    // Writes the package `name` (under the test's folder) holding `bytes`, signed by `key` with a detached
    // signature and a release statement of the product the commands name, each one a newer version.
    std::string Released(const TestSupport::TestSigningKey& key, const std::string& name, const std::string& bytes)
    {
        const std::string package = mDir.WriteFile(name, bytes);
        // Sign leaves a detached signature beside the file as "<name>.sig"; SignStatement adds
        // "<name>.statement" and "<name>.statement.sig", as the link rows below copy.
        key.Sign(package);
        // The counter makes every release newer than the one before: the first call states version
        // "1.1" with 1, the second "1.2" with 2, and so on across all rows of a test.
        ++mReleases;
        key.SignStatement(package,
                          TestSupport::TestStatement("soft", "TEST-SKU", "1." + std::to_string(mReleases), mReleases));
        return package;
    }

    // The socket sits in a "run" subfolder; tests that ask as another user open that folder and
    // the socket to them after the helper starts.
    std::string SocketPath() const { return mDir.Str() + "/run/helper.sock"; }
    std::string Installed() const { return mDir.Str() + "/installed"; }

    TestSupport::TempDir mDir;
    // Counts releases made through Released() in this test, giving each one its version.
    unsigned mReleases = 0;
};

}  // namespace

// Each row prepares a package in its own way, asks for an install with one helper and one
// connection, and checks either a copy of the verified bytes or a refusal with nothing installed.
TEST_F(HelperTrustTest, WithAKeyOnlyPackagesWhoseSignatureVerifiesRun)
{
    const TestSupport::TestSigningKey maker(mDir.Str(), "maker");
    const TestSupport::TestSigningKey stranger(mDir.Str(), "stranger");
    struct Row {
        const char* desc;
        std::function<std::string()> prepare;  // returns the package path
        const char* reply;                     // expected reply, or its beginning when it ends with ": "
    };
    // Rows run in order against the same helper, so every package gets its own name to keep
    // earlier rows' files from interfering.
    const Row rows[] = {
        {"signed by the maker", [&] { return Released(maker, "pkgs/good.pkg", "good package"); }, "ok"},
        {"no signature, no statement", [&] { return mDir.WriteFile("pkgs/unsigned.pkg", "unsigned"); },
         "refused: no valid statement unsigned.pkg.statement: "},
        {"signed and stated by another key", [&] { return Released(stranger, "pkgs/stranger.pkg", "stranger"); },
         "refused: no valid statement stranger.pkg.statement: "},
        {"stated by the maker, the detached signature by another key",
         [&] {
             // The statement and its signature stay the maker's; only the detached package
             // signature is overwritten with the stranger's.
             const std::string package = Released(maker, "pkgs/mixed.pkg", "mixed");
             stranger.Sign(package);
             return package;
         },
         "refused: the signature mixed.pkg.sig does not verify"},
        {"changed after signing",
         [&] {
             // Only the package bytes change; all signature files still match the original
             // "original" bytes, so only the hash comparison against the statement can catch it.
             const std::string package = Released(maker, "pkgs/changed.pkg", "original");
             mDir.WriteFile("pkgs/changed.pkg", "replaced");
             return package;
         },
         "refused: the package's SHA-256 differs from its statement's"},
        {"signature that is not one",
         [&] {
             const std::string package = Released(maker, "pkgs/short.pkg", "short");
             // A 4-byte signature file, where the helper expects 64 bytes.
             mDir.WriteFile("pkgs/short.pkg.sig", "0123");
             return package;
         },
         "refused: no valid signature short.pkg.sig: is not 64 bytes"},
        {"stated, but larger than the signed size (a sparse file: no disk space used)",
         [&] {
             const std::string package = Released(maker, "pkgs/huge.pkg", "huge");
             // 4ll << 30 = 4294967296 bytes, far above the 4 bytes of "huge" named in the
             // statement; the reply must cite the signed size, not the file's length.
             EXPECT_EQ(truncate(package.c_str(), 4ll << 30), 0);
             return package;
         },
         "refused: the package is larger than its signed size of 4 bytes"},
        {"a FIFO with a signature",
         [&] {
             const std::string package = mDir.Str() + "/pkgs/fifo.pkg";
             // The FIFO has only a detached signature and no statement, yet the expected reply is
             // the file-type refusal.
             EXPECT_EQ(mkfifo(package.c_str(), 0644), 0);
             mDir.WriteFile("pkgs/fifo.pkg.sig", std::string(64, 'x'));
             return package;
         },
         "refused: not a regular file"},
        {"link to a signed package",
         [&] {
             const std::string target = Released(maker, "pkgs/target.pkg", "target");
             // The link gets copies of all three signature files of its target, so only the link
             // itself differs from an accepted package; any refusal is accepted.
             fs::create_symlink(target, mDir.Path() / "pkgs/link.pkg");
             fs::copy_file(target + ".sig", mDir.Path() / "pkgs/link.pkg.sig");
             fs::copy_file(target + ".statement", mDir.Path() / "pkgs/link.pkg.statement");
             fs::copy_file(target + ".statement.sig", mDir.Path() / "pkgs/link.pkg.statement.sig");
             return mDir.Str() + "/pkgs/link.pkg";
         },
         "refused: "},
    };
    // Only the maker's key is trusted, so the stranger's rows must be refused.
    auto helper = Start({maker.publicKeyHex});
    RawClient client(SocketPath());
    for (const Row& row : rows) {
        const std::string package = row.prepare();
        const std::string reply = Install(client, package);
        const std::string expected = row.reply;
        // For refusals the expected text is matched as a prefix: compare(0, size, expected) == 0
        // holds when the reply starts with it, which lets rows ending in ": " ignore the detail
        // that follows.
        if (expected == "ok") {
            EXPECT_EQ(reply, "ok") << row.desc;
            EXPECT_EQ(TestSupport::ReadFile(Installed()), TestSupport::ReadFile(package)) << row.desc;
        } else {
            EXPECT_EQ(reply.compare(0, expected.size(), expected), 0) << row.desc << ": " << reply;
            EXPECT_FALSE(fs::exists(Installed())) << row.desc;
        }
    }
    // With a key configured, the helper must not log that it has none.
    EXPECT_EQ(helper->Log().find("No signing key"), std::string::npos) << helper->Log();
}

// Uses a 1024-byte limit: a 1024-byte package passes, so the limit is inclusive. A 1025-byte one
// is refused on the size its statement gives. The script is "# " plus 2000 bytes plus a newline,
// 2003 bytes in all, so it is refused too.
TEST_F(HelperTrustTest, TheSizeLimitBoundsPackagesAsWellAsScripts)
{
    const TestSupport::TestSigningKey maker(mDir.Str(), "maker");
    auto helper = Start({maker.publicKeyHex}, "", 1024);
    RawClient client(SocketPath());
    // Keeps the test folder writable only by its owner, as the script test below requires of a
    // script's folders.
    chmod(mDir.Str().c_str(), 0755);
    const std::string largeScript = mDir.WriteFile("scripts/large.sh", "# " + std::string(2000, 'x') + "\n");
    maker.Sign(largeScript);
    struct Row {
        const char* desc;
        std::function<std::string()> ask;
        std::string reply;
    };
    const Row rows[] = {
        {"a signed package at the limit",
         [&] { return Install(client, Released(maker, "pkgs/fits.pkg", std::string(1024, 'a'))); }, "ok"},
        {"a signed package above the limit",
         [&] { return Install(client, Released(maker, "pkgs/large.pkg", std::string(1025, 'b'))); },
         "refused: the package's signed size of 1025 bytes is above the limit of 1024 bytes"},
        {"a signed script above the limit", [&] { return client.Ask("run sh \"" + largeScript + "\""); },
         "refused: the file is larger than 1024 bytes"},
    };
    // Replies here are compared whole, not by prefix.
    for (const Row& row : rows)
        EXPECT_EQ(row.ask(), row.reply) << row.desc;
}

TEST_F(HelperTrustTest, AnInheritedFileSizeLimitNeitherKillsTheHelperNorCutsAPackageShort)
{
    // Started by a shell that set a file-size limit of 64 KiB, on the soft limit alone or on both: the
    // helper lifts what it may, and a write that still meets the limit is a refusal, never the end of it.
    const TestSupport::TestSigningKey maker(mDir.Str(), "maker");
    // 256 << 10 = 262144 bytes: above the 64 KiB the shell limit sets, yet below the helper's own
    // 1 << 20 limit, so only the inherited limit can stop the copy.
    const std::string bytes(256 << 10, 'p');
    // The first line lowers only the soft limit, which the helper may raise back to the hard one;
    // the second lowers both, and the hard limit cannot be raised without privilege.
    for (const char* limit : {"ulimit -S -f 128", "ulimit -f 128"}) {
        // The wrapper sets the limit and then execs the helper with the same arguments, so the
        // helper inherits it. HELPER_PROGRAM is spliced in by literal concatenation.
        const std::string wrapper =
            mDir.WriteFile("limited.sh", std::string("#!/bin/sh\n") + limit + "\nexec '" HELPER_PROGRAM "' \"$@\"\n");
        chmod(wrapper.c_str(), 0755);
        auto helper = Start({maker.publicKeyHex}, "", 1 << 20, wrapper);
        // /proc/<pid>/limits shows the limits the helper ended up with after starting.
        std::ifstream limits("/proc/" + std::to_string(helper->Pid()) + "/limits");
        std::string line;
        // Skips lines until one starts with "Max file size"; if none is found, getline leaves
        // `line` empty and the limit counts as not lifted.
        while (std::getline(limits, line) && line.rfind("Max file size", 0) != 0) {}
        const bool lifted = line.find("unlimited") != std::string::npos;
        RawClient client(SocketPath());
        const std::string reply = Install(client, Released(maker, "pkgs/large.pkg", bytes));
        // Either outcome is allowed. A lifted limit must give a full copy, and a kept one a
        // refusal, never a package cut short.
        if (lifted) {
            EXPECT_EQ(reply, "ok") << limit;
            EXPECT_EQ(TestSupport::ReadFile(Installed()), bytes) << limit;
        } else {
            // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; the
            // helper must instead report the write's "File too large" error.
            EXPECT_EQ(reply, "refused: cannot copy the file: File too large") << limit;
        }
        EXPECT_TRUE(helper->Running()) << limit;
        // Any unknown message gets this reply, so it shows the helper still answers after the
        // failed write.
        EXPECT_EQ(client.Ask("HELLO"), "refused: unknown message") << limit;
    }
}

TEST_F(HelperTrustTest, WithoutAKeyEveryPackageAndScriptIsRefused)
{
    // Even a signed package and script: a helper without the maker's key has nothing to check them with.
    const TestSupport::TestSigningKey maker(mDir.Str(), "maker");
    // This package has a detached signature but no statement; the reply must still be the no-key
    // refusal.
    const std::string package = mDir.WriteFile("pkgs/any.pkg", "any package");
    maker.Sign(package);
    const std::string script = mDir.WriteFile("scripts/uninstall.sh", "touch '" + mDir.Str() + "/ran'\n");
    maker.Sign(script);
    chmod(mDir.Str().c_str(), 0755);
    // An empty key list: the helper must start anyway and refuse everything.
    auto helper = Start({});
    RawClient client(SocketPath());
    EXPECT_EQ(Install(client, package), "refused: no maker's key is configured: nothing runs unsigned");
    EXPECT_EQ(client.Ask("run sh \"" + script + "\""), "refused: no maker's key is configured: nothing runs unsigned");
    EXPECT_FALSE(fs::exists(Installed()));
    EXPECT_FALSE(fs::exists(mDir.Path() / "ran"));
    EXPECT_EQ(client.Ask("HELLO"), "refused: unknown message") << "the helper goes on serving";
    // The helper announces at startup that it refuses everything for lack of a key.
    EXPECT_NE(helper->Log().find("No maker's key is configured: every package and script is refused"),
              std::string::npos)
        << helper->Log();
}

TEST_F(HelperTrustTest, TheInstallerReadsTheVerifiedBytesWhateverHappensToThePathAfterwards)
{
    // The installer itself swaps the file behind the path (a new file renamed over it, then the
    // same file rewritten) before it reads its package: it must still get the bytes that verified.
    const TestSupport::TestSigningKey maker(mDir.Str(), "maker");
    const std::string package = Released(maker, "pkgs/swapped.pkg", "signed bytes");
    const std::string evil = mDir.WriteFile("pkgs/evil", "evil bytes");
    // Runs inside the installer before it reads: mv puts a new file at the package path, then
    // printf appends to whatever the path now names.
    auto helper = Start({maker.publicKeyHex}, "mv '" + evil + "' '" + package + "'; printf worse >> '" + package + "'");
    RawClient client(SocketPath());
    EXPECT_EQ(Install(client, package), "ok");
    // The copy holds the signed bytes, not "evil bytes" or anything with "worse" appended.
    EXPECT_EQ(TestSupport::ReadFile(Installed()), "signed bytes");
    // The installer's fifth argument was /dev/fd/3, not the package path, so the installer reads
    // through a descriptor the helper passed it, and later renames or writes at the path do not
    // reach it.
    EXPECT_EQ(TestSupport::ReadFile(mDir.Str() + "/package-path"), "/dev/fd/3\n");
}

TEST_F(HelperTrustTest, ScriptsRunOnlyWhenSignedAndTheyAndTheirFoldersBelongToTheTrustedOwner)
{
    const TestSupport::TestSigningKey maker(mDir.Str(), "maker");
    const std::string marker = mDir.Str() + "/ran";
    const std::string body = "touch '" + marker + "'\n";
    // Writes a script that creates `marker` when run, and signs it.
    const auto signedScript = [&](const std::string& name) {
        const std::string script = mDir.WriteFile(name, body);
        maker.Sign(script);
        return script;
    };
    struct Row {
        const char* desc;
        // Rows that chown to another uid need root; without it they are skipped rather than
        // failed.
        bool needsRoot;
        std::function<std::string()> prepare;  // returns the script path
        bool runs;
    };
    const Row rows[] = {
        {"signed, owned, in owned folders", false, [&] { return signedScript("safe/uninstall.sh"); }, true},
        {"not signed", false, [&] { return mDir.WriteFile("unsigned/uninstall.sh", body); }, false},
        {"signed, but changed after signing", false,
         [&] {
             const std::string script = signedScript("changed/uninstall.sh");
             mDir.WriteFile("changed/uninstall.sh", body + "echo more\n");
             return script;
         },
         false},
        {"writable by its group", false,
         [&] {
             const std::string script = signedScript("group/uninstall.sh");
             // 0664 lets the file's group write the script after signing.
             chmod(script.c_str(), 0664);
             return script;
         },
         false},
        {"in a folder anyone can write to", false,
         [&] {
             const std::string script = signedScript("open/uninstall.sh");
             // The script stays signed and owned; only its folder becomes writable by everyone.
             chmod((mDir.Str() + "/open").c_str(), 0777);
             return script;
         },
         false},
        {"a symbolic link to a trusted script", false,
         [&] {
             const std::string target = signedScript("linked/target.sh");
             // The link gets a copy of the target's signature, so only the link itself separates
             // it from the first row.
             fs::create_symlink(target, mDir.Path() / "linked/uninstall.sh");
             fs::copy_file(target + ".sig", mDir.Path() / "linked/uninstall.sh.sig");
             return mDir.Str() + "/linked/uninstall.sh";
         },
         false},
        {"behind a linked folder", false,
         [&] {
             signedScript("real/uninstall.sh");
             // The script and its signature are real files; only the folder on the path to them is
             // a link.
             fs::create_directory_symlink(mDir.Path() / "real", mDir.Path() / "alias");
             return mDir.Str() + "/alias/uninstall.sh";
         },
         false},
        {"owned by another user", true,
         [&] {
             const std::string script = signedScript("user/uninstall.sh");
             // The helper's trusted owner is the test's uid, so a file owned by uid 65534 is not
             // its owner's.
             EXPECT_EQ(chown(script.c_str(), 65534, 65534), 0);
             return script;
         },
         false},
        {"in a folder of another user", true,
         [&] {
             const std::string script = signedScript("userdir/uninstall.sh");
             EXPECT_EQ(chown((mDir.Str() + "/userdir").c_str(), 65534, 65534), 0);
             return script;
         },
         false},
    };
    // Opens the test folder to reading but not writing by others, so the parent of every script
    // folder passes the folder checks.
    chmod(mDir.Str().c_str(), 0755);
    auto helper = Start({maker.publicKeyHex});
    RawClient client(SocketPath());
    for (const Row& row : rows) {
        // Prints a gtest-style skip line for the row and goes on with the next.
        if (row.needsRoot && geteuid() != 0) {
            std::cout << "[  SKIPPED ] " << row.desc << ": needs root\n";
            continue;
        }
        // Removes the marker before each row, so a run is seen only for the row that caused it.
        fs::remove(marker);
        const std::string reply = client.Ask("run sh \"" + row.prepare() + "\"");
        if (row.runs) {
            EXPECT_EQ(reply, "ok") << row.desc;
            EXPECT_TRUE(fs::exists(marker)) << row.desc;
        } else {
            // Any refusal will do here: the first 9 characters must be "refused: ", and the script
            // must not have run.
            EXPECT_EQ(reply.compare(0, 9, "refused: "), 0) << row.desc << ": " << reply;
            EXPECT_FALSE(fs::exists(marker)) << row.desc;
        }
    }
}

TEST_F(HelperTrustTest, NoScriptRunsFromOutsideTheUninstallerFoldersOrFromAKernelFileSystem)
{
    // While a set-uid program waits for a password, /proc/<pid>/cmdline belongs to root and holds text
    // the user chose; /etc/shadow belongs to root too. Neither is a script of the maker's, signed or not.
    const TestSupport::TestSigningKey maker(mDir.Str(), "maker");
    auto helper = Start({maker.publicKeyHex});
    RawClient client(SocketPath());
    struct Row {
        const char* desc;
        std::string path;
        std::string reply;
    };
    // Every row gets the same folder refusal, whether or not the path exists.
    const Row rows[] = {
        {"a process's command line", "/proc/1/cmdline", "refused: not in a folder of the maker's uninstallers"},
        {"the password file", "/etc/shadow", "refused: not in a folder of the maker's uninstallers"},
        {"a path that does not exist", "/root/nothere.sh", "refused: not in a folder of the maker's uninstallers"},
        {"a folder beside an uninstaller folder", mDir.Str() + "-other/uninstall.sh",
         "refused: not in a folder of the maker's uninstallers"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(client.Ask("run sh \"" + row.path + "\""), row.reply) << row.desc;
    // The refusals must not end the helper's service.
    EXPECT_EQ(client.Ask("HELLO"), "refused: unknown message") << "the helper goes on serving";
}

TEST_F(HelperTrustTest, AKernelFileSystemIsRefusedEvenInsideAnUninstallerFolder)
{
    const TestSupport::TestSigningKey maker(mDir.Str(), "maker");
    Platform::ServiceDescription description;
    description.socketPath = SocketPath();
    description.plistPath = mDir.WriteFile("Info.plist", TestSupport::PlistWithVersion("1.0"));
    description.allowedUids = {getuid()};
    description.signingKeys = {maker.publicKeyHex};
    // Here /proc itself is an uninstaller folder, so the folder check passes and the refusal must
    // come from the file-system check.
    description.scriptFolders = {"/proc"};
    TestSupport::HelperProcess helper(HELPER_PROGRAM, description, mDir.Str());
    ASSERT_TRUE(helper.Started()) << helper.Log();
    RawClient client(SocketPath());
    EXPECT_EQ(client.Ask("run sh \"/proc/1/cmdline\""), "refused: not a file of a disk");
}

namespace {

// Sends one request to the helper's socket from a child process running as `uid` with the supplementary
// `groups` (the user must be allowed to connect) and returns the reply's "message", or "<no reply>".
std::string AskAsUser(const std::string& socketPath, uid_t uid, const std::string& text,
                      const std::vector<gid_t>& groups = {})
{
    // Encodes one request frame with id 1 before forking, so the child only has to write ready
    // bytes.
    const std::string request =
        Platform::FrameCodec::Encode(TestSupport::MessageFrame(Platform::FrameKind::kRequest, text, 1));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path instead of overrunning it.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // The pipe carries the raw reply bytes from the child back to the parent.
    int out[2];
    if (pipe(out) != 0)
        return "<no reply>";
    const pid_t child = fork();
    if (child == 0) {
        // Only system calls from here on: the test process has other threads.
        close(out[0]);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // setgroups and setgid need privilege, so they must come before setuid drops it. The gid
        // is set to the same number as the uid, and any failure ends the child with no reply.
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(uid) != 0 || setuid(uid) != 0 || fd < 0 ||
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            _exit(1);
        char buffer[4096];
        // Reads once and forwards what it got; the loop ends after the first read that returns
        // data.
        for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) > 0;) {
            if (write(out[1], buffer, static_cast<std::size_t>(count)) != count)
                _exit(1);
            break;  // one reply frame fits in one read of this size
        }
        _exit(0);
    }
    // The parent closes its write end so its read loop sees end of file once the child exits.
    close(out[1]);
    std::string bytes;
    char buffer[4096];
    for (ssize_t count; (count = read(out[0], buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(count));
    close(out[0]);
    int status = 0;
    // Reaps the child; its exit status is not examined, an empty or unreadable reply shows up as
    // "<no reply>".
    waitpid(child, &status, 0);
    Platform::FrameAssembler assembler;
    assembler.Feed(bytes.data(), bytes.size());
    Platform::Frame reply;
    const std::string* message = nullptr;
    // Only the first whole frame is used; without one, or without a "message" field, the result is
    // "<no reply>".
    if (assembler.Next(reply) == Platform::FrameAssembler::Status::kFrame)
        message = reply.message.GetData("message");
    return message ? *message : "<no reply>";
}

}  // namespace

TEST_F(HelperTrustTest, APackageIsOpenedWithTheRightsOfTheUserWhoAskedForIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to ask as another user";
    const uid_t user = 65534;
    const TestSupport::TestSigningKey maker(mDir.Str(), "maker");
    chmod(mDir.Str().c_str(), 0755);
    Platform::ServiceDescription description;
    description.socketPath = SocketPath();
    description.plistPath = mDir.WriteFile("Info.plist", TestSupport::PlistWithVersion("1.0"));
    // Both root and the other user may connect, so the refusals below come from file access, not
    // from the connection.
    description.allowedUids = {getuid(), user};
    description.signingKeys = {maker.publicKeyHex};
    description.stateFolder = mDir.Str() + "/state";
    // A plain installer that just copies its fifth argument to Installed(); it is not handed a
    // `beforeRead` line.
    description.installerPath = mDir.WriteFile("tools/installer", "#!/bin/sh\ncat \"$5\" > '" + Installed() + "'\n");
    chmod(description.installerPath.c_str(), 0755);
    chmod((mDir.Str() + "/tools").c_str(), 0755);
    TestSupport::HelperProcess helper(HELPER_PROGRAM, description, mDir.Str());
    ASSERT_TRUE(helper.Started()) << helper.Log();
    // The socket's folder and the socket are opened after start, so the other user can reach and
    // connect to it.
    chmod((mDir.Str() + "/run").c_str(), 0755);
    chmod(SocketPath().c_str(), 0777);

    // Root's own folder: a file there and a missing one must look the same to the user.
    const std::string secret = mDir.WriteFile("secret/root-only.pkg", "root's bytes");
    // 0700 keeps the other user out of the folder, for the existing file and the missing one
    // alike.
    chmod((mDir.Str() + "/secret").c_str(), 0700);
    const auto command = [&](const std::string& package) {
        return "run " + description.installerPath + " -verboseR -target / -pkg \"" + package +
               "\" -product soft TEST-SKU";
    };
    const std::string forExisting = AskAsUser(SocketPath(), user, command(secret));
    const std::string forMissing = AskAsUser(SocketPath(), user, command(mDir.Str() + "/secret/nothere.pkg"));
    EXPECT_EQ(forExisting.compare(0, 9, "refused: "), 0) << forExisting;
    // Identical replies mean the refusal does not reveal whether the file exists.
    EXPECT_EQ(forExisting, forMissing);
    EXPECT_FALSE(fs::exists(Installed()));

    // A signed package the user can read installs.
    const std::string own = Released(maker, "public/product.pkg", "product bytes");
    // The folder and all four files become readable by others, so the user can open everything the
    // install needs.
    chmod((mDir.Str() + "/public").c_str(), 0755);
    for (const std::string& file : {own, own + ".sig", own + ".statement", own + ".statement.sig"})
        chmod(file.c_str(), 0644);
    EXPECT_EQ(AskAsUser(SocketPath(), user, command(own)), "ok");
    EXPECT_EQ(TestSupport::ReadFile(Installed()), "product bytes");
}

TEST_F(HelperTrustTest, WhatAUserMayNotReadIsRefusedAsSuchWhateverItsGroupsOrFolders)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to ask as another user";
    const uid_t user = 65534;
    const TestSupport::TestSigningKey maker(mDir.Str(), "maker");
    chmod(mDir.Str().c_str(), 0755);
    // Starting and stopping the fixture's helper leaves its Info.plist and tools/installer in
    // place. The second helper reuses them with two allowed users and a narrower script folder.
    auto helper = Start({maker.publicKeyHex});
    helper->Stop();
    Platform::ServiceDescription description;
    description.socketPath = SocketPath();
    description.plistPath = mDir.Str() + "/Info.plist";
    description.allowedUids = {getuid(), user};
    description.signingKeys = {maker.publicKeyHex};
    // Only scripts under "uninstallers" are eligible; the folder checks apply below it.
    description.scriptFolders = {mDir.Str() + "/uninstallers"};
    description.stateFolder = mDir.Str() + "/state";
    description.installerPath = mDir.Str() + "/tools/installer";
    chmod((mDir.Str() + "/tools").c_str(), 0755);
    TestSupport::HelperProcess asUsers(HELPER_PROGRAM, description, mDir.Str());
    ASSERT_TRUE(asUsers.Started()) << asUsers.Log();
    chmod((mDir.Str() + "/run").c_str(), 0755);

    const std::string marker = mDir.Str() + "/ran";
    // Writes a signed script that creates `marker`, makes it and its signature readable by others,
    // and sets its folder to `folderMode`.
    const auto script = [&](const std::string& name, mode_t folderMode) {
        const std::string path = mDir.WriteFile("uninstallers/" + name, "touch '" + marker + "'\n");
        maker.Sign(path);
        chmod(path.c_str(), 0644);
        chmod((path + ".sig").c_str(), 0644);
        chmod(FileUtils::DirectoryOf(path).c_str(), folderMode);
        return path;
    };
    chmod(script("open/uninstall.sh", 0755).c_str(), 0644);
    chmod((mDir.Str() + "/uninstallers").c_str(), 0755);
    // The folder is 0700, so the other user cannot enter it.
    const std::string hidden = script("root-only/uninstall.sh", 0700);
    // A package that its group may not read, though everyone else may: a member of that group is refused.
    const gid_t denied = 4100;
    const std::string package = Released(maker, "public/product.pkg", "product bytes");
    chmod((mDir.Str() + "/public").c_str(), 0755);
    for (const std::string& file : {package + ".sig", package + ".statement", package + ".statement.sig"})
        chmod(file.c_str(), 0644);
    // Owner root, group `denied`. Mode 0604 gives the owner read and write, the group nothing and
    // others read, and a process in the group gets the group's rights, not the others' rights.
    ASSERT_EQ(chown(package.c_str(), 0, denied), 0);
    ASSERT_EQ(chmod(package.c_str(), 0604), 0);
    const std::string install =
        "run " + description.installerPath + " -verboseR -target / -pkg \"" + package + "\" -product soft TEST-SKU";
    std::vector<gid_t> manyGroups;
    // Groups 4000 to 4299 make 300 groups, and 4100 is among them.
    for (gid_t group = 4000; group < 4300; ++group)
        manyGroups.push_back(group);

    // The same reply serves a file that cannot be read and one that cannot be reached, so the two
    // cases are not told apart.
    const std::string cannotRead = "refused: the requesting user cannot read the file, or cannot reach it";
    struct Row {
        const char* desc;
        std::string command;
        std::vector<gid_t> groups;
        std::string reply;
    };
    const Row rows[] = {
        {"a script in a folder the user cannot enter", "run sh \"" + hidden + "\"", {}, cannotRead},
        {"a missing script in that folder",
         "run sh \"" + mDir.Str() + "/uninstallers/root-only/none.sh\"",
         {},
         cannotRead},
        {"a script the user can read", "run sh \"" + mDir.Str() + "/uninstallers/open/uninstall.sh\"", {}, "ok"},
        {"a package its group may not read, for a member of a few groups", install, {4099, denied}, cannotRead},
        {"the same for a member of 300 groups", install, manyGroups, cannotRead},
    };
    for (const Row& row : rows) {
        fs::remove(marker);
        EXPECT_EQ(AskAsUser(SocketPath(), user, row.command, row.groups), row.reply) << row.desc;
        // The marker must exist exactly for the row answered "ok".
        EXPECT_EQ(fs::exists(marker), row.reply == "ok") << row.desc;
    }
    // Both package rows were refused, so nothing was installed.
    EXPECT_FALSE(fs::exists(Installed()));
}
