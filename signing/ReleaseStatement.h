#pragma once
// ReleaseStatement: the maker's signed statement about one release. It binds an installer's bytes (size,
// SHA-256, MD5, file name) to one product (type, SKU, product id), one platform and one version, says
// when it was published and until when it may be used, and carries a counter that only grows per
// product, so that an older statement cannot be offered again once a newer one was seen.
//
// Encoding (UTF-8, one canonical form; the signature covers these exact bytes):
//
//   vandrel-release-statement 1
//   channel=beta                          (optional; none: the stable channel)
//   counter=1717243200
//   critical=1                            (optional)
//   delta=1.0.0 <from sha256> 5120 <sha256> SampleHost-2.0.0.zip.from-1.0.0.vdelta   (optional, repeated)
//   expires=2024-07-01T12:00:00Z          (optional)
//   installer=SampleHost-2.0.0.zip
//   md5=<32 lowercase hex digits>
//   platform=mac
//   product_id=1234                       (optional)
//   product_sku=DEMO-SAMPLE
//   published=2024-06-01T12:00:00Z
//   rollout_seconds=604800                (optional, with rollout_start)
//   rollout_share=2500                    (optional)
//   rollout_start=2024-06-01T12:00:00Z    (optional, with rollout_seconds)
//   sha256=<64 lowercase hex digits>
//   size=123456
//   type=soft
//   version=2.0.0                         (a stated version, VersionOrder.h)
//
// Every line ends with "\n" (no "\r"); the keys come in this (ascending byte) order, each at most once;
// numbers are decimal without sign or leading zeros; times are UTC seconds written exactly as
// "YYYY-MM-DDTHH:MM:SSZ"; values hold no control bytes and are at most 255 bytes. The whole statement
// is at most kMaxStatementBytes. Anything else (an unknown key, a repeated one, a missing required one,
// a key out of order, a bad number or time, trailing bytes) is refused: a reader never guesses.
//
// Channels: a release without "channel" belongs to the stable channel; one with it to that channel
// (a channel name: 1 to 32 bytes of lowercase letters, digits and '-', never "stable" or "latest",
// which are the stable channel and are written by leaving the key out).
//
// Staged rollout: the share of installations that take the release grows linearly from 0 at
// rollout_start to all of them rollout_seconds later; rollout_share (in hundredths of a percent,
// 0..10000) freezes the share where the maker halted it and overrides the schedule. Each installation
// holds a bucket in 0..9999 and takes the release when its bucket is below the share. "critical=1"
// (the only value) sends the release to every installation at once, whatever the rollout says.
// Statements without these keys read and write exactly as before they existed.
//
// Deltas: each "delta" line names a file (Delta.h) beside the installer that rebuilds this release's
// installer from the installer of an earlier release: that release's version, its installer's SHA-256
// (the delta applies to exactly those bytes), the delta's size and SHA-256, and its plain file name,
// separated by single blanks. The lines come together, in ascending (byte) order of their first word.
// A from-version has at most one line of its own, which every reader takes, and at most one
// alternative: a delta of another kind from the same installer, which serves some links better (one
// that saves bytes but costs a longer rebuild). Its first word is the version, "~rebuild-ms=", then the
// milliseconds the maker measured for the rebuild of the version's own delta and of this one, e.g.
//   delta=1.0.0 <from sha256> 7200000 <sha256> SampleHost-2.0.0.zip.from-1.0.0.vdelta
//   delta=1.0.0~rebuild-ms=350,3000 <from sha256> 860000 <sha256> SampleHost-2.0.0.zip.from-1.0.0.alternative.vdelta
// so that an updater that knows its download speed picks the one it waits least for. A reader that does
// not know alternatives takes the line as a delta from a version nobody has installed and never uses it.
// Statements without them read and write as before.
//
// Delivery: the maker writes "<installer>.statement" and its detached Ed25519 signature
// "<installer>.statement.sig" (64 raw bytes) beside the installer; the resource server passes both in
// its answer as the members "statement" (base64 of the bytes) and "statement_signature" (128 hex
// digits).
//
// Plain value type and functions; thread-safe.

#include "ReleaseSignature.h"
#include "UtcTime.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vandrel::Signing {

extern const char* const kStatementSuffix;           // ".statement"
extern const char* const kStatementSignatureSuffix;  // ".statement.sig"
extern const char* const kStatementHeader;           // "vandrel-release-statement 1"
extern const char* const kNativePlatform;            // "mac": the platform word of the releases this build installs
constexpr std::size_t kMaxStatementBytes = 4096;
constexpr std::uint32_t kRolloutAll = 10000;  // a rollout share that reaches every bucket (0..9999)

