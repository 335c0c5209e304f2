#pragma once
// TestSigningKey: a fresh Ed25519 key pair made at test time, its private half written as a PEM file
// into a folder of the test, for signing test releases and configuring whoever verifies them (the
// updater's trusted keys are set with ScopedSetting(Signing::TrustedKeysSetting(), ...)).

#include "ReleaseSignature.h"
#include "ReleaseStatement.h"
#include "TestHttpServer.h"

#include <cstdint>
#include <string>

namespace Vandrel::TestSupport {

struct TestSigningKey {
    std::string privateKeyPath;  // PEM
    Signing::PublicKey publicKey{};
    std::string publicKeyHex;  // 64 hex digits

    // Writes "<folder>/<name>.pem"; fails the calling test (ADD_FAILURE) when OpenSSL cannot.
    TestSigningKey(const std::string& folder, const std::string& name = "signing-key");
    // Signs `path` into "<path>.sig".
    void Sign(const std::string& path) const;
    // Writes the signed release statement of the file at `path` ("<path>.statement" and its ".sig"):
    // `statement`, with the file's name, size, SHA-256 and MD5 filled in where left empty (zero).
    void SignStatement(const std::string& path, Signing::ReleaseStatement statement) const;
    // The canonical bytes of `statement` and their signature by this key; fails the calling test
    // (ADD_FAILURE) when the statement cannot be written.
    Signing::SignedBytes SignedStatement(const Signing::ReleaseStatement& statement) const;
};

// Routes `answerPath` of `server` to a resource answer that lists the one release `element` (a JSON
// object text) with its signed `statement` in the members "statement" (base64) and
// "statement_signature" (hex), as the resource server answers.
void ServeSignedRelease(TestHttpServer& server, const std::string& answerPath, std::string element,
                        const Signing::SignedBytes& statement);

// A statement of the release `version` of the product (`type`, `sku`) for the platform "mac", published
// now, with `counter`; the installer's fields are left empty (see SignStatement).
Signing::ReleaseStatement TestStatement(const std::string& type, const std::string& sku, const std::string& version,
                                        std::uint64_t counter);

// Sets the installer's fields of `statement`: its file name `installer`, and the size, SHA-256 and MD5
// of its bytes `content`.
void SetInstaller(Signing::ReleaseStatement& statement, const std::string& installer, const std::string& content);

}  // namespace Vandrel::TestSupport
