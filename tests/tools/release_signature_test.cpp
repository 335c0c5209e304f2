/*
 * Tests detached Ed25519 signature checking and public key parsing. Each test signs with a
 * TestSigningKey made inside a TempDir, then rewrites the signed file or its signature between
 * calls, so that one change at a time decides the result. Keys that are points of small order or
 * out of range are refused when parsed. A signature must also be in reduced form to verify: adding
 * kOrder to its scalar half makes it fail.
 */
#include "ReleaseSignature.h"
#include "TempDir.h"
#include "TestSigningKey.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>

using namespace Vandrel;

TEST(ReleaseSignatureTest, VerifiesOnlyTheMakersSignatureOverTheExactBytes)
{
    TestSupport::TempDir dir;
    const TestSupport::TestSigningKey maker(dir.Str(), "maker");
    const TestSupport::TestSigningKey other(dir.Str(), "other");
    // The explicit length keeps the embedded NUL byte, which would otherwise end a plain C string.
    const std::string file = dir.WriteFile("release.zip", std::string("PK\0\3 bytes", 11));
    maker.Sign(file);
    // Sign writes the detached signature beside the file under this name, and every row below
    // checks against it.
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
        // Each row overwrites release.zip with its own bytes while the signature stays the one
        // made over the original, so only the content and the key list decide the result.
        dir.WriteFile("release.zip", row.content);
        std::string error;
        EXPECT_EQ(Signing::VerifyDetachedSignature(row.keys, file, signature, error), row.verifies) << row.desc;
        // error is fresh for each row and must be empty exactly when verification succeeds, so
        // every failure comes with a message.
        EXPECT_EQ(error.empty(), row.verifies) << row.desc << ": " << error;
    }
    // The original bytes are put back so that the two checks below can fail only because of the
    // signature file.
    dir.WriteFile("release.zip", original);
    std::string error;
    // The signature file is cut to 63 bytes, one short of a 64-byte Ed25519 signature.
    dir.WriteFile("release.zip.sig", TestSupport::ReadFile(signature).substr(0, 63));
    EXPECT_FALSE(Signing::VerifyDetachedSignature({maker.publicKey}, file, signature, error)) << "short signature";
    // A signature path that does not exist is refused as well.
    EXPECT_FALSE(Signing::VerifyDetachedSignature({maker.publicKey}, file, file + ".missing", error));
}

TEST(ReleaseSignatureTest, PublicKeysAreReadAsHexOrPem)
{
    TestSupport::TempDir dir;
    const TestSupport::TestSigningKey maker(dir.Str());
    Signing::PublicKey key{};
    std::string error;
    // publicKeyHex is the key written as hex digits, and it must parse to the same 32 bytes as
    // publicKey.
    ASSERT_TRUE(Signing::ParsePublicKey(maker.publicKeyHex, key, error)) << error;
    EXPECT_EQ(key, maker.publicKey);
    // The PEM form: the fixed prefix of an Ed25519 public key's DER encoding, then the 32 key bytes.
    std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    der.append(reinterpret_cast<const char*>(maker.publicKey.data()), maker.publicKey.size());
    unsigned char base64[64] = {};
    // The 44 DER bytes (12 of prefix, 32 of key) encode to 60 Base64 characters plus the
    // terminating NUL that EVP_EncodeBlock writes, which fits the 64-byte buffer.
    EVP_EncodeBlock(base64, reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    const std::string pem =
        "-----BEGIN PUBLIC KEY-----\n" + std::string(reinterpret_cast<char*>(base64)) + "\n-----END PUBLIC KEY-----\n";
    // The key is reset so the PEM parse must fill it itself rather than leave the hex result
    // standing.
    key = {};
    ASSERT_TRUE(Signing::ParsePublicKey(pem, key, error)) << error;
    EXPECT_EQ(key, maker.publicKey);
    // Refused: 63 hex digits, 64 characters that are not hex, and a PEM header with no body.
    for (const std::string& bad :
         {std::string(63, 'a'), std::string(64, 'g'), std::string("-----BEGIN PUBLIC KEY-----\n")})
        EXPECT_FALSE(Signing::ParsePublicKey(bad, key, error)) << bad;
}

TEST(ReleaseSignatureTest, KeysAndSignaturesThatMakeForgeriesPossibleAreRefused)
{
    // Points of small order: with such a key, signatures can be made without any private key.
    const struct {
        const char* desc;
        const char* hex;
    } badKeys[] = {
        {"all zero bytes (a point of order 4)", "0000000000000000000000000000000000000000000000000000000000000000"},
        {"the neutral point", "0100000000000000000000000000000000000000000000000000000000000000"},
        {"the point of order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"a coordinate not below the field's prime",
         "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    };
    for (const auto& row : badKeys) {
        Signing::PublicKey key{};
        std::string error;
        // Each key is refused at parse time, with the same message, before it could ever be used
        // to verify.
        EXPECT_FALSE(Signing::ParsePublicKey(row.hex, key, error)) << row.desc;
        EXPECT_NE(error.find("not a usable Ed25519 public key"), std::string::npos) << row.desc << ": " << error;
    }

    // An all-zero signature under the all-zero key "verified" for about one message in four.
    const Signing::PublicKey zeroKey{};
    const std::string zeroSignature(64, '\0');
    // If about one message in four passed, all 32 being refused by chance would be roughly a
    // one-in-ten-thousand event, so the loop reliably catches that behaviour.
    for (int i = 0; i < 32; ++i) {
        const std::string message = "release " + std::to_string(i);
        EXPECT_FALSE(Signing::VerifySignature({zeroKey}, reinterpret_cast<const unsigned char*>(message.data()),
                                              message.size(), zeroSignature))
            << message;
    }

    // A signature whose scalar is not reduced (S + L instead of S) is the same signature written
    // another way: refused, so a signature has exactly one form.
    TestSupport::TempDir dir;
    const TestSupport::TestSigningKey maker(dir.Str(), "maker");
    const std::string file = dir.WriteFile("release.zip", "release bytes");
    maker.Sign(file);
    const std::string signature = TestSupport::ReadFile(file + ".sig");
    // Checks the 13 bytes of "release bytes", the same text Sign covered in the file, against any
    // candidate signature.
    const auto verifies = [&](const std::string& candidate) {
        return Signing::VerifySignature({maker.publicKey}, reinterpret_cast<const unsigned char*>("release bytes"), 13,
                                        candidate);
    };
    ASSERT_TRUE(verifies(signature));
    // kOrder is added to the scalar half of the signature to build the unreduced form described
    // above.
    static const unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    std::string unreduced = signature;
    unsigned carry = 0;
    // Bytes 32 to 63 hold the scalar, least significant byte first; each byte sum passes its ninth
    // bit on as carry, so 0xf0 + 0xed writes 0xdd and carries 1.
    for (int i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<unsigned char>(unreduced[32 + i]) + kOrder[i] + carry;
        unreduced[32 + i] = static_cast<char>(sum & 0xFF);
        carry = sum >> 8;
    }
    EXPECT_FALSE(verifies(unreduced));
}
