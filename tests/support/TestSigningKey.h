#pragma once
// TestSigningKey: a fresh Ed25519 key pair made at test time, its private half written as a PEM file
// into a folder of the test, for signing test releases and configuring whoever verifies them.

#include "ReleaseSignature.h"

#include <string>
#include <vector>

namespace Vandrel::TestSupport {

struct TestSigningKey {
    std::string privateKeyPath;  // PEM
    Signing::PublicKey publicKey{};
    std::string publicKeyHex;    // 64 hex digits

    // Writes "<folder>/<name>.pem"; fails the calling test (ADD_FAILURE) when OpenSSL cannot.
    TestSigningKey(const std::string& folder, const std::string& name = "signing-key");
    // Signs `path` into "<path>.sig".
    void Sign(const std::string& path) const;
};

// Sets the keys that downloaded installers must be signed with for its lifetime, then restores the
// previous ones. Use it from the test's own thread while no install job runs.
class ScopedTrustedKeys {
public:
    explicit ScopedTrustedKeys(const std::vector<Signing::PublicKey>& keys) : mPrevious(Signing::TrustedPublicKeys())
    {
        Signing::SetTrustedPublicKeys(keys);
    }
    ~ScopedTrustedKeys() { Signing::SetTrustedPublicKeys(mPrevious); }
    ScopedTrustedKeys(const ScopedTrustedKeys&) = delete;
    ScopedTrustedKeys& operator=(const ScopedTrustedKeys&) = delete;

private:
    std::vector<Signing::PublicKey> mPrevious;
};

} // namespace Vandrel::TestSupport
