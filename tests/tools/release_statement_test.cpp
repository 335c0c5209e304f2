/*
 * Tests the release statement, a text of key=value lines naming an installer with its size and
 * hashes, and optionally a channel, expiry, rollout schedule and deltas. FormatReleaseStatement
 * must produce exactly kSampleText for SampleStatement. ParseReleaseStatement must read whatever
 * is written back into an equal struct, and refuse each variation with an error that names the
 * cause. WriteSignedStatement and VerifyReleaseStatement bind the text to a maker's key, and
 * RolloutShare and IsExpired turn a statement and a time into a share or a verdict. The hash,
 * Base64 and hex helpers these rely on are checked last.
 */
#include "ReleaseStatement.h"
#include "TempDir.h"
#include "TestSigningKey.h"

#include "Digests.h"
#include "TextCodes.h"

#include <gtest/gtest.h>

using namespace Vandrel;

namespace {

// Fills every required member plus product id and expiry. Its formatted text is kSampleText, and
// several tests compare a round-tripped struct against it.
Signing::ReleaseStatement SampleStatement()
{
    Signing::ReleaseStatement s;
    s.mType = "soft";
    s.mProductSku = "DEMO-SAMPLE";
    s.mProductId = "1234";
    s.mPlatform = "mac";
    s.mVersion = "2.0.0";
    s.mInstaller = "SampleHost-2.0.0.zip";
    s.mSize = 123456;
    // Hex digits of the lengths the parser checks: 64 for SHA-256 and 32 for MD5.
    s.mSha256 = std::string(64, 'a');
    s.mMd5 = std::string(32, '0');
    s.mPublished = 1717243200;  // 2024-06-01T12:00:00Z
    s.mExpires = 1719835200;    // 2024-07-01T12:00:00Z
    s.mCounter = 1717243200;
    return s;
}

// The one canonical text: a versioned header line, then one key per line in ascending key order.
// Times are written as UTC with a trailing Z, and a line feed ends every line, the last one
// included.
const char* const kSampleText =
    "vandrel-release-statement 1\n"
    "counter=1717243200\n"
    "expires=2024-07-01T12:00:00Z\n"
    "installer=SampleHost-2.0.0.zip\n"
    "md5=00000000000000000000000000000000\n"
    "platform=mac\n"
    "product_id=1234\n"
    "product_sku=DEMO-SAMPLE\n"
    "published=2024-06-01T12:00:00Z\n"
    "sha256=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
    "size=123456\n"
    "type=soft\n"
    "version=2.0.0\n";

// Replaces only the first occurrence of from. If from is absent, the test fails right here and the
// text comes back unchanged, so a mistyped row is reported instead of quietly testing the sample
// text.
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

}  // namespace

