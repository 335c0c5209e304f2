// sign-release: the maker's signing tool.
//
//   sign-release KEY.pem FILE...     writes FILE.sig for each FILE
//   sign-release --public KEY.pem    prints the public key (64 hex digits) for the helper's configuration
//   sign-release --new-key KEY.pem   makes a key pair: writes the private key (mode 0600, never over an
//                                    existing file) and prints the public key
//   sign-release --keys-document ROOT.pem OUT --version N --expires TIME [--key KEY UNTIL]... [--force]
//                                    writes the keys document OUT listing each release KEY (64 hex digits
//                                    or a PEM public-key file) with its expiry, and OUT.sig signed by the
//                                    root key; times are UTC, "YYYY-MM-DDTHH:MM:SSZ". Refused: a document
//                                    that has expired already, and a version not above that of a document
//                                    at OUT; one that lists no key valid now only with --force
//   sign-release --check-keys-document ROOT_KEY FILE
//                                    verifies FILE and FILE.sig with the root public key and prints what
//                                    the document lists
//   sign-release --statement KEY.pem FILE --type TYPE --sku SKU --version VERSION [--product-id ID]
//                [--platform WORD] [--counter N] [--expiry-days DAYS | --no-expiry]
//                                    writes the signed release statement FILE.statement and its signature
//                                    FILE.statement.sig for the installer FILE (a package that goes into a
//                                    disk image carries its own); published now, the counter is the time
//                                    in seconds unless given, the platform "mac" unless given, an expiry
//                                    in 30 days unless given (--no-expiry: none)
//   sign-release --help              prints the manual page (NAME, SYNOPSIS, ... EXAMPLES)
//
// KEY.pem and ROOT.pem are Ed25519 private keys (--new-key, or openssl genpkey -algorithm ed25519).
// Exit status: 0 done, 1 a signature, key or document could not be made or checked, 2 a bad command line.

#include "KeysDocument.h"
#include "ReleaseSignature.h"
#include "ReleaseStatement.h"
#include "TextCodes.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

using namespace Vandrel;

