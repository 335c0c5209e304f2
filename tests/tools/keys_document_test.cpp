/*
 * Tests how keys documents are written, signed, read and refused, and the exact UTC time form they
 * use. FormatKeysDocument produces the canonical bytes. AcceptKeysDocument checks the root-key
 * signature, the document's form, its expiry against a given now, and a version floor before it
 * fills a KeysDocument. UnexpiredKeys then filters the listed keys by time. The fixture makes
 * three signing keys in a temporary folder and signs bytes through a file there. The tables pair
 * each refused input with a fragment of its error, and each table ends with a near miss that is
 * accepted, so each refusal can come only from its row's one change.
 */
#include "KeysDocument.h"
#include "TempDir.h"
#include "TestSigningKey.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace Vandrel;
using TestSupport::ReadFile;

namespace {

// The fixed moment passed to every accept call, so expiry checks never depend on the clock.
const std::int64_t kNow = 1700000000;  // 2023-11-14T22:13:20Z
const std::int64_t kDay = 86400;
// 30 days after kNow (kNow + 2,592,000 s): documents and keys expiring then are current at kNow.
const std::int64_t kLater = kNow + 30 * kDay;

// An Ed25519 point of small order (the neutral element): ParsePublicKey refuses it.
const std::string kSmallOrderKey = "0100000000000000000000000000000000000000000000000000000000000000";

class KeysDocumentTest : public ::testing::Test {
protected:
    // Signs `bytes` with `key` (through a file of the test): the 64 signature bytes.
    std::string Sign(const TestSupport::TestSigningKey& key, const std::string& bytes)
    {
        // TestSigningKey::Sign works on a path, so the bytes go through the file "signed". Each
        // call overwrites it, and the signature is read back from the ".sig" file beside it.
        const std::string path = mDir.WriteFile("signed", bytes);
        key.Sign(path);
        return ReadFile(path + ".sig");
    }

    // A formatting failure is recorded with its message, but the bytes are still returned so the
    // test body runs on.
    std::string Canonical(const Signing::KeysDocument& document)
    {
        std::string bytes;
        std::string error;
        EXPECT_TRUE(Signing::FormatKeysDocument(document, bytes, error)) << error;
        return bytes;
    }

