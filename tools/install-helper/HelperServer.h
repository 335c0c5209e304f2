#pragma once
// HelperServer: the privileged helper's service. It listens on the socket of its service
// description, accepts a connection only from a peer whose user the description allows (peer
// credentials of the socket), and answers every request dictionary with a reply dictionary whose
// "message" data is:
//   - "GETVERSION": the bundle version of the helper's property list;
//   - "run " + command line: "ok" when an accepted command form ran and exited with status 0,
//     "up to date" when a package's version is the one the helper recorded as installed for its
//     product (nothing runs), "failed: ..." when it ran and failed, "refused: ..." when the form is not
//     accepted or a check failed;
//   - anything else: "refused: ...".
// Commands are run one at a time from an argument vector (never through a shell), with a clean
// environment and "/" as working directory, on the file opened and checked by CommandFiles (passed
// as "/dev/fd/3"): packages and scripts run only with the maker's signature (keys built in or in the
// description; without any key nothing runs), scripts only from the description's uninstaller folders
// and when they belong to root.
// A package command names its product (type and SKU), and the package runs only with its release
// statement, verified with the trusted release keys: with a root key (built in or "root-key=" lines) the
// unexpired keys of a keys document signed by it (passed with the command, beside the package as
// "keys.txt" + ".sig", or the highest one accepted before, kept in the state folder; a lower version
// than the one kept is refused), else the keys built in and of the description. The statement must
// pass Signing::CheckStatement (StatementCheck.h) for the named product and this package's file name,
// against the version and counter recorded for the product (RootRecords): the version recorded again
// is "up to date", an older one is refused, a newer one needs a higher counter; the package's bytes
// must have its size and SHA-256. Once the installer succeeded, the version and counter are recorded
// under the statement's SKU, so a product named by its product id has the same record. A script command
// that names its product ("-product") and succeeds clears the recorded version (the counter stays).
// A frame that is too large or malformed closes that connection only, and so
// does a connection that sends no complete message within the description's idle timeout. Refused
// connections are logged a few a second at most.
//
// Threads: Run() accepts on the calling thread and serves each connection on a thread of its own
// (at most kMaxConnections at once; further connections wait in the socket's queue until a slot frees),
// owned by the server: shutting down (and the destructor) waits for them, a connection that runs a
// command ending once the command has run and its client has the answer.
// Commands run one at a time, across instances too: an exclusive lock on "install.lock" in the socket
// folder is held for the whole run, and an instance that takes over the socket waits for it first.
// Start-ups and shutdowns take turns on "folder.lock". Both files are this user's alone (mode 0600), so
// no other user can take either lock. RequestStop() may be
// called from a signal handler.
// The service stops when asked, or when its socket file is removed or replaced by another instance;
// it then removes its socket and pid file, unless a newer instance has taken them over.

#include "CommandFiles.h"
#include "HelperCommands.h"
#include "ReleaseSignature.h"
#include "RootRecords.h"
#include "service_description_linux.h"

#include "channel_socket_linux.h"

#include <sys/types.h>

#include <chrono>

#include <memory>
#include <mutex>
#include <string>

namespace Vandrel::InstallHelper {

struct ConnectionRegistry;

class HelperServer {
public:
    static constexpr int kMaxConnections = 8;

    explicit HelperServer(Platform::ServiceDescription description);
    ~HelperServer();
    HelperServer(const HelperServer&) = delete;
    HelperServer& operator=(const HelperServer&) = delete;

    // Creates the socket folder (a real folder owned by this user, not writable by others, below
    // folders of root or this user reached without following links), writes the pid file (which must
    // be in that folder), then binds the socket, so the pid file is in place before any peer can
    // connect. False with the reason in `error`.
    bool Listen(std::string& error);
    // Serves until stopped; tells the connected peers that the service terminates.
    void Run();
    void RequestStop();

    // The reply to one message text from `requester`.
    std::string Answer(const std::string& text, const Requester& requester);
    // True when a key of the maker is configured; without one every package and script is refused.
    bool HasMakersKey() const;

private:
    // Opens (creating it when missing) and checks the socket folder, and opens the install lock in it.
    bool OpenSocketFolder(const std::string& folder, std::string& error);
    bool HasRoom();
    void Admit(int fd);
    void LogRefusal(const Platform::PeerCredentials& peer);
    void Serve(int fd);
    // Reads the next request of the connection (messages that want no reply are skipped); false when
    // the connection ends (closed, idle too long, or a broken frame).
    bool ReadRequest(int fd, Platform::FrameAssembler& assembler, Platform::Frame& frame);
    // Answers `request` on the connection; false when the connection ends (the reply could not be
    // written, or the service stops).
    bool Reply(int fd, std::mutex& writeLock, const Platform::Frame& request, const Requester& requester);
    void Shutdown();
    // Joins the connection threads that have ended; with `finishedOnly` false, waits for all of them.
    void JoinConnections(bool finishedOnly);
    bool SocketStillOurs() const;
    std::string RunCommand(const std::string& commandLine, const Requester& requester);
    // The sealed, checked copy of the package at `path`, with its statement in `statement`; -1 with the
    // reason in `error`, or with `upToDate` set when its version is the one recorded.
    int OpenReleasedPackage(const std::string& path, const ReleaseNaming& naming, const Requester& requester,
                            RootRecords& records, Signing::ReleaseStatement& statement, bool& upToDate,
                            std::string& error);
    // Clears the recorded version of the product `naming` names, once its uninstaller ran.
    bool RecordUninstalled(RootRecords& records, const ReleaseNaming& naming, std::string& error);
    // The release keys trusted for the package `files`; false with the reason in `error`.
    bool TrustedReleaseKeys(const PackageFiles& files, const ReleaseNaming& naming, RootRecords& records,
                            std::int64_t now, std::vector<Signing::PublicKey>& keys, std::string& error);

    Platform::ServiceDescription mDescription;
    std::vector<Signing::PublicKey> mSigningKeys;
    std::vector<Signing::PublicKey> mRootKeys;  // with any, release keys come from a keys document
    int mListenFd = -1;
    int mFolderFd = -1;       // the socket folder, opened once checked
    int mFolderLockFd = -1;   // "folder.lock" in the socket folder: orders start-ups and shutdowns
    std::string mSocketName;  // the socket and pid file, by their names in mFolderFd
    std::string mPidName;
    std::chrono::steady_clock::time_point mRefusalWindow;  // accepting thread only
    int mRefusalsLogged = 0;
    long mRefusalsUnlogged = 0;
    int mStopPipe[2] = {-1, -1};
    int mSlotPipe[2] = {-1, -1};  // a byte each time a connection ends: a slot is free again
    int mInstallLockFd = -1;      // "install.lock" in the socket folder, held while a command runs
    ino_t mSocketInode = 0;
    std::mutex mRunMutex;          // one command at a time in this instance (the install lock: across instances)
    std::mutex mConnectionsMutex;  // guards mConnections
    std::unique_ptr<ConnectionRegistry> mConnections;
};

}  // namespace Vandrel::InstallHelper