namespace {

const char* const kUsage = "usage: sign-release KEY.pem FILE...\n       sign-release --public KEY.pem\n";
const char* const kMoreUsage =
    "       sign-release --new-key KEY.pem\n"
    "       sign-release --keys-document ROOT.pem OUT --version N --expires TIME [--key KEY UNTIL]... [--force]\n"
    "       sign-release --check-keys-document ROOT_KEY FILE\n"
    "       sign-release --statement KEY.pem FILE --type TYPE --sku SKU --version VERSION [--product-id ID]\n"
    "                    [--platform WORD] [--counter N] [--expiry-days DAYS | --no-expiry]\n";
// What `--help` prints: a manual page in plain text.
const char* const kHelp =
    "NAME\n"
    "    sign-release - make the maker's release keys, sign installers and the keys document\n"
    "\n"
    "SYNOPSIS\n"
    "    sign-release KEY.pem FILE...\n"
    "    sign-release --public KEY.pem\n"
    "    sign-release --new-key KEY.pem\n"
    "    sign-release --keys-document ROOT.pem OUT --version N --expires TIME [--key KEY UNTIL]... [--force]\n"
    "    sign-release --check-keys-document ROOT_KEY FILE\n"
    "    sign-release --statement KEY.pem FILE --type TYPE --sku SKU --version VERSION [--product-id ID]\n"
    "                 [--platform WORD] [--counter N] [--expiry-days DAYS | --no-expiry]\n"
    "    sign-release --help\n"
    "\n"
    "DESCRIPTION\n"
    "    The Vandrel updater installs a release only when its detached Ed25519 signature verifies with\n"
    "    one of the maker's release keys. sign-release makes those keys, signs installers with them\n"
    "    and writes the keys document, signed by the root key, that lists which release keys are\n"
    "    valid until when.\n"
    "\n"
    "    With KEY.pem and one or more FILEs it writes FILE.sig (the 64 raw signature bytes) beside\n"
    "    each FILE. Times are UTC in the form YYYY-MM-DDTHH:MM:SSZ. KEY.pem and ROOT.pem are Ed25519\n"
    "    private keys in PEM form (made with --new-key, or openssl genpkey -algorithm ed25519).\n"
    "\n"
    "OPTIONS\n"
    "    --public KEY.pem\n"
    "        Print the public key of the private key KEY.pem as 64 hex digits.\n"
    "    --new-key KEY.pem\n"
    "        Make a key pair: write the private key to KEY.pem (mode 0600, never over an existing\n"
    "        file) and print the public key.\n"
    "    --keys-document ROOT.pem OUT --version N --expires TIME [--key KEY UNTIL]... [--force]\n"
    "        Write the keys document OUT, version N (from 1 on), valid until TIME, listing each release\n"
    "        KEY (64 hex digits or a PEM public-key file) with the time UNTIL which it is valid, and\n"
    "        its signature OUT.sig made with the root key ROOT.pem. A TIME that has passed is refused,\n"
    "        and so is a version N not above the version of the document at OUT (updaters keep the\n"
    "        highest version they saw and would refuse it). A document that lists no key valid now\n"
    "        (every release is refused) is written only with --force.\n"
    "    --check-keys-document ROOT_KEY FILE\n"
    "        Verify FILE and FILE.sig with the root public key ROOT_KEY (64 hex digits or a PEM\n"
    "        public-key file) and print the document's version, expiry and keys.\n"
    "    --statement KEY.pem FILE --type TYPE --sku SKU --version VERSION [--product-id ID]\n"
    "                [--platform WORD] [--counter N] [--expiry-days DAYS | --no-expiry]\n"
    "        Write the signed release statement FILE.statement and its signature FILE.statement.sig\n"
    "        for the installer FILE: a package that goes into a disk image carries its own, made\n"
    "        before the image is built. Published now; the counter is the time in seconds unless\n"
    "        given, the platform \"mac\" unless given, an expiry in 30 days unless given (--no-expiry:\n"
    "        none; an updater then cannot notice a mirror that keeps serving an old answer).\n"
    "    -h, --help\n"
    "        Print this text and exit.\n"
    "\n"
    "EXIT STATUS\n"
    "    0   done\n"
    "    1   a signature, key or document could not be made or checked\n"
    "    2   a bad command line (the usage is printed on standard error)\n"
    "\n"
    "EXAMPLES\n"
    "    Make a root key and a release key, list the release key for a year, sign an installer:\n"
    "        sign-release --new-key root.pem\n"
    "        sign-release --new-key release.pem\n"
    "        sign-release --keys-document root.pem releases/keys.txt --version 1 \\\n"
    "            --expires 2031-01-01T00:00:00Z --key \"$(sign-release --public release.pem)\" 2030-01-01T00:00:00Z\n"
    "        sign-release release.pem releases/soft/APP/2.0.0/App-2.0.0.zip\n"
    "    Check what a served keys document lists:\n"
    "        sign-release --check-keys-document \"$(sign-release --public root.pem)\" releases/keys.txt\n";
// A statement expires this many days after signing unless the maker asks for none (--no-expiry).
constexpr std::uint64_t kDefaultExpiryDays = 30;
// A public-key file (PEM) is small; a larger one is not read.
constexpr std::streamsize kMaxKeyFileBytes = 4096;

int Usage()
{
    std::cerr << kUsage << kMoreUsage;
    return 2;
}

int Fail(const std::string& error)
{
    std::cerr << "sign-release: " << error << std::endl;
    return 1;
}

// A public key from 64 hex digits or from a file holding it (hex or PEM).
bool ReadKeyArgument(const std::string& word, Signing::PublicKey& key, std::string& error)
{
    if (Signing::ParsePublicKey(word, key, error))
        return true;
    std::ifstream in(word, std::ios::binary);
    if (!in) {
        error = word + " is neither a public key nor a readable file";
        return false;
    }
    std::string text(static_cast<std::size_t>(kMaxKeyFileBytes), '\0');
    in.read(&text[0], kMaxKeyFileBytes);
    text.resize(static_cast<std::size_t>(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (!Signing::ParsePublicKey(text, key, error)) {
        error = word + ": " + error;
        return false;
    }
    return true;
}

int NewKey(const std::string& path)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key == nullptr)
        return Fail("cannot make a key pair");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        EVP_PKEY_free(key);
        return Fail("cannot create " + path + ": " + std::strerror(errno));
    }
    std::FILE* out = fdopen(fd, "wb");
    const bool written = out != nullptr && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    const bool closed = out != nullptr ? std::fclose(out) == 0 : close(fd) == 0;
    EVP_PKEY_free(key);
    Signing::PublicKey publicKey{};
    std::string error;
    if (!written || !closed || !Signing::PublicKeyOf(path, publicKey, error)) {
        unlink(path.c_str());
        return Fail("cannot write " + path);
    }
    std::cout << Signing::FormatPublicKey(publicKey) << std::endl;
    return 0;
}

