#pragma once
// TestCertificates: a certificate authority and server certificates made at test time with the
// openssl command (EC P-256 keys), as PEM files in a folder of the caller (normally a TempDir).
// Not thread-safe; create and use it on the test's thread.

#include "TestHttpServer.h"

#include <string>
#include <vector>

namespace Vandrel::TestSupport {

class TestCertificates {
public:
    // Creates the authority "Vandrel Test CA" in `folder`. Throws std::runtime_error (with the
    // command's output) when openssl fails.
    explicit TestCertificates(const std::string& folder);

    // The authority's certificate (PEM file).
    const std::string& CaFile() const { return mCaFile; }

    // A server certificate and key named `label` for `names` (DNS names or IP addresses; the
    // first is also the common name), valid from now for `days` days; a negative number makes a
    // certificate that has already expired. Signed by the authority, or self-signed.
    TlsIdentity MakeServer(const std::string& label, const std::vector<std::string>& names, int days = 30,
                           bool signedByCa = true) const;

    // Makes the process-wide default client TLS context trust the authority. The context must
    // exist already (construct Poco::Vandrel::SSLContextInitializer first).
    void TrustInThisProcess() const;

private:
    std::string mFolder;
    std::string mCaFile;
    std::string mCaKey;
};

// Runs `program` with `arguments` (no shell) and returns its standard output and error; throws
// std::runtime_error with that output when it exits with a non-zero status.
std::string RunProgram(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace Vandrel::TestSupport
