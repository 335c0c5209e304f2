#include "ReleaseSignature.h"
#include "TempDir.h"
#include "TestSigningKey.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Vandrel;

TEST(ReleaseSignatureTest, VerifiesOnlyTheMakersSignatureOverTheExactBytes)
{
    TestSupport::TempDir dir;
    const TestSupport::TestSigningKey maker(dir.Str(), "maker");
    const TestSupport::TestSigningKey other(dir.Str(), "other");
    const std::string file = dir.WriteFile("release.zip", std::string("PK\0\3 bytes", 11));
    maker.Sign(file);
    const std::string signature = file + ".sig";
    struct Row {
        const char* desc;
        std::vector<Signing::PublicKey> keys;
        std::string content;
        bool verifies;
    };
    const std::string original = TestSupport::ReadFile(file);
    const Row rows[] = {
        {"maker's key", {maker.publicKey}, original, true},
        {"one of several keys", {other.publicKey, maker.publicKey}, original, true},
        {"another key", {other.publicKey}, original, false},
        {"no key", {}, original, false},
        {"one byte changed", {maker.publicKey}, std::string("PK\0\3 bytez", 11), false},
        {"one byte more", {maker.publicKey}, original + "x", false},
    };
    for (const Row& row : rows) {
        dir.WriteFile("release.zip", row.content);
        std::string error;
        EXPECT_EQ(Signing::VerifyDetachedSignature(row.keys, file, signature, error), row.verifies) << row.desc;
        EXPECT_EQ(error.empty(), row.verifies) << row.desc << ": " << error;
    }
    dir.WriteFile("release.zip", original);
    std::string error;
    dir.WriteFile("release.zip.sig", TestSupport::ReadFile(signature).substr(0, 63));
    EXPECT_FALSE(Signing::VerifyDetachedSignature({maker.publicKey}, file, signature, error)) << "short signature";
    EXPECT_FALSE(Signing::VerifyDetachedSignature({maker.publicKey}, file, file + ".missing", error));
}

TEST(ReleaseSignatureTest, PublicKeysAreReadAsHexOrPem)
{
    TestSupport::TempDir dir;
    const TestSupport::TestSigningKey maker(dir.Str());
    Signing::PublicKey key{};
    std::string error;
    ASSERT_TRUE(Signing::ParsePublicKey(maker.publicKeyHex, key, error)) << error;
    EXPECT_EQ(key, maker.publicKey);
    const std::string pem = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA" + std::string(43, 'A') + "=\n-----END PUBLIC KEY-----\n";
    ASSERT_TRUE(Signing::ParsePublicKey(pem, key, error)) << error;
    EXPECT_EQ(Signing::FormatPublicKey(key), std::string(64, '0'));
    for (const std::string bad : {std::string(63, 'a'), std::string(64, 'g'), std::string("-----BEGIN PUBLIC KEY-----\n")})
        EXPECT_FALSE(Signing::ParsePublicKey(bad, key, error)) << bad;
}
