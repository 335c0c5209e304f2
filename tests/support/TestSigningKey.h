#pragma once
// TestSigningKey: a fresh Ed25519 key pair made at test time, its private half written as a PEM file
// into a folder of the test, for signing test releases and configuring whoever verifies them (the
// updater's trusted keys are set with ScopedSetting(Signing::TrustedKeysSetting(), ...)).

#include "ReleaseSignature.h"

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
};

}  // namespace Vandrel::TestSupport