// A decimal number from 1 on.
bool ParsePositive(const std::string& text, std::uint64_t& value)
{
    std::uint64_t number = 0;
    if (!TextCodes::ParseDecimal(text, UINT64_MAX, number) || number == 0)
        return false;
    value = number;
    return true;
}

int WriteStatement(const std::vector<std::string>& args)
{
    // KEY.pem FILE then options
    if (args.size() < 2)
        return Usage();
    Signing::ReleaseStatement statement;
    statement.mPlatform = Signing::kNativePlatform;
    std::uint64_t counter = 0;
    std::uint64_t expiryDays = kDefaultExpiryDays;
    bool expiryGiven = false;
    for (std::size_t i = 2; i < args.size(); i += 2) {
        const std::string& option = args[i];
        if (option == "--no-expiry" && !expiryGiven) {
            expiryDays = 0;
            expiryGiven = true;
            i -= 1;  // a flag: the next option follows at once
            continue;
        }
        if (i + 1 >= args.size())
            return Usage();
        const std::string& value = args[i + 1];
        if (option == "--type")
            statement.mType = value;
        else if (option == "--sku")
            statement.mProductSku = value;
        else if (option == "--version")
            statement.mVersion = value;
        else if (option == "--product-id")
            statement.mProductId = value;
        else if (option == "--platform")
            statement.mPlatform = value;
        else if (option == "--counter" || (option == "--expiry-days" && !expiryGiven)) {
            if (!ParsePositive(value, option == "--counter" ? counter : expiryDays))
                return Fail(option + " is a number from 1 on: " + value);
            expiryGiven = expiryGiven || option == "--expiry-days";
        } else {
            return Usage();
        }
    }
    if (statement.mType.empty() || statement.mProductSku.empty() || statement.mVersion.empty())
        return Usage();
    std::string error;
    if (!Signing::DescribeInstaller(args[1], statement, error))
        return Fail(error);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    statement.mPublished = now;
    statement.mCounter = counter > 0 ? counter : static_cast<std::uint64_t>(now);
    if (expiryDays > 0)
        statement.mExpires = now + static_cast<std::int64_t>(expiryDays) * 86400;
    if (!Signing::WriteSignedStatement(args[0], statement, args[1] + Signing::kStatementSuffix, error))
        return Fail(args[1] + ": " + error);
    return 0;
}

// Why `document` must not replace the keys document at `path`, or why it would stop every update
// (unless `force`): "" when it may be written. A document that has expired, or whose version is not
// above the one it replaces, would be refused by every updater that saw the one before.
std::string KeysDocumentProblem(const Signing::KeysDocument& document, const std::string& path, bool force)
{
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (document.mExpires <= now)
        return "the document's expiry " + Signing::FormatUtcTime(document.mExpires) + " has passed";
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::string bytes(Signing::kMaxKeysDocumentBytes + 1, '\0');
        in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        Signing::KeysDocument before;
        std::string ignored;
        if (Signing::ParseKeysDocument(bytes, before, ignored) && before.mVersion >= document.mVersion)
            return path + " holds version " + std::to_string(before.mVersion) +
                   "; updaters that saw it refuse a lower or equal version: give --version " +
                   std::to_string(before.mVersion + 1) + " or more";
    }
    if (!force && Signing::UnexpiredKeys(document, now).empty())
        return "the document lists no key that is valid now, so updaters would refuse every release; give "
               "--force to revoke every release key";
    return "";
}

