// The privileged helper program.
//
//   <program> --config FILE [--detach]   serve the service described in FILE (service_description_linux.h);
//                                        with --detach, go to the background once listening
//   <program> --install LABEL            install this program as the privileged service LABEL
//                                        (run as root through pkexec by the updater)
//
// Log lines go to standard error.

#include "HelperServer.h"
#include "InstallSettings.h"
#include "TextCodes.h"
#include "logger/CLog.h"
#include "logger/LogCategories.h"
#include "service_description_linux.h"
#include "service_management_linux.h"
#include "stlutils.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

using namespace Vandrel;

namespace {

InstallHelper::HelperServer* sServer = nullptr;

void OnStopSignal(int)
{
    if (sServer != nullptr)
        sServer->RequestStop();
}

int Usage()
{
    std::cerr << "usage: install-helper --config FILE [--detach]\n"
                 "       install-helper --install LABEL\n";
    return 2;
}

bool ReadDescription(const std::string& path, Platform::ServiceDescription& description)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    if (!in || !Platform::ServiceDescription::Parse(text.str(), description, error)) {
        std::cerr << "install-helper: cannot read " << path << ": " << error << std::endl;
        return false;
    }
    return true;
}

// Forks into the background before any thread exists (the logger starts one): the parent exits 0
// once the child listens, 1 when it could not; the child goes on in a session of its own and returns
// the write end of the readiness pipe.
int Detach(int& readyFd)
{
    int ready[2] = {-1, -1};
    if (pipe2(ready, O_CLOEXEC) != 0)
        return 1;
    const pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid > 0) {
        close(ready[1]);
        char byte = 0;
        std::_Exit(read(ready[0], &byte, 1) == 1 ? 0 : 1);
    }
    close(ready[0]);
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0)
        dup2(null, STDIN_FILENO);
    readyFd = ready[1];
    return 0;
}

// Serves until stopped. `readyFd`, when open, is told once the service listens.
int Serve(const Platform::ServiceDescription& description, int readyFd)
{
    InstallHelper::HelperServer server(description);
    std::string error;
    if (!server.Listen(error)) {
        std::cerr << "install-helper: " << error << std::endl;
        return 1;
    }
    if (!server.HasMakersKey())
        Log(LogCategory::kHelper, warning, "No maker's key is configured: every package and script is refused");
    sServer = &server;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    if (readyFd >= 0) {
        [[maybe_unused]] const ssize_t ignored = write(readyFd, "1", 1);
        close(readyFd);
    }
    server.Run();
    sServer = nullptr;
    return 0;
}

// What a process that starts the helper passes on (pkexec passes the invoker's umask and resource limits)
// is not the helper's to keep: files it creates get the modes it asks for, and no inherited limit cuts
// a copy short or kills it halfway. A limit that cannot be lifted (without root) makes a write fail
// with EFBIG, which is reported, instead of the signal that would end the process.
void ResetInheritedSettings()
{
    umask(022);
    signal(SIGXFSZ, SIG_IGN);
    for (const int resource : {RLIMIT_FSIZE, RLIMIT_CPU, RLIMIT_AS, RLIMIT_DATA}) {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        rlimit limit{};
        if (setrlimit(resource, &unlimited) != 0 && getrlimit(resource, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;  // without root: as far as this user may go
            setrlimit(resource, &limit);
        }
    }
}

void StartLogging()
{
    static StandardErrorSink sink;
    CLog& log = CSingleton<CLog>::getInstance();
    log.setSink(&sink);
    log.setThreshold("helper", info);
}

int Install(const std::string& label)
{
    if (geteuid() != 0) {
        std::cerr << "install-helper: --install needs root" << std::endl;
        return 1;
    }
    // pkexec tells who asked; that user may then connect to the helper.
    uid_t requester = getuid();
    std::uint64_t pkexecUid = 0;
    const char* pkexecText = std::getenv("PKEXEC_UID");
    if (pkexecText && TextCodes::ParseDecimal(pkexecText, 0xFFFFFFFEu, pkexecUid))
        requester = static_cast<uid_t>(pkexecUid);
    std::string error;
    if (!Platform::InstallService(label, InstallHelper::InstallSettings(), requester, error)) {
        std::cerr << "install-helper: " << error << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    ResetInheritedSettings();
    int status = 0;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--config" && (argc == 3 || (argc == 4 && std::strcmp(argv[3], "--detach") == 0))) {
        Platform::ServiceDescription description;
        int readyFd = -1;
        if (!ReadDescription(argv[2], description) || (argc == 4 && Detach(readyFd) != 0)) {
            status = 1;
        } else {
            StartLogging();
            status = Serve(description, readyFd);
        }
    } else if (mode == "--install" && argc == 3) {
        StartLogging();
        status = Install(argv[2]);
    } else {
        status = Usage();
    }
    // The server has stopped and joined its connection threads: end at once, without static destructors.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
}