    TestSupport::TempDir mDir;
    // The keys are declared after mDir, and members are built in declaration order, so the folder
    // they are made in already exists.
    const TestSupport::TestSigningKey mRoot{mDir.Str(), "root"};
    const TestSupport::TestSigningKey mRelease{mDir.Str(), "release"};
    const TestSupport::TestSigningKey mOther{mDir.Str(), "other"};
};

TEST_F(KeysDocumentTest, CanonicalFormReadsBackAndListsOnlyUnexpiredKeys)
{
    Signing::KeysDocument document;
    document.mVersion = 12;
    document.mExpires = kLater;
    // mOther expires at kNow - kDay, one day past. It is still written and read back, but
    // UnexpiredKeys leaves it out.
    document.mKeys = {{mRelease.publicKey, kLater}, {mOther.publicKey, kNow - kDay}};
    const std::string bytes = Canonical(document);
    // Sorted by key, whatever order they were given in.
    const bool releaseFirst = mRelease.publicKeyHex < mOther.publicKeyHex;
    // Both key lines are built, and the expected text takes them in whichever order the two keys'
    // hex sorts. The time after each key is kLater or kNow - kDay in the exact UTC form.
    const std::string releaseLine = "key=" + mRelease.publicKeyHex + " 2023-12-14T22:13:20Z\n";
    const std::string otherLine = "key=" + mOther.publicKeyHex + " 2023-11-13T22:13:20Z\n";
    // Header, version, expires, then the keys: the reader's malformed-document table refuses any
    // other field order.
    EXPECT_EQ(bytes, "vandrel-keys 1\nversion=12\nexpires=2023-12-14T22:13:20Z\n" +
                         (releaseFirst ? releaseLine + otherLine : otherLine + releaseLine));

    Signing::KeysDocument read;
    std::string error;
    // Only one of the given roots needs to have made the signature. A highestSeen of 12, equal to
    // the document's version, is no obstacle.
    ASSERT_TRUE(Signing::AcceptKeysDocument({mOther.publicKey, mRoot.publicKey}, bytes, Sign(mRoot, bytes), kNow, 12,
                                            read, error))
        << error;
    EXPECT_EQ(read.mVersion, 12u);
    EXPECT_EQ(read.mExpires, kLater);
    // Reading keeps every listed key, the expired one included; only UnexpiredKeys filters by
    // time.
    ASSERT_EQ(read.mKeys.size(), 2u);
    // The expired key is listed but not trusted.
    EXPECT_EQ(Signing::UnexpiredKeys(read, kNow), std::vector<Signing::PublicKey>{mRelease.publicKey});

    // A document that revokes every key is a valid document.
    document.mKeys.clear();
    // With no keys the document is just its three header lines.
    EXPECT_EQ(Canonical(document), "vandrel-keys 1\nversion=12\nexpires=2023-12-14T22:13:20Z\n");
}

TEST_F(KeysDocumentTest, RefusesWhatTheRootKeyDidNotSignOrThatIsNoLongerCurrent)
{
    Signing::KeysDocument document;
    document.mVersion = 5;
    document.mExpires = kLater;
    document.mKeys = {{mRelease.publicKey, kLater}};
    const std::string bytes = Canonical(document);
    const std::string signature = Sign(mRoot, bytes);
    // Expires equals kNow exactly, so the "expired at this moment" row shows that expiry at the
    // present second already counts.
    document.mExpires = kNow;
    const std::string expired = Canonical(document);
    std::string flipped = signature;
    // Flipping one bit of byte 10 keeps the signature 64 bytes long, so only verification can
    // reject it.
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    struct Row {
        const char* desc;
        std::vector<Signing::PublicKey> roots;
        std::string bytes;
        std::string signature;
        // highestSeen is the floor the document's version must not fall below.
        std::uint64_t highestSeen;
        const char* reason;
    } rows[] = {
        {"a bad signature", {mRoot.publicKey}, bytes, flipped, 0, "does not verify"},
        {"a short signature", {mRoot.publicKey}, bytes, signature.substr(1), 0, "does not verify"},
        {"another root key", {mOther.publicKey}, bytes, signature, 0, "does not verify"},
        {"signed by a release key", {mRoot.publicKey}, bytes, Sign(mRelease, bytes), 0, "does not verify"},
        {"no root key", {}, bytes, signature, 0, "no root key"},
        {"one byte more than signed", {mRoot.publicKey}, bytes + "\n", signature, 0, "does not verify"},
        {"expired at this moment", {mRoot.publicKey}, expired, Sign(mRoot, expired), 0, "expired at"},
        {"a lower version than seen", {mRoot.publicKey}, bytes, signature, 6, "older than version 6"},
    };
    // Each row differs from the accepted combination of bytes, signature and root key in exactly
    // one respect.
    for (const Row& row : rows) {
        Signing::KeysDocument read;
        std::string error;
        EXPECT_FALSE(
            Signing::AcceptKeysDocument(row.roots, row.bytes, row.signature, kNow, row.highestSeen, read, error))
            << row.desc;
        // The error must contain the row's own fragment, so a refusal for another reason fails the
        // row.
        EXPECT_NE(error.find(row.reason), std::string::npos) << row.desc << ": " << error;
    }
    // The same version as seen before is the document seen before: accepted.
    Signing::KeysDocument read;
    std::string error;
    // Version 5 with highestSeen 5 is accepted: only a strictly lower version is refused.
    EXPECT_TRUE(Signing::AcceptKeysDocument({mRoot.publicKey}, bytes, signature, kNow, 5, read, error)) << error;
}

TEST_F(KeysDocumentTest, SignedButMalformedDocumentsAreRefused)
{
    // a and b are the two keys' hex in ascending order, so "key=a" then "key=b" is the one sorted
    // order.
    const std::string a = mRelease.publicKeyHex < mOther.publicKeyHex ? mRelease.publicKeyHex : mOther.publicKeyHex;
    const std::string b = mRelease.publicKeyHex < mOther.publicKeyHex ? mOther.publicKeyHex : mRelease.publicKeyHex;
    const std::string head = "vandrel-keys 1\nversion=3\nexpires=2030-01-01T00:00:00Z\n";
    const std::string until = " 2030-01-01T00:00:00Z\n";
    // The same key as a with its hex in capitals, so its refusal shows that only lowercase hex is
    // read.
    std::string upper = a;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string manyKeys = head;
    // i runs from 0 through kMaxListedKeys inclusive, giving kMaxListedKeys + 1 key lines, one
    // past the bound.
    for (std::size_t i = 0; i <= Signing::kMaxListedKeys; ++i)
        manyKeys += "key=" + a + until;
    const struct Row {
        const char* desc;
        std::string bytes;
    } rows[] = {
        {"empty", ""},
        {"another header", "vandrel-keys 2\nversion=3\nexpires=2030-01-01T00:00:00Z\n"},
        {"no line end at the end", head + "key=" + a + until.substr(0, until.size() - 1)},
        {"carriage returns", "vandrel-keys 1\r\nversion=3\r\nexpires=2030-01-01T00:00:00Z\r\n"},
        {"no expiry", "vandrel-keys 1\nversion=3\n"},
        {"fields out of order", "vandrel-keys 1\nexpires=2030-01-01T00:00:00Z\nversion=3\n"},
        {"version twice", "vandrel-keys 1\nversion=3\nversion=4\nexpires=2030-01-01T00:00:00Z\n"},
        {"version 0", "vandrel-keys 1\nversion=0\nexpires=2030-01-01T00:00:00Z\n"},
        {"a leading zero", "vandrel-keys 1\nversion=03\nexpires=2030-01-01T00:00:00Z\n"},
        {"a signed version", "vandrel-keys 1\nversion=+3\nexpires=2030-01-01T00:00:00Z\n"},
        {"a version past 64 bits", "vandrel-keys 1\nversion=18446744073709551616\nexpires=2030-01-01T00:00:00Z\n"},
        {"a date that does not exist", "vandrel-keys 1\nversion=3\nexpires=2030-02-30T00:00:00Z\n"},
        {"a time with a zone", "vandrel-keys 1\nversion=3\nexpires=2030-01-01T00:00:00+01:00\n"},
        {"an unknown field", head + "comment=x\n"},
        {"an empty line", head + "\n"},
        {"a key twice", head + "key=" + a + until + "key=" + a + until},
        {"keys out of order", head + "key=" + b + until + "key=" + a + until},
        {"a key without expiry", head + "key=" + a + "\n"},
        {"a key in capitals", head + "key=" + upper + until},
        {"a key of small order", head + "key=" + kSmallOrderKey + until},
        {"a short key", head + "key=" + a.substr(2) + until},
        {"too many keys", manyKeys},
        {"too long", head + std::string(Signing::kMaxKeysDocumentBytes, 'x') + "\n"},
        {"a NUL byte", head + "key=" + a + " 2030-01-01T00:00:00Z" + std::string(1, '\0') + "\n"},
    };
    for (const Row& row : rows) {
        Signing::KeysDocument read;
        std::string error;
        // Every row carries a valid root signature over its own bytes, and highestSeen is 0, so
        // the refusal can come only from the content.
        EXPECT_FALSE(
            Signing::AcceptKeysDocument({mRoot.publicKey}, row.bytes, Sign(mRoot, row.bytes), kNow, 0, read, error))
            << row.desc;
        // Only the presence of a message is checked here, not its wording.
        EXPECT_FALSE(error.empty()) << row.desc;
    }
    // The rows' common head is itself a valid document.
    Signing::KeysDocument read;
    std::string error;
    // The head with the two keys in sorted order is accepted, so the rows that build on head fail
    // for their own additions.
    EXPECT_TRUE(Signing::AcceptKeysDocument({mRoot.publicKey}, head + "key=" + a + until + "key=" + b + until,
                                            Sign(mRoot, head + "key=" + a + until + "key=" + b + until), kNow, 0, read,
                                            error))
        << error;
}

TEST_F(KeysDocumentTest, WriterRefusesWhatTheReaderWouldRefuse)
{
    Signing::PublicKey smallOrder{};
    std::string error;
    ASSERT_FALSE(Signing::ParsePublicKey(kSmallOrderKey, smallOrder, error));
    // ParsePublicKey refuses the hex and gives no key, so the same bytes are set by hand to hand
    // the writer a key the reader never yields.
    smallOrder[0] = 1;
    // Each KeysDocument is aggregate-initialised as version, expiry, keys.
    const struct Row {
        const char* desc;
        Signing::KeysDocument document;
    } rows[] = {
        {"version 0", {0, kLater, {}}},
        {"a key twice", {1, kLater, {{mRelease.publicKey, kLater}, {mRelease.publicKey, kNow}}}},
        {"a key of small order", {1, kLater, {{smallOrder, kLater}}}},
        {"a time before 1970", {1, -1, {}}},
    };
    for (const Row& row : rows) {
        std::string bytes;
        EXPECT_FALSE(Signing::FormatKeysDocument(row.document, bytes, error)) << row.desc;
        // WriteSignedKeysDocument must refuse the same documents as FormatKeysDocument.
        EXPECT_FALSE(
            Signing::WriteSignedKeysDocument(mRoot.privateKeyPath, row.document, mDir.Str() + "/keys.txt", error))
            << row.desc;
    }
    // No keys.txt is created, so the writer checks the document before it writes anything.
    EXPECT_FALSE(boost::filesystem::exists(mDir.Path() / "keys.txt"));
}

// The one time form of keys documents and release statements.
TEST(UtcTimeTest, ReadsOnlyTheExactFormOfARealTime)
{
    // A seconds value of -1 marks a text that must be refused.
    const struct Row {
        const char* text;
        std::int64_t seconds;  // -1: refused
    } rows[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2000-02-29T12:34:56Z", 951827696},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"1969-12-31T23:59:59Z", -1},
        {"2001-02-29T00:00:00Z", -1},
        {"2000-13-01T00:00:00Z", -1},
        {"2000-01-01T24:00:00Z", -1},
        {"2000-01-01T00:00:60Z", -1},
        {"2000-01-01 00:00:00Z", -1},
        {"2000-01-01T00:00:00", -1},
        {"2000-1-01T00:00:00Z", -1},
    };
    for (const Row& row : rows) {
        std::int64_t seconds = -1;
        // The parse result must match the row, and seconds is only compared for accepted rows.
        EXPECT_EQ(Signing::ParseUtcTime(row.text, seconds), row.seconds >= 0) << row.text;
        if (row.seconds >= 0) {
            EXPECT_EQ(seconds, row.seconds) << row.text;
            // Formatting the parsed seconds must give back the identical text, so each accepted
            // time has exactly one spelling.
            EXPECT_EQ(Signing::FormatUtcTime(seconds), row.text);
        }
    }
    // Times before 1970 are written (a writer names them when it refuses them); only years past 9999
    // or before 0 have no form.
    EXPECT_EQ(Signing::FormatUtcTime(-1), "1969-12-31T23:59:59Z");
    // The first second of year 0 is the lowest value with a form; one second earlier yields the
    // empty string.
    EXPECT_EQ(Signing::FormatUtcTime(-62167219200), "0000-01-01T00:00:00Z");
    EXPECT_EQ(Signing::FormatUtcTime(-62167219201), "");
    // 253402300800 is one second after 253402300799, the last second of year 9999, so it has no
    // form.
    EXPECT_EQ(Signing::FormatUtcTime(253402300800), "");
}

}  // namespace
