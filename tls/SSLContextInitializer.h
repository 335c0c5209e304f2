#pragma once
// SSLContextInitializer: sets up, once per process, the default client TLS context of Poco's
// SSLManager that every HTTPS session uses.
//
// The first construction writes the carried certificates (Certificates) to a fresh temporary file
// and builds a client context that trusts them and the system's default authorities, verifies the
// server's certificate (chain and, for names that are not loopback ones, host name) and rejects an
// invalid one through MyRejectCertificateHandler, which logs why. Later constructions find the
// registered "MyEmptyPassphraseHandler" factory and do nothing. Construct it on the thread that
// starts the engine, before any request is made (the update manager derives from it). Failures
// are logged, never thrown; without a context, HTTPS requests fail as connection failures.

#include <Poco/Crypto/OpenSSLInitializer.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>

#include <string>
#include <vector>

namespace Poco::Vandrel {

// Log texts of the set-up (category "init") and of a rejected certificate (category "web").
inline constexpr const char* kTlsSetupStarted = "Setting up the TLS client context";
inline constexpr const char* kTlsContextReady = "TLS client context ready; trusted certificates read from ";
inline constexpr const char* kTlsAttemptFailed = "TLS client context not built: ";
inline constexpr const char* kCertificateFileNotOpened = "Cannot write the trusted certificates to ";
inline constexpr const char* kCertificateRejected = "Server certificate rejected: ";

class SSLContextInitializer : public Poco::Crypto::OpenSSLInitializer {
public:
    SSLContextInitializer();
    virtual ~SSLContextInitializer();

    // Folders tried in turn for the certificate file: "" (the system's temporary folder), the
    // resources folder ("" again while it is not defined, which logs an error), and "~/" with "~"
    // replaced by HOME when HOME is set.
    static std::vector<std::string> CandidateFolders();

    // A client context that trusts the carried certificates and the system's, built from a
    // temporary certificate file created in `folder` and removed before returning. Throws when
    // the file cannot be created or written, or the context cannot be built.
    static Poco::Net::Context::Ptr CreateClientContext(const std::string& folder);

    // CreateClientContext for each candidate folder until one works; each failure is logged. Null
    // when none works.
    static Poco::Net::Context::Ptr CreateClientContextFromCandidates();
};

// Answers a private-key passphrase request with the empty passphrase.
class MyEmptyPassphraseHandler : public Poco::Net::PrivateKeyPassphraseHandler {
public:
    explicit MyEmptyPassphraseHandler(bool onServerSide);
    ~MyEmptyPassphraseHandler() override;
    void onPrivateKeyRequested(const void* sender, std::string& passphrase) override;
};

// Refuses every certificate that fails verification, after one error line that names the error
// (message, number, depth) and the certificate (issuer, subject, common name, validity) and the
// current time. Runs on the thread that performs the TLS handshake.
class MyRejectCertificateHandler : public Poco::Net::InvalidCertificateHandler {
public:
    explicit MyRejectCertificateHandler(bool handleErrorsOnServerSide);
    ~MyRejectCertificateHandler() override;
    void onInvalidCertificate(const void* sender, Poco::Net::VerificationErrorArgs& args) override;
};

}  // namespace Poco::Vandrel
