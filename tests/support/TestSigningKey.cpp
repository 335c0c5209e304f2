/*
 * Creates an Ed25519 key pair with OpenSSL, writes the private half as a PEM file and signs test
 * files, release statements and byte strings through the Signing functions, which all take that
 * PEM path. Each failure is reported with ADD_FAILURE, so the calling test is marked failed but
 * goes on with whatever was produced. The free helpers build a statement, fill in its installer
 * fields, and route a resource answer that carries a signed statement.
 */
#include "TestSigningKey.h"

#include "Digests.h"
#include "Md5.h"
#include "TempDir.h"
#include "TextCodes.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <ctime>

namespace Vandrel::TestSupport {

TestSigningKey::TestSigningKey(const std::string& folder, const std::string& name)
    : privateKeyPath(folder + "/" + name + ".pem")
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::FILE* out = std::fopen(privateKeyPath.c_str(), "wb");
    // written is false when key generation fails, the file cannot be opened or
    // PEM_write_PrivateKey does not return 1.
    const bool written = key && out && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // The file is closed and the key freed on every path, before the public key is read back from
    // the file.
    if (out)
        std::fclose(out);
    EVP_PKEY_free(key);
    std::string error;
    // PublicKeyOf runs only after a successful write, so error stays empty when an OpenSSL step
    // failed.
    if (!written || !Signing::PublicKeyOf(privateKeyPath, publicKey, error))
        ADD_FAILURE() << "cannot make a test signing key: " << error;
    // Formatted even after a failure, from the value-initialized publicKey.
    publicKeyHex = Signing::FormatPublicKey(publicKey);
}

void TestSigningKey::Sign(const std::string& path) const
{
    std::string error;
    if (!Signing::SignFile(privateKeyPath, path, path + Signing::kSignatureSuffix, error))
        ADD_FAILURE() << error;
}

void TestSigningKey::SignStatement(const std::string& path, Signing::ReleaseStatement statement) const
{
    const std::string bytes = ReadFile(path);
    // The name is what follows the last '/': "/tmp/t/Setup.dmg" gives "Setup.dmg". With no '/',
    // npos + 1 wraps to 0 and the whole path is used.
    if (statement.mInstaller.empty())
        statement.mInstaller = path.substr(path.rfind('/') + 1);
    // Zero counts as unset, so an explicit size of 0 is replaced by the file's real size.
    if (statement.mSize == 0)
        statement.mSize = bytes.size();
    if (statement.mSha256.empty())
        statement.mSha256 = Digests::Sha256Hex(bytes);
    if (statement.mMd5.empty())
        statement.mMd5 = Md5(bytes);
    std::string error;
    if (!Signing::WriteSignedStatement(privateKeyPath, statement, path + Signing::kStatementSuffix, error))
        ADD_FAILURE() << error;
}

Signing::SignedBytes TestSigningKey::SignedStatement(const Signing::ReleaseStatement& statement) const
{
    Signing::SignedBytes signedStatement;
    std::string error;
    // SignBytes runs only when formatting succeeded; on either failure the partly filled result is
    // still returned.
    if (!Signing::FormatReleaseStatement(statement, signedStatement.bytes, error) ||
        !Signing::SignBytes(privateKeyPath, signedStatement.bytes, signedStatement.signature, error))
        ADD_FAILURE() << error;
    return signedStatement;
}

void ServeSignedRelease(TestHttpServer& server, const std::string& answerPath, std::string element,
                        const Signing::SignedBytes& statement)
{
    // element must be non-empty and end with '}': {"id": 1} becomes {"id": 1, "statement": "...",
    // "statement_signature": "..."}.
    element.pop_back();  // the closing brace
    element += R"(, "statement": ")" + Signing::ToBase64(statement.bytes) + R"(", "statement_signature": ")" +
               TextCodes::ToHex(statement.signature) + R"("})";
    server.Route(answerPath, Reply::Text(200, R"({"resources": [)" + element + "]}"));
}

Signing::ReleaseStatement TestStatement(const std::string& type, const std::string& sku, const std::string& version,
                                        std::uint64_t counter)
{
    Signing::ReleaseStatement statement;
    statement.mType = type;
    statement.mProductSku = sku;
    statement.mPlatform = "mac";
    statement.mVersion = version;
    // Seconds since the epoch at the time of the call.
    statement.mPublished = static_cast<std::int64_t>(std::time(nullptr));
    statement.mCounter = counter;
    return statement;
}

void SetInstaller(Signing::ReleaseStatement& statement, const std::string& installer, const std::string& content)
{
    statement.mInstaller = installer;
    statement.mSize = content.size();
    statement.mSha256 = Digests::Sha256Hex(content);
    statement.mMd5 = Md5(content);
}

}  // namespace Vandrel::TestSupport