TEST(ReleaseStatementTest, WritesOneCanonicalTextAndReadsItBack)
{
    std::string bytes;
    std::string error;
    ASSERT_TRUE(Signing::FormatReleaseStatement(SampleStatement(), bytes, error)) << error;
    EXPECT_EQ(bytes, kSampleText);
    Signing::ReleaseStatement read;
    ASSERT_TRUE(Signing::ParseReleaseStatement(bytes, read, error)) << error;
    EXPECT_EQ(read, SampleStatement());

    // The optional members are left out when empty, and the text still reads back as it was.
    Signing::ReleaseStatement bare = SampleStatement();
    bare.mProductId.clear();
    // With both optional members empty, no line is written for them, rather than a line with an
    // empty value.
    bare.mExpires.reset();
    ASSERT_TRUE(Signing::FormatReleaseStatement(bare, bytes, error)) << error;
    EXPECT_EQ(bytes.find("expires="), std::string::npos);
    EXPECT_EQ(bytes.find("product_id="), std::string::npos);
    ASSERT_TRUE(Signing::ParseReleaseStatement(bytes, read, error)) << error;
    EXPECT_EQ(read, bare);

    // Channel, criticality and rollout go in their places of the key order and read back.
    Signing::ReleaseStatement staged = SampleStatement();
    staged.mChannel = "beta";
    staged.mCritical = true;
    staged.mRolloutStart = 1717243200;
    staged.mRolloutSeconds = 604800;
    staged.mRolloutShare = 2500;
    // Each new line goes just before the first key that sorts after it: channel before counter,
    // critical before expires, and the three rollout keys, themselves in order, before sha256.
    ASSERT_TRUE(Signing::FormatReleaseStatement(staged, bytes, error)) << error;
    EXPECT_EQ(bytes, Replaced(Replaced(Replaced(kSampleText, "counter=", "channel=beta\ncounter="),
                                       "expires=", "critical=1\nexpires="),
                              "sha256=",
                              "rollout_seconds=604800\nrollout_share=2500\nrollout_start=2024-06-01T12:00:00Z\n"
                              "sha256="));
    ASSERT_TRUE(Signing::ParseReleaseStatement(bytes, read, error)) << error;
    EXPECT_EQ(read, staged);

    // Deltas come together after "critical", one line each, in ascending order of their from-version.
    Signing::ReleaseStatement withDeltas = SampleStatement();
    // Each delta gives a from-version, a 64-digit hash, a byte size, another hash and a file name,
    // listed here already in ascending from-version order.
    withDeltas.mDeltas = {
        {"1.0.0", std::string(64, 'b'), 5120, std::string(64, 'c'), "SampleHost-2.0.0.from-1.0.0.vdelta"},
        {"1.1.0", std::string(64, 'd'), 4096, std::string(64, 'e'), "SampleHost-2.0.0.from-1.1.0.vdelta"}};
    ASSERT_TRUE(Signing::FormatReleaseStatement(withDeltas, bytes, error)) << error;
    // delta sorts between critical and expires, so both lines land just before expires, with their
    // fields in order and separated by single blanks.
    EXPECT_EQ(bytes, Replaced(kSampleText, "expires=",
                              "delta=1.0.0 " + std::string(64, 'b') + " 5120 " + std::string(64, 'c') +
                                  " SampleHost-2.0.0.from-1.0.0.vdelta\n"
                                  "delta=1.1.0 " +
                                  std::string(64, 'd') + " 4096 " + std::string(64, 'e') +
                                  " SampleHost-2.0.0.from-1.1.0.vdelta\nexpires="));
    ASSERT_TRUE(Signing::ParseReleaseStatement(bytes, read, error)) << error;
    EXPECT_EQ(read, withDeltas);

    // A delta of another kind from the same installer stands beside the version's own one, with both
    // rebuild times in its first word; a reader that knows no alternatives sees a version nobody has.
    Signing::ReleaseStatement withAlternative = withDeltas;
    // The own delta's rebuild time shows up only as the first number on the alternative's line.
    withAlternative.mDeltas[0].mRebuildMilliseconds = 350;
    // Inserted at index 1 so the alternative directly follows its version's own delta. It shares
    // that delta's from-version and first hash, names its own file, and ends with the values true
    // and 3000.
    withAlternative.mDeltas.insert(withAlternative.mDeltas.begin() + 1,
                                   {"1.0.0", std::string(64, 'b'), 860, std::string(64, 'a'),
                                    "SampleHost-2.0.0.from-1.0.0.entries.vdelta", true, 3000});
    ASSERT_TRUE(Signing::FormatReleaseStatement(withAlternative, bytes, error)) << error;
    // The alternative's line reads 1.0.0~rebuild-ms=350,3000, taking 350 from the own delta and
    // 3000 from itself, while the own delta's line carries no times.
    EXPECT_NE(bytes.find("delta=1.0.0 " + std::string(64, 'b') + " 5120 " + std::string(64, 'c') +
                         " SampleHost-2.0.0.from-1.0.0.vdelta\n"
                         "delta=1.0.0~rebuild-ms=350,3000 " +
                         std::string(64, 'b') + " 860 " + std::string(64, 'a') +
                         " SampleHost-2.0.0.from-1.0.0.entries.vdelta\n"
                         "delta=1.1.0 "),
              std::string::npos)
        << bytes;
    ASSERT_TRUE(Signing::ParseReleaseStatement(bytes, read, error)) << error;
    EXPECT_EQ(read, withAlternative);
    // Rebuild times belong to a version with an alternative only.
    withAlternative.mDeltas[2].mRebuildMilliseconds = 10;
    EXPECT_FALSE(Signing::FormatReleaseStatement(withAlternative, bytes, error));

    // A delta line is one value: one that a reader would refuse as too long is never written.
    withDeltas.mDeltas.resize(1);
    // The delta value becomes 6 + 64 + 6 + 64 + 1 + 127 = 268 bytes ("1.0.0 ", hash, " 5120 ",
    // hash, blank, 127-byte name), which is past the 255 the reader allows.
    withDeltas.mDeltas[0].mFile = std::string(120, 'n') + ".vdelta";
    EXPECT_FALSE(Signing::FormatReleaseStatement(withDeltas, bytes, error));
    EXPECT_NE(error.find("longer than 255"), std::string::npos) << error;
}

