/*
 * Sets up the process-wide Poco client TLS once. It installs a handler that answers every key
 * passphrase request with an empty passphrase and one that logs and rejects invalid certificates.
 * It then builds a client context that trusts the carried authorities. The context needs those
 * authorities in a file, so candidate folders are tried in turn: a temporary file is created
 * exclusively there, filled, handed to the context, and removed when the attempt ends. The first
 * folder that works supplies the context. If none does, the handlers stay installed without one.
 */
#include "SSLContextInitializer.h"

#include "Certificates.h"
#include "FileUtils.h"
#include "logger/LogCategories.h"
#include "resources.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Net/PrivateKeyFactory.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace Poco::Vandrel {

namespace {

const char* const kFactoryName = "MyEmptyPassphraseHandler";
const char* const kCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
const int kVerificationDepth = 9;

// Writes every carried certificate to `path`, which must not exist yet: the file is created
// exclusively and never through a link, so nobody else can put certificates of their own in it.
void WriteCertificateFile(const std::string& path)
{
    // O_EXCL fails if the path already exists and O_NOFOLLOW fails if its last part is a link.
    // Mode 0600 keeps the file to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "w");
    if (!file) {
        // When fdopen fails, the descriptor is closed here so it does not leak.
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error(kCertificateFileNotOpened + path);
    }
    bool written = true;
    for (const std::string& certificate : Certificates::AuthoritiesSetting().Get())
        written = written && std::fwrite(certificate.data(), 1, certificate.size(), file) == certificate.size();
    // fclose runs even after a failed write, so the file is always closed. A failure to flush on
    // close also counts as not written.
    written = (std::fclose(file) == 0) && written;
    if (!written)
        throw std::runtime_error(kCertificateFileNotOpened + path);
}

std::string FormatTime(const Poco::DateTime& time)
{
    return Poco::DateTimeFormatter::format(time, Poco::DateTimeFormat::HTTP_FORMAT);
}

}  // namespace

SSLContextInitializer::SSLContextInitializer()
{
    Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();
    // The factory registered below marks the set-up as done, so a later construction returns here
    // without touching the manager again.
    if (manager.privateKeyFactoryMgr().hasFactory(kFactoryName))
        return;
    ::Vandrel::Log(::Vandrel::LogCategory::kInit, ::Vandrel::debug, kTlsSetupStarted);

    Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr passphrase(new MyEmptyPassphraseHandler(false));
    Poco::Net::SSLManager::InvalidCertificateHandlerPtr reject(new MyRejectCertificateHandler(false));
    // The handlers go in first, so that they are in place even when no context can be built.
    manager.initializeClient(passphrase, reject, Poco::Net::Context::Ptr());
    manager.privateKeyFactoryMgr().setFactory(kFactoryName,
                                              new Poco::Net::PrivateKeyFactoryImpl<MyEmptyPassphraseHandler>());

    // The second initializeClient replaces the first call's empty context with the built one,
    // keeping the same handlers.
    if (Poco::Net::Context::Ptr context = CreateClientContextFromCandidates())
        manager.initializeClient(passphrase, reject, context);
}

SSLContextInitializer::~SSLContextInitializer() = default;

std::vector<std::string> SSLContextInitializer::CandidateFolders()
{
    // An empty folder lets the temporary file go to the system temp folder, which the success log
    // names in its place. The resources folder is tried next, then the home folder.
    return {"", ::Vandrel::Resources::getInstance().GetResourcesFolder(), ::Vandrel::FileUtils::ExpandHome("~/")};
}

Poco::Net::Context::Ptr SSLContextInitializer::CreateClientContext(const std::string& folder)
{
    Poco::TemporaryFile file(folder);  // removes the file when this attempt ends
    WriteCertificateFile(file.path());
    // The certificate file is passed as the context's CA location, with relaxed verification, a
    // chain depth of kVerificationDepth and the library's default authorities also loaded. The
    // OpenSSL cipher string excludes anonymous DH, low, export and MD5 suites and orders the rest
    // by strength.
    return new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", file.path(),
                                  Poco::Net::Context::VERIFY_RELAXED, kVerificationDepth, true, kCipherList);
}

Poco::Net::Context::Ptr SSLContextInitializer::CreateClientContextFromCandidates()
{
    for (const std::string& folder : CandidateFolders()) {
        // Any exception from this folder is turned into a message and logged, and the loop moves
        // on to the next folder.
        std::string message;
        try {
            Poco::Net::Context::Ptr context = CreateClientContext(folder);
            ::Vandrel::Log(::Vandrel::LogCategory::kInit, ::Vandrel::info, kTlsContextReady,
                           folder.empty() ? Poco::Path::temp() : folder);
            return context;
        } catch (const Poco::Exception& e) {
            message = e.displayText();
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
            message = "unknown exception";
        }
        ::Vandrel::Log(::Vandrel::LogCategory::kInit, ::Vandrel::error, kTlsAttemptFailed, message);
    }
    // Every folder failed: the empty pointer tells the constructor to keep the handler-only
    // set-up.
    return {};
}

MyEmptyPassphraseHandler::MyEmptyPassphraseHandler(bool onServerSide)
    : Poco::Net::PrivateKeyPassphraseHandler(onServerSide)
{
}

MyEmptyPassphraseHandler::~MyEmptyPassphraseHandler() = default;

void MyEmptyPassphraseHandler::onPrivateKeyRequested(const void*, std::string& passphrase)
{
    passphrase.clear();
}

MyRejectCertificateHandler::MyRejectCertificateHandler(bool handleErrorsOnServerSide)
    : Poco::Net::InvalidCertificateHandler(handleErrorsOnServerSide)
{
}

MyRejectCertificateHandler::~MyRejectCertificateHandler() = default;

void MyRejectCertificateHandler::onInvalidCertificate(const void*, Poco::Net::VerificationErrorArgs& args)
{
    const Poco::Crypto::X509Certificate& certificate = args.certificate();
    ::Vandrel::Log(::Vandrel::LogCategory::kWeb, ::Vandrel::error, kCertificateRejected, "error: ", args.errorMessage(),
                   "; error number: ", args.errorNumber(), "; depth: ", args.errorDepth(),
                   "; issuer: ", certificate.issuerName(), "; subject: ", certificate.subjectName(),
                   "; common name: ", certificate.commonName(), "; valid from: ", FormatTime(certificate.validFrom()),
                   "; expires: ", FormatTime(certificate.expiresOn()), "; now: ", FormatTime(Poco::DateTime()));
    // The error is not ignored, so after logging the certificate details the handshake fails.
    args.setIgnoreError(false);
}

}  // namespace Poco::Vandrel
