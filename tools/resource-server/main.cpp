// resource-server: serves a release folder to the updater (see ReleaseFolder.h for its layout).
//
//   resource-server --root FOLDER [--host HOST] [--port PORT] [--rate BYTES] [--drop-after BYTES]
//   resource-server sign --root FOLDER --key PRIVATE.pem
//
// The sign command writes "<installer>.sig" beside the installer of every release and exits: 0 when
// all are signed, 2 for a bad command line, 3 for a release folder that cannot be read, 5 when a
// file cannot be signed.
// The first line on standard output is the port it listens on (useful with --port 0); request and
// warning lines go to standard error. Runs until SIGINT, SIGTERM or SIGHUP.
// Exit status: 0 after a signal, 2 for a bad command line, 3 for a release folder that cannot be
// served, 4 when the address cannot be listened on.

#include "ResourceServer.h"
#include "SignReleases.h"
#include "stlutils.h"

#include <Poco/Exception.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include <pthread.h>

using namespace Vandrel::ResourceServer;

namespace {

constexpr const char* kUsage =
    "Usage: resource-server --root FOLDER [--host HOST] [--port PORT] [--rate BYTES] [--drop-after BYTES]\n"
    "       resource-server sign --root FOLDER --key PRIVATE.pem\n"
    "  --root FOLDER       the release folder to serve\n"
    "  --host HOST         the address to listen on (default 127.0.0.1)\n"
    "  --port PORT         the port to listen on; 0 picks a free one (default 8080)\n"
    "  --rate BYTES        send each file at most this many bytes per second\n"
    "  --drop-after BYTES  cut the first transfer of each file after this many bytes\n"
    "  --key PRIVATE.pem   sign: the maker's Ed25519 private key (openssl genpkey -algorithm ed25519)\n"
    "The port is printed on the first line of standard output. The sign command writes\n"
    "<installer>.sig beside the installer of every release of the folder.\n";

bool ReadCount(const std::string& text, std::uint64_t max, std::uint64_t& value)
{
    return Vandrel::stlutils::ParseDecimal(text, max, value);
}

int Usage(const std::string& problem)
{
    std::cerr << "resource-server: " << problem << "\n" << kUsage;
    return 2;
}

int Sign(const std::string& root, const std::string& key)
{
    if (root.empty())
        return Usage("--root is required");
    if (key.empty())
        return Usage("sign needs --key");
    try {
        const auto say = [](const std::string& line) { std::cerr << "resource-server: " << line << std::endl; };
        const ReleaseFolder folder(root, say);
        std::size_t count = 0;
        std::string error;
        const bool done = SignReleases(folder, key, say, count, error);
        std::cerr << "resource-server: signed " << count << " installer(s)" << std::endl;
        if (!done) {
            std::cerr << "resource-server: cannot sign: " << error << std::endl;
            return 5;
        }
    } catch (const ReleaseFolderError& e) {
        std::cerr << "resource-server: cannot sign: " << e.what() << std::endl;
        return 3;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    ServerOptions options;
    options.port = 8080;
    const bool signing = argc > 1 && std::string(argv[1]) == "sign";
    std::string key;
    for (int i = signing ? 2 : 1; i < argc; ++i) {
        std::string word = argv[i];
        std::string value;
        bool hasValue = false;
        if (const auto equals = word.find('='); word.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = word.substr(equals + 1);
            word = word.substr(0, equals);
            hasValue = true;
        }
        if (word == "--help" || word == "-h") {
            std::cout << kUsage;
            return 0;
        }
        const bool known = signing ? word == "--root" || word == "--key"
                                   : word == "--root" || word == "--host" || word == "--port" || word == "--rate" ||
                                         word == "--drop-after";
        if (!known)
            return Usage("unknown option " + word);
        if (!hasValue) {
            if (i + 1 >= argc)
                return Usage(word + " needs a value");
            value = argv[++i];
        }
        std::uint64_t number = 0;
        if (word == "--root") {
            options.root = value;
        } else if (word == "--key") {
            key = value;
        } else if (word == "--host") {
            options.host = value;
        } else if (word == "--port") {
            if (!ReadCount(value, 65535, number))
                return Usage("the port must be a number from 0 to 65535, not " + value);
            options.port = static_cast<unsigned short>(number);
        } else if (!ReadCount(value, UINT64_MAX / 1000000000ULL, number)) {
            return Usage(word + " must be a number of bytes, not " + value);
        } else {
            (word == "--rate" ? options.rate : options.dropAfter) = number;
        }
    }
    if (signing)
        return Sign(options.root, key);
    if (options.root.empty())
        return Usage("--root is required");

    // The signals that end the server are taken by this thread alone; every thread started later
    // inherits the mask. A peer that goes away must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stopSignals, signal);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    static std::mutex logMutex;
    options.log = [](const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex);
        std::cerr << "resource-server: " << line << std::endl;
    };

    try {
        ResourceServer server(options);
        std::cout << server.Port() << std::endl;
        options.log("serving " + options.root + " at http://" + options.host + ":" + std::to_string(server.Port()));
        int received = 0;
        sigwait(&stopSignals, &received);
        server.Stop();
    } catch (const ReleaseFolderError& e) {
        std::cerr << "resource-server: cannot serve: " << e.what() << std::endl;
        return 3;
    } catch (const Poco::Exception& e) {
        std::cerr << "resource-server: cannot listen on " << options.host << ":" << options.port << ": "
                  << e.displayText() << std::endl;
        return 4;
    }
    return 0;
}