TEST(ReleaseStatementTest, RefusesEveryTextButTheCanonicalOne)
{
    // Each row changes kSampleText in one place, and the reason fragment also checks which rule
    // fired, not just that parsing failed.
    const std::string good = kSampleText;
    // A 64-digit lowercase hex value, used for both hashes in the delta rows.
    const std::string kHex(64, 'f');
    struct Row {
        const char* desc;
        std::string text;
        const char* reason;  // a part of the error
    };
    // 2^64 is one past the largest 64-bit size, and 2023 had no February 29. A version allows at
    // most four numbers, each at most 65535. The delta rows show that from-versions must rise
    // strictly and sit on adjacent lines, with five fields split by single blanks. An alternative
    // needs its version's own delta just before it, the same first hash, a different file, and
    // exactly two rebuild times without leading zeros. With deltas apart, the repeat is reported
    // before any order error.
    const Row rows[] = {
        {"empty", "", "does not start with"},
        {"another format version", Replaced(good, "statement 1", "statement 2"), "does not start with"},
        {"CR LF line ends", Replaced(good, "type=soft\n", "type=soft\r\n"), "control byte"},
        {"no final line feed", good.substr(0, good.size() - 1), "line feed"},
        {"a repeated key", Replaced(good, "type=soft\n", "type=soft\ntype=soft\n"), "repeats type"},
        {"a repeated key with another value", Replaced(good, "type=soft\n", "type=soft\ntype=firmware\n"),
         "repeats type"},
        {"keys out of order", Replaced(Replaced(good, "size=123456\n", ""), "type=soft\n", "type=soft\nsize=1\n"),
         "out of order"},
        {"an unknown key", Replaced(good, "type=soft\n", "type=soft\nurl=x\n"), "unknown key"},
        {"a missing size", Replaced(good, "size=123456\n", ""), "no size"},
        {"a missing counter", Replaced(good, "counter=1717243200\n", ""), "no counter"},
        {"a line without '='", Replaced(good, "type=soft\n", "type\n"), "without '='"},
        {"an empty line", Replaced(good, "type=soft\n", "type=soft\n\n"), "without '='"},
        {"a size with a leading zero", Replaced(good, "size=123456", "size=0123456"), "size is not a number"},
        {"a signed size", Replaced(good, "size=123456", "size=+123456"), "size is not a number"},
        {"a size past 64 bits", Replaced(good, "size=123456", "size=18446744073709551616"), "size is not a number"},
        {"a counter with a space", Replaced(good, "counter=1717243200", "counter= 1717243200"), "not a number"},
        {"a day that does not exist", Replaced(good, "2024-07-01T12", "2023-02-29T12"), "expires is not a time"},
        {"a time without Z", Replaced(good, "2024-06-01T12:00:00Z", "2024-06-01T12:00:00+00"), "not a time"},
        {"uppercase hex",
         Replaced(good, "md5=00000000000000000000000000000000", "md5=0000000000000000000000000000000A"), "md5"},
        {"a short SHA-256", Replaced(good, "sha256=aa", "sha256="), "sha256"},
        {"an installer in a folder", Replaced(good, "installer=SampleHost", "installer=../SampleHost"),
         "plain file name"},
        {"an empty version", Replaced(good, "version=2.0.0", "version="), "version is empty"},
        {"a fifth number", Replaced(good, "version=2.0.0", "version=2.0.0.0.1"), "version is not a version"},
        {"a signed number", Replaced(good, "version=2.0.0", "version=2.-1.0"), "version is not a version"},
        {"a number past 65535", Replaced(good, "version=2.0.0", "version=2.65536"), "version is not a version"},
        {"an empty product id", Replaced(good, "product_id=1234", "product_id="), "product_id"},
        {"a NUL byte", Replaced(good, "version=2.0.0", std::string("version=2.0\0", 12)), "control byte"},
        {"over-long", Replaced(good, "version=2.0.0", "version=" + std::string(5000, '1')), "longer than"},
        {"a value past 255 bytes", Replaced(good, "version=2.0.0", "version=" + std::string(256, '1')), "too long"},
        {"the stable channel named", Replaced(good, "counter=", "channel=stable\ncounter="), "channel name"},
        {"a channel with capitals", Replaced(good, "counter=", "channel=Beta\ncounter="), "channel name"},
        {"critical other than 1", Replaced(good, "expires=", "critical=yes\nexpires="), "critical is not 1"},
        {"a share past everyone", Replaced(good, "sha256=", "rollout_share=10001\nsha256="), "share from 0"},
        {"a schedule of no length",
         Replaced(good, "sha256=", "rollout_seconds=0\nrollout_start=2024-06-01T12:00:00Z\nsha256="),
         "rollout_seconds is not"},
        {"a start without a length", Replaced(good, "sha256=", "rollout_start=2024-06-01T12:00:00Z\nsha256="),
         "do not come together"},
        {"a length without a start", Replaced(good, "sha256=", "rollout_seconds=60\nsha256="), "do not come together"},
        {"a delta of four fields", Replaced(good, "expires=", "delta=1.0.0 " + kHex + " 5 " + kHex + "\nexpires="),
         "FROM-VERSION FROM-SHA256"},
        {"a delta of six fields", Replaced(good, "expires=", "delta=1.0.0 " + kHex + " 5 " + kHex + " a b\nexpires="),
         "FROM-VERSION"},
        {"a delta in a folder",
         Replaced(good, "expires=", "delta=1.0.0 " + kHex + " 5 " + kHex + " ../a.vdelta\nexpires="),
         "plain file name"},
        {"a delta of no bytes", Replaced(good, "expires=", "delta=1.0.0 " + kHex + " 0 " + kHex + " a\nexpires="),
         "size is 0"},
        {"a delta with a short hash", Replaced(good, "expires=", "delta=1.0.0 ab 5 " + kHex + " a\nexpires="),
         "SHA-256"},
        {"a blank too many", Replaced(good, "expires=", "delta=1.0.0  " + kHex + " 5 " + kHex + " a\nexpires="),
         "FROM-VERSION"},
        {"deltas out of order",
         Replaced(good, "expires=",
                  "delta=1.1.0 " + kHex + " 5 " + kHex + " a\ndelta=1.0.0 " + kHex + " 5 " + kHex + " b\nexpires="),
         "ascending order"},
        {"two deltas from one version",
         Replaced(good, "expires=",
                  "delta=1.0.0 " + kHex + " 5 " + kHex + " a\ndelta=1.0.0 " + kHex + " 5 " + kHex + " b\nexpires="),
         "ascending order"},
        {"an alternative without its version's own delta",
         Replaced(good, "expires=", "delta=1.0.0~rebuild-ms=1,2 " + kHex + " 5 " + kHex + " a\nexpires="),
         "alternative"},
        {"two alternatives",
         Replaced(good, "expires=",
                  "delta=1.0.0 " + kHex + " 5 " + kHex + " a\ndelta=1.0.0~rebuild-ms=1,2 " + kHex + " 5 " + kHex +
                      " b\ndelta=1.0.0~rebuild-ms=1,3 " + kHex + " 5 " + kHex + " c\nexpires="),
         "alternative"},
        {"an alternative from another installer",
         Replaced(good, "expires=",
                  "delta=1.0.0 " + kHex + " 5 " + kHex + " a\ndelta=1.0.0~rebuild-ms=1,2 " + std::string(64, 'e') +
                      " 5 " + kHex + " b\nexpires="),
         "alternative"},
        {"an alternative naming the same file",
         Replaced(good, "expires=",
                  "delta=1.0.0 " + kHex + " 5 " + kHex + " a\ndelta=1.0.0~rebuild-ms=1,2 " + kHex + " 5 " + kHex +
                      " a\nexpires="),
         "alternative"},
        {"an alternative with one rebuild time",
         Replaced(good, "expires=",
                  "delta=1.0.0 " + kHex + " 5 " + kHex + " a\ndelta=1.0.0~rebuild-ms=1 " + kHex + " 5 " + kHex +
                      " b\nexpires="),
         "two rebuild times"},
        {"a rebuild time with a leading zero",
         Replaced(good, "expires=",
                  "delta=1.0.0 " + kHex + " 5 " + kHex + " a\ndelta=1.0.0~rebuild-ms=01,2 " + kHex + " 5 " + kHex +
                      " b\nexpires="),
         "two rebuild times"},
        {"deltas apart",
         Replaced(Replaced(good, "expires=", "delta=1.0.0 " + kHex + " 5 " + kHex + " a\nexpires="),
                  "installer=", "delta=1.1.0 " + kHex + " 5 " + kHex + " b\ninstaller="),
         "repeats delta"},
    };
    // Every row must be refused, and its error must contain that row's reason fragment.
    for (const Row& row : rows) {
        Signing::ReleaseStatement read;
        std::string error;
        EXPECT_FALSE(Signing::ParseReleaseStatement(row.text, read, error)) << row.desc;
        EXPECT_NE(error.find(row.reason), std::string::npos) << row.desc << ": " << error;
    }
}

