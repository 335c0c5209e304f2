// resource-server: serves a release folder to the updater (see ReleaseFolder.h for its layout).
//
//   resource-server --root FOLDER [--host HOST] [--port PORT] [--rate BYTES] [--drop-after BYTES]
//   resource-server sign --root FOLDER --key PRIVATE.pem [--expiry-days DAYS] [--counter N] [--platform WORD]
//   resource-server rollout ... (--halt | --complete)   see Rollout.h
//
// The sign command writes "<installer>.sig" and the signed statement "<installer>.statement" (with
// its ".sig") beside the installer of every release and exits: 0 when
// all are signed, 2 for a bad command line, 3 for a release folder that cannot be read, 5 when a
// file cannot be signed.
// The first line on standard output is the port it listens on (useful with --port 0); request and
// warning lines go to standard error. Runs until SIGINT, SIGTERM or SIGHUP.
// Exit status: 0 after a signal, 2 for a bad command line, 3 for a release folder that cannot be
// served, 4 when the address cannot be listened on.

#include "ResourceServer.h"
#include "Rollout.h"
#include "SignReleases.h"
#include "stlutils.h"

#include <Poco/Exception.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

using namespace Vandrel::ResourceServer;

namespace {

constexpr const char* kUsage =
    "Usage: resource-server --root FOLDER [--host HOST] [--port PORT] [--rate BYTES] [--drop-after BYTES]\n"
    "       resource-server sign --root FOLDER --key PRIVATE.pem [--expiry-days DAYS] [--counter N] [--platform WORD]\n"
    "       resource-server rollout --root FOLDER --key PRIVATE.pem --product PRODUCT --version VERSION\n"
    "                               [--type TYPE] (--halt | --complete)\n"
    "  --root FOLDER       the release folder to serve\n"
    "  --host HOST         the address to listen on (default 127.0.0.1)\n"
    "  --port PORT         the port to listen on; 0 picks a free one (default 8080)\n"
    "  --rate BYTES        send each file at most this many bytes per second\n"
    "  --drop-after BYTES  cut the first transfer of each file after this many bytes\n"
    "  --key PRIVATE.pem   sign: the maker's Ed25519 private key (openssl genpkey -algorithm ed25519)\n"
    "  --expiry-days DAYS  sign: the statements expire DAYS days after signing (default: never)\n"
    "  --counter N         sign: the statements' counter (default: the signing time in seconds)\n"
    "  --platform WORD     sign: the platform of releases whose release.json names none (default mac)\n"
    "The port is printed on the first line of standard output. The sign command writes\n"
    "<installer>.sig and the signed statement <installer>.statement (with its .sig) beside the\n"
    "installer of every release of the folder.\n";

bool ReadCount(const std::string& text, std::uint64_t max, std::uint64_t& value)
{
    return Vandrel::stlutils::ParseDecimal(text, max, value);
}

int Usage(const std::string& problem)
{
    std::cerr << "resource-server: " << problem << "\n" << kUsage;
    return 2;
}

// What the words after the program name ask for: the server with its options, or the sign command
// with its folder (in options.root) and key.
struct CommandLine {
    bool sign = false;      // the first word is "sign"
    bool help = false;      // "--help" or "-h": print the usage text, nothing else
    ServerOptions options;  // port 8080 unless given
    std::string key;        // sign: the private key file
    SignOptions signing;    // sign: expiry, counter and default platform of the statements
};

// Whether `word` (without any "=value") names an option of the command.
bool IsOption(const std::string& word, bool sign)
{
    if (sign)
        return word == "--root" || word == "--key" || word == "--expiry-days" || word == "--counter" ||
               word == "--platform";
    return word == "--root" || word == "--host" || word == "--port" || word == "--rate" || word == "--drop-after";
}

// Stores the value of the option `word`; false with the problem when a number does not read.
bool SetOption(const std::string& word, const std::string& value, CommandLine& line, std::string& problem)
{
    std::uint64_t number = 0;
    if (word == "--root") {
        line.options.root = value;
    } else if (word == "--key") {
        line.key = value;
    } else if (word == "--platform") {
        line.signing.platform = value;
    } else if (word == "--expiry-days" || word == "--counter") {
        if (!ReadCount(value, word == "--counter" ? UINT64_MAX : 36500, number) || number == 0) {
            problem = word + " must be a positive number, not " + value;
            return false;
        }
        (word == "--counter" ? line.signing.counter : line.signing.expiryDays) = number;
    } else if (word == "--host") {
        line.options.host = value;
    } else if (word == "--port") {
        if (!ReadCount(value, 65535, number)) {
            problem = "the port must be a number from 0 to 65535, not " + value;
            return false;
        }
        line.options.port = static_cast<unsigned short>(number);
    } else if (!ReadCount(value, UINT64_MAX / 1000000000ULL, number)) {
        problem = word + " must be a number of bytes, not " + value;
        return false;
    } else {
        (word == "--rate" ? line.options.rate : line.options.dropAfter) = number;
    }
    return true;
}

// Reads the words after the program name. An option takes its value from "--option=value" or from
// the next word. Reading stops at the first help option (line.help) or at the first problem: false,
// with the problem for the usage text, also when --root, or the key of the sign command, is missing.
bool ParseCommandLine(const std::vector<std::string>& words, CommandLine& line, std::string& problem)
{
    line = CommandLine();
    line.options.port = 8080;
    line.sign = !words.empty() && words[0] == "sign";
    for (std::size_t i = line.sign ? 1 : 0; i < words.size(); ++i) {
        std::string word = words[i];
        std::string value;
        const std::size_t equals = word.find('=');
        const bool hasValue = word.rfind("--", 0) == 0 && equals != std::string::npos;
        if (hasValue) {
            value = word.substr(equals + 1);
            word = word.substr(0, equals);
        }
        if (word == "--help" || word == "-h") {
            line.help = true;
            return true;
        }
        if (!IsOption(word, line.sign)) {
            problem = "unknown option " + word;
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= words.size()) {
                problem = word + " needs a value";
                return false;
            }
            value = words[++i];
        }
        if (!SetOption(word, value, line, problem))
            return false;
    }
    if (line.options.root.empty())
        problem = "--root is required";
    else if (line.sign && line.key.empty())
        problem = "sign needs --key";
    else if (line.sign && line.signing.platform.empty())
        problem = "--platform needs a word";
    return problem.empty();
}

int Sign(const std::string& root, const std::string& key, const SignOptions& options)
{
    try {
        const auto say = [](const std::string& line) { std::cerr << "resource-server: " << line << std::endl; };
        const ReleaseFolder folder(root, say);
        std::size_t count = 0;
        std::string error;
        const bool done = SignReleases(folder, key, options, say, count, error);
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

// The signals that end the server are taken by this thread alone (with sigwait); every thread
// started later inherits the mask. A peer that goes away must not end the process.
sigset_t BlockStopSignals()
{
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stopSignals, signal);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// Serves until a stop signal arrives (0), or returns 3 for a folder that cannot be served and 4
// for an address that cannot be listened on.
int Serve(ServerOptions options)
{
    const sigset_t stopSignals = BlockStopSignals();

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

}  // namespace

int main(int argc, char* argv[])
{
    if (argc > 1 && std::string(argv[1]) == "rollout")
        return RunRolloutCommand(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
    CommandLine line;
    std::string problem;
    if (!ParseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), line, problem))
        return Usage(problem);
    if (line.help) {
        std::cout << kUsage;
        return 0;
    }
    return line.sign ? Sign(line.options.root, line.key, line.signing) : Serve(line.options);
}