int WriteKeysDocument(const std::vector<std::string>& args)
{
    // ROOT.pem OUT then options
    if (args.size() < 2)
        return Usage();
    Signing::KeysDocument document;
    bool haveVersion = false;
    bool haveExpiry = false;
    bool force = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& option = args[i];
        const std::size_t left = args.size() - i - 1;
        if (option == "--version" && left >= 1 && !haveVersion) {
            const std::string& text = args[++i];
            if (!ParsePositive(text, document.mVersion))
                return Fail("the version is a number from 1 on: " + text);
            haveVersion = true;
        } else if (option == "--expires" && left >= 1 && !haveExpiry) {
            if (!Signing::ParseUtcTime(args[++i], document.mExpires))
                return Fail("not a time YYYY-MM-DDTHH:MM:SSZ: " + args[i]);
            haveExpiry = true;
        } else if (option == "--force" && !force) {
            force = true;
        } else if (option == "--key" && left >= 2) {
            Signing::ListedKey listed;
            std::string error;
            if (!ReadKeyArgument(args[i + 1], listed.mKey, error))
                return Fail(error);
            if (!Signing::ParseUtcTime(args[i + 2], listed.mExpires))
                return Fail("not a time YYYY-MM-DDTHH:MM:SSZ: " + args[i + 2]);
            document.mKeys.push_back(listed);
            i += 2;
        } else {
            return Usage();
        }
    }
    if (!haveVersion || !haveExpiry)
        return Usage();
    const std::string problem = KeysDocumentProblem(document, args[1], force);
    if (!problem.empty())
        return Fail(problem);
    std::string error;
    if (!Signing::WriteSignedKeysDocument(args[0], document, args[1], error))
        return Fail(error);
    return 0;
}

int CheckKeysDocument(const std::string& rootKeyWord, const std::string& path)
{
    Signing::PublicKey root{};
    std::string error;
    if (!ReadKeyArgument(rootKeyWord, root, error))
        return Fail(error);
    const auto readFile = [](const std::string& name, std::size_t limit, std::string& bytes) {
        std::ifstream in(name, std::ios::binary);
        bytes.assign(limit + 1, '\0');
        in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        return static_cast<bool>(in) || in.eof();
    };
    std::string bytes;
    std::string signature;
    if (!readFile(path, Signing::kMaxKeysDocumentBytes, bytes) ||
        !readFile(path + Signing::kSignatureSuffix, 64, signature))
        return Fail("cannot read " + path + " and " + path + Signing::kSignatureSuffix);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    Signing::KeysDocument document;
    if (!Signing::AcceptKeysDocument({root}, bytes, signature, now, 0, document, error))
        return Fail(error);
    std::cout << "version " << document.mVersion << ", expires " << Signing::FormatUtcTime(document.mExpires) << "\n";
    for (const Signing::ListedKey& listed : document.mKeys)
        std::cout << "key " << Signing::FormatPublicKey(listed.mKey) << " until "
                  << Signing::FormatUtcTime(listed.mExpires) << (listed.mExpires <= now ? " (expired)" : "") << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << kHelp;
        return 0;
    }
    if (args.size() == 2 && args[0] == "--public") {
        Signing::PublicKey key{};
        std::string error;
        if (!Signing::PublicKeyOf(args[1], key, error))
            return Fail(error);
        std::cout << Signing::FormatPublicKey(key) << std::endl;
        return 0;
    }
    if (args.size() == 2 && args[0] == "--new-key")
        return NewKey(args[1]);
    if (!args.empty() && args[0] == "--keys-document")
        return WriteKeysDocument({args.begin() + 1, args.end()});
    if (args.size() == 3 && args[0] == "--check-keys-document")
        return CheckKeysDocument(args[1], args[2]);
    if (!args.empty() && args[0] == "--statement")
        return WriteStatement({args.begin() + 1, args.end()});
    if (args.size() < 2) {
        std::cerr << kUsage;
        return 2;
    }
    int status = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string error;
        if (!Signing::SignFile(args[0], args[i], args[i] + Signing::kSignatureSuffix, error)) {
            std::cerr << "sign-release: " << error << std::endl;
            status = 1;
        }
    }
    return status;
}