TEST(ReleaseStatementTest, VerifiesTheMakersSignatureOverTheExactBytes)
{
    TestSupport::TempDir dir;
    const TestSupport::TestSigningKey maker(dir.Str(), "maker");
    const TestSupport::TestSigningKey other(dir.Str(), "other");
    // WriteSignedStatement writes the text to this path and the signature to path + ".sig", and
    // both are read back below.
    const std::string path = dir.Str() + "/SampleHost-2.0.0.zip.statement";
    std::string error;
    ASSERT_TRUE(Signing::WriteSignedStatement(maker.privateKeyPath, SampleStatement(), path, error)) << error;
    const std::string bytes = TestSupport::ReadFile(path);
    const std::string signature = TestSupport::ReadFile(path + ".sig");
    EXPECT_EQ(bytes, kSampleText);
    std::string otherSignature;
    // A signature by the other key over the same bytes, for the row where a valid signature from
    // the wrong maker must fail.
    ASSERT_TRUE(Signing::SignBytes(other.privateKeyPath, bytes, otherSignature, error)) << error;

    struct Row {
        const char* desc;
        std::vector<Signing::PublicKey> keys;
        std::string bytes;
        std::string signature;
        bool verifies;
    };
    // The another-version row still parses, so only the signature check can refuse it.
    const Row rows[] = {
        {"maker's key", {maker.publicKey}, bytes, signature, true},
        {"one of several keys", {other.publicKey, maker.publicKey}, bytes, signature, true},
        {"no key", {}, bytes, signature, false},
        {"another maker's signature", {maker.publicKey}, bytes, otherSignature, false},
        {"another version", {maker.publicKey}, Replaced(bytes, "version=2.0.0", "version=2.0.1"), signature, false},
        {"one byte more", {maker.publicKey}, bytes + "x", signature, false},
        {"a short signature", {maker.publicKey}, bytes, signature.substr(0, 63), false},
    };
    for (const Row& row : rows) {
        Signing::ReleaseStatement read;
        // error is shared across rows, so it is cleared each time for the emptiness check below.
        error.clear();
        EXPECT_EQ(Signing::VerifyReleaseStatement(row.keys, row.bytes, row.signature, read, error), row.verifies)
            << row.desc;
        EXPECT_EQ(error.empty(), row.verifies) << row.desc << ": " << error;
        if (row.verifies) {
            // On success the parsed struct must equal SampleStatement; a refused statement's
            // struct is not looked at.
            EXPECT_EQ(read, SampleStatement()) << row.desc;
        }
    }
}