// One delta the statement lists (see above).
struct ReleaseDelta {
    std::string mFromVersion;  // the version whose installer the delta starts from
    std::string mFromSha256;   // that installer's SHA-256 (64 lowercase hex digits)
    std::uint64_t mSize = 0;   // the delta file's size in bytes
    std::string mSha256;       // the delta file's SHA-256
    std::string mFile;         // its plain file name, beside the installer
    // An alternative to the version's own delta (see above).
    bool mAlternative = false;
    // The rebuild's milliseconds as measured by the maker; set on both deltas of a version that has an
    // alternative, and only there.
    std::optional<std::uint64_t> mRebuildMilliseconds{};

    friend bool operator==(const ReleaseDelta& a, const ReleaseDelta& b)
    {
        return a.mFromVersion == b.mFromVersion && a.mFromSha256 == b.mFromSha256 && a.mSize == b.mSize &&
               a.mSha256 == b.mSha256 && a.mFile == b.mFile && a.mAlternative == b.mAlternative &&
               a.mRebuildMilliseconds == b.mRebuildMilliseconds;
    }
};

struct ReleaseStatement {
    std::string mType;                           // product type: soft, firmware or manual
    std::string mProductSku;                     // never empty
    std::string mProductId;                      // empty: none
    std::string mPlatform;                       // the platform word the release is for ("mac")
    std::string mVersion;                        // as the resource answer gives it
    std::string mInstaller;                      // the installer's plain file name
    std::uint64_t mSize = 0;                     // the installer's size in bytes
    std::string mSha256;                         // 64 lowercase hex digits
    std::string mMd5;                            // 32 lowercase hex digits
    std::int64_t mPublished = 0;                 // seconds since 1970 (UTC)
    std::optional<std::int64_t> mExpires;        // seconds since 1970 (UTC); none: no expiry
    std::uint64_t mCounter = 0;                  // grows per product with each statement the maker signs
    std::string mChannel;                        // empty: the stable channel
    bool mCritical = false;                      // taken by every installation at once
    std::optional<std::int64_t> mRolloutStart;   // seconds since 1970 (UTC); set together with mRolloutSeconds
    std::uint64_t mRolloutSeconds = 0;           // how long the share takes from 0 to all; 0: no schedule
    std::optional<std::uint32_t> mRolloutShare;  // a frozen share in 1/10000 (0..kRolloutAll)
    std::vector<ReleaseDelta> mDeltas;           // in the order of their lines (see above); none: no deltas

    friend bool operator==(const ReleaseStatement& a, const ReleaseStatement& b);
};

// Reads a statement from exactly `bytes`; false with the reason in `error`.
bool ParseReleaseStatement(const std::string& bytes, ReleaseStatement& statement, std::string& error);

// The canonical bytes of `statement`; false with the reason in `error` when a field cannot be written
// (an empty required value, a control byte, a bad hash, a file name with a '/').
bool FormatReleaseStatement(const ReleaseStatement& statement, std::string& bytes, std::string& error);

// Verifies `signature` (64 raw bytes) over `bytes` with one of `keys`, then reads the statement. False
// with the reason in `error`.
bool VerifyReleaseStatement(const std::vector<PublicKey>& keys, const std::string& bytes, const std::string& signature,
                            ReleaseStatement& statement, std::string& error);

// Whether `statement` has an expiry at or before `now` (seconds since 1970).
bool IsExpired(const ReleaseStatement& statement, std::int64_t now);

// Whether `name` can name a channel other than the stable one in a statement (see above).
bool IsChannelName(const std::string& name);

// Whether `statement` carries a rollout (a schedule or a frozen share).
bool HasRollout(const ReleaseStatement& statement);

// The share of installations (in 1/10000) that take the release at `now` (seconds since 1970):
// kRolloutAll without a rollout or for a critical release; the frozen share when there is one; else
// 0 before the start, growing linearly (rounded down) to kRolloutAll at the end of the schedule.
std::uint32_t RolloutShare(const ReleaseStatement& statement, std::int64_t now);

// Fills the installer's fields of `statement` from the file at `path`, read once: its file name, size,
// SHA-256 and MD5 (Digests.h). False with the reason in `error`.
bool DescribeInstaller(const std::string& path, ReleaseStatement& statement, std::string& error);

// Standard base64 with padding, and back (strict: no white space, canonical padding).
std::string ToBase64(const std::string& bytes);
bool FromBase64(const std::string& text, std::string& bytes);

// Writes the canonical `statement` to `statementPath` and its signature to `statementPath` + ".sig",
// each atomically, both while holding an exclusive lock (flock) on the statement's folder. False with
// the reason in `error`.
bool WriteSignedStatement(const std::string& privateKeyPath, const ReleaseStatement& statement,
                          const std::string& statementPath, std::string& error);

// Reads the statement at `statementPath` (at most kMaxStatementBytes) and its signature at
// `signaturePath` (64 bytes) as one pair, holding the statement folder's lock shared: a statement
// rewritten by WriteSignedStatement meanwhile is read with its own signature, never with the one
// before. False with the reason in `error` when either cannot be read or has the wrong size.
bool ReadStatementPair(const std::string& statementPath, const std::string& signaturePath, std::string& bytes,
                       std::string& signature, std::string& error);

}  // namespace Vandrel::Signing
