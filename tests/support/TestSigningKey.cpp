#include "TestSigningKey.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

namespace Vandrel::TestSupport {

TestSigningKey::TestSigningKey(const std::string& folder, const std::string& name)
    : privateKeyPath(folder + "/" + name + ".pem")
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::FILE* out = std::fopen(privateKeyPath.c_str(), "wb");
    const bool written = key && out && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (out)
        std::fclose(out);
    EVP_PKEY_free(key);
    std::string error;
    if (!written || !Signing::PublicKeyOf(privateKeyPath, publicKey, error))
        ADD_FAILURE() << "cannot make a test signing key: " << error;
    publicKeyHex = Signing::FormatPublicKey(publicKey);
}

void TestSigningKey::Sign(const std::string& path) const
{
    std::string error;
    if (!Signing::SignFile(privateKeyPath, path, path + Signing::kSignatureSuffix, error))
        ADD_FAILURE() << error;
}

}  // namespace Vandrel::TestSupport