TEST(ReleaseStatementTest, RolloutShareGrowsFromStartToEndUnlessFrozenOrCritical)
{
    const std::int64_t start = 1717243200;
    // Builds a statement with an optional frozen share and a critical flag. When scheduled is set,
    // it also gets a 1000-second schedule from start.
    const auto statement = [&](std::optional<std::uint32_t> frozen, bool critical, bool scheduled) {
        Signing::ReleaseStatement s = SampleStatement();
        s.mRolloutShare = frozen;
        s.mCritical = critical;
        if (scheduled) {
            s.mRolloutStart = start;
            s.mRolloutSeconds = 1000;
        }
        return s;
    };
    struct Row {
        const char* desc;
        Signing::ReleaseStatement statement;
        std::int64_t now;
        std::uint32_t share;
    };
    // On the schedule the share rises with elapsed time: 100 of 1000 seconds gives 1000, 333 gives
    // 3330, and from start + 1000 on, INT64_MAX included, it is kRolloutAll. A frozen share wins
    // over the schedule, and critical wins over both.
    const Row rows[] = {
        {"no rollout", statement(std::nullopt, false, false), 0, Signing::kRolloutAll},
        {"before the start", statement(std::nullopt, false, true), start - 1, 0},
        {"at the start", statement(std::nullopt, false, true), start, 0},
        {"a tenth through", statement(std::nullopt, false, true), start + 100, 1000},
        {"rounded down", statement(std::nullopt, false, true), start + 333, 3330},
        {"one second before the end", statement(std::nullopt, false, true), start + 999, 9990},
        {"at the end", statement(std::nullopt, false, true), start + 1000, Signing::kRolloutAll},
        {"long after", statement(std::nullopt, false, true), INT64_MAX, Signing::kRolloutAll},
        {"halted: the frozen share, also past the schedule's end", statement(2500, false, true), start + 5000, 2500},
        {"halted at none", statement(0, false, false), start, 0},
        {"critical before the start", statement(std::nullopt, true, true), start - 1, Signing::kRolloutAll},
        {"critical over a halt", statement(0, true, false), start, Signing::kRolloutAll},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Signing::RolloutShare(row.statement, row.now), row.share) << row.desc;
}

TEST(ReleaseStatementTest, ExpiryHashesAndEncodings)
{
    Signing::ReleaseStatement statement = SampleStatement();
    // Expiry is inclusive: the statement counts as expired at mExpires itself but not a second
    // before. Without expiry it is not expired even at INT64_MAX.
    EXPECT_FALSE(Signing::IsExpired(statement, *statement.mExpires - 1));
    EXPECT_TRUE(Signing::IsExpired(statement, *statement.mExpires));
    statement.mExpires.reset();
    EXPECT_FALSE(Signing::IsExpired(statement, INT64_MAX));

    // SHA-256 of "abc" (FIPS 180-2), in one piece and in several.
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(Digests::Sha256Hex("abc"), abc);
    // Feeding the input in pieces through Update must give the same digest as hashing it in one
    // call.
    Digests::Sha256 hash;
    hash.Update("a", 1);
    hash.Update("bc", 2);
    EXPECT_EQ(hash.FinalHex(), abc);
    TestSupport::TempDir dir;
    std::string hex;
    std::string error;
    // Sha256OfFile hashes the file at the path WriteFile returns, and reports any failure through
    // error.
    ASSERT_TRUE(Digests::Sha256OfFile(dir.WriteFile("abc", "abc"), hex, error)) << error;
    EXPECT_EQ(hex, abc);

    // Base64 is read only in its one canonical form.
    std::string bytes;
    // Five bytes with a NUL and 0xff among them decode, then encode back to the very same text.
    EXPECT_TRUE(Signing::FromBase64("YWIAY/8=", bytes));
    EXPECT_EQ(bytes, std::string("ab\0c\xff", 5));
    EXPECT_EQ(Signing::ToBase64(bytes), "YWIAY/8=");
    // Refused in turn: nonzero unused low bits in the last character (9 instead of 8), missing
    // padding, padding in the middle, a blank, extra padding, and a line break.
    for (const char* bad : {"YWIAY/9=", "YWIAY/8", "YW=AY/8=", "YWIA Y/8=", "YWIAY/8==", "YWIA\nY/8="})
        EXPECT_FALSE(Signing::FromBase64(bad, bytes)) << bad;
    // FromHex takes either case but needs an even number of hex digits. The statement parser, by
    // contrast, refuses uppercase in hashes.
    EXPECT_TRUE(TextCodes::FromHex("00fF", bytes));
    EXPECT_EQ(bytes, std::string("\0\xff", 2));
    EXPECT_FALSE(TextCodes::FromHex("0", bytes));
    EXPECT_FALSE(TextCodes::FromHex("0g", bytes));
}
