/*
 * Reads, checks, writes and signs release statements: a header line, then key=value lines in
 * ascending key-name order, where only delta lines may repeat, next to each other.
 * ParseReleaseStatement and FormatReleaseStatement both run CheckFields, so a statement meets the
 * same rules whether it is read or about to be written. VerifyReleaseStatement checks the detached
 * Ed25519 signature over the raw bytes before any parsing. WriteSignedStatement formats, signs and
 * replaces the statement and then its signature under an exclusive lock on their folder, and
 * ReadStatementPair reads both under a shared lock. Rollout helpers turn a statement and a time
 * into a share out of kRolloutAll, and the Base64 helpers accept only canonical text.
 */
#include "ReleaseStatement.h"

#include "Digests.h"
#include "FileUtils.h"
#include "TextCodes.h"
#include "UniqueFd.h"
#include "VersionOrder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace Vandrel::Signing {

const char* const kStatementSuffix = ".statement";
const char* const kStatementSignatureSuffix = ".statement.sig";
// The first line of every statement, followed by a line feed; ParseReleaseStatement refuses bytes
// that do not start with it.
const char* const kStatementHeader = "vandrel-release-statement 1";
const char* const kNativePlatform = "mac";

namespace {

// Longest value accepted on any line, counted in bytes; a delta line counts as one value, so its
// five words together must fit within it.
constexpr std::size_t kMaxValueBytes = 255;
// Size of a raw Ed25519 signature; signatures of any other length are refused before verification.
constexpr std::size_t kSignatureBytes = 64;

// The keys in the order they must appear; the order is ascending so that "sorted" is checkable.
enum Key {
    // Enumerators must stay in the order of kKeyNames, and FormatReleaseStatement writes its lines
    // in this same order; the parser compares these numbers to check line order.
    kChannel,
    kCounter,
    kCritical,
    kDelta,
    kExpires,
    kInstaller,
    kMd5,
    kPlatform,
    kProductId,
    kProductSku,
    kPublished,
    kRolloutSeconds,
    kRolloutShare,
    kRolloutStart,
    kSha256,
    kSize,
    kType,
    kVersion,
    kKeyCount
};
// Indexed by Key; the names are in byte order, so ascending keys mean ascending names.
const char* const kKeyNames[kKeyCount] = {
    "channel",       "counter",       "critical",   "delta",       "expires",   "installer",
    "md5",           "platform",      "product_id", "product_sku", "published", "rollout_seconds",
    "rollout_share", "rollout_start", "sha256",     "size",        "type",      "version"};
// Keys whose line may be missing; every other key must appear, or the parse fails with "has no".
bool IsOptional(int key)
{
    return key == kChannel || key == kCritical || key == kDelta || key == kExpires || key == kProductId ||
           key == kRolloutSeconds || key == kRolloutShare || key == kRolloutStart;
}

// Refuses values over kMaxValueBytes and any byte below 0x20 or equal to 0x7F; bytes above 0x7F
// pass, and so does an empty value, since required fields are checked separately.
bool IsPlainValue(const std::string& value)
{
    if (value.size() > kMaxValueBytes)
        return false;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

// Refuses empty, "." and "..", and any slash or backslash, so the name has no path parts.
bool IsPlainFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

// A version or file name inside a delta line: no blanks (they separate the fields), nothing unprintable.
bool IsDeltaWord(const std::string& word)
{
    if (word.empty() || !IsPlainValue(word))
        return false;
    return word.find(' ') == std::string::npos;
}

// Marks the first word of an alternative delta's line.
const char* const kRebuildMark = "~rebuild-ms=";

// The first word of a delta's line; `ownMs` is the rebuild time of its version's own delta.
std::string ListedVersion(const ReleaseDelta& d, std::uint64_t ownMs)
{
    // A plain delta lists its from-version alone; an alternative appends both rebuild times, e.g.
    // from-version 1.2 with ownMs 4000 and its own 2500 gives "1.2~rebuild-ms=4000,2500", with 0
    // for a missing time.
    if (!d.mAlternative)
        return d.mFromVersion;
    return d.mFromVersion + kRebuildMark + std::to_string(ownMs) + "," +
           std::to_string(d.mRebuildMilliseconds.value_or(0));
}

std::string FormatDelta(const ReleaseDelta& d, std::uint64_t ownMs)
{
    // Five blank-separated words: listed version, from-SHA-256, size in decimal, SHA-256, file;
    // ParseDelta reads exactly this layout back.
    return ListedVersion(d, ownMs) + " " + d.mFromSha256 + " " + std::to_string(d.mSize) + " " + d.mSha256 + " " +
           d.mFile;
}

bool CheckDelta(const ReleaseDelta& d, std::uint64_t ownMs, std::string& error)
{
    // The mark is refused inside a from-version, because ParseDelta would otherwise split such a
    // version as an alternative.
    if (!IsDeltaWord(d.mFromVersion) || d.mFromVersion.find(kRebuildMark) != std::string::npos) {
        error =
            "a delta's from-version is empty or holds a blank, a control byte or \"" + std::string(kRebuildMark) + "\"";
        return false;
    }
    if (!IsDeltaWord(d.mFile) || !IsPlainFileName(d.mFile)) {
        error = "a delta's file is not a plain file name without blanks";
        return false;
    }
    if (!TextCodes::IsLowerHex(d.mFromSha256, 64) || !TextCodes::IsLowerHex(d.mSha256, 64)) {
        error = "a delta's SHA-256 is not 64 lowercase hex digits";
        return false;
    }
    if (d.mSize == 0) {
        error = "a delta's size is 0";
        return false;
    }
    // The whole line is one value: a reader refuses it past kMaxValueBytes, so it is never written so.
    if (FormatDelta(d, ownMs).size() > kMaxValueBytes) {
        error = "a delta's line is longer than " + std::to_string(kMaxValueBytes) + " bytes";
        return false;
    }
    return true;
}

// Reads a delta line; `ownMs` gets the rebuild time an alternative gives for its version's own delta.
bool ParseDelta(const std::string& value, ReleaseDelta& delta, std::uint64_t& ownMs, std::string& error)
{
    // Splits at single blanks and keeps empty words between double blanks, which IsDeltaWord
    // refuses later; collection stops at six words, so a line with five or more blanks yields six
    // words and fails the count of five.
    std::vector<std::string> words;
    std::size_t at = 0;
    while (words.size() < 6) {
        const std::size_t blank = value.find(' ', at);
        words.push_back(value.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
        if (blank == std::string::npos)
            break;
        at = blank + 1;
    }
    std::uint64_t size = 0;
    if (words.size() != 5 || !TextCodes::ParseCanonicalDecimal(words[2], UINT64_MAX, size)) {
        error = "the statement's delta is not \"FROM-VERSION FROM-SHA256 SIZE SHA256 FILE\"";
        return false;
    }
    // The first word still holds any rebuild mark here; it is cut off below once the mark is
    // found.
    delta = ReleaseDelta{words[0], words[1], size, words[3], words[4]};
    ownMs = 0;
    // Example: "1.2~rebuild-ms=4000,2500" gives from-version 1.2, ownMs 4000 for 1.2's own delta,
    // and 2500 as this alternative's rebuild time.
    const std::size_t mark = words[0].find(kRebuildMark);
    if (mark != std::string::npos) {
        const std::string times = words[0].substr(mark + std::strlen(kRebuildMark));
        const std::size_t comma = times.find(',');
        std::uint64_t alternativeMs = 0;
        if (comma == std::string::npos ||
            !TextCodes::ParseCanonicalDecimal(times.substr(0, comma), UINT64_MAX, ownMs) ||
            !TextCodes::ParseCanonicalDecimal(times.substr(comma + 1), UINT64_MAX, alternativeMs)) {
            error = "the statement's alternative delta does not give two rebuild times";
            return false;
        }
        delta.mFromVersion = words[0].substr(0, mark);
        delta.mAlternative = true;
        delta.mRebuildMilliseconds = alternativeMs;
    }
    // The delta is checked as it would be formatted, so a delta that is read meets the same rules
    // as one about to be written.
    return CheckDelta(delta, ownMs, error);
}

// What every statement must satisfy, whether read or about to be written.
bool CheckFields(const ReleaseStatement& s, std::string& error)
{
    // Checks run in this order and the first failure sets error; product_id is not required but,
    // when given, must be a plain value like the others.
    const std::pair<const char*, const std::string*> required[] = {{"type", &s.mType},
                                                                   {"product_sku", &s.mProductSku},
                                                                   {"platform", &s.mPlatform},
                                                                   {"version", &s.mVersion},
                                                                   {"installer", &s.mInstaller}};
    for (const auto& [name, value] : required) {
        if (value->empty()) {
            error = std::string("the statement's ") + name + " is empty";
            return false;
        }
    }
    const std::pair<const char*, const std::string*> texts[] = {
        {"type", &s.mType},         {"product_sku", &s.mProductSku}, {"product_id", &s.mProductId},
        {"platform", &s.mPlatform}, {"version", &s.mVersion},        {"installer", &s.mInstaller}};
    for (const auto& [name, value] : texts) {
        if (!IsPlainValue(*value)) {
            error = std::string("the statement's ") + name + " holds a control byte or is too long";
            return false;
        }
    }
    if (!IsStatedVersion(s.mVersion)) {
        error = std::string("the statement's version is not a version (") + kVersionDomain + ")";
        return false;
    }
    if (!IsPlainFileName(s.mInstaller)) {
        error = "the statement's installer is not a plain file name";
        return false;
    }
    if (!TextCodes::IsLowerHex(s.mSha256, 64)) {
        error = "the statement's sha256 is not 64 lowercase hex digits";
        return false;
    }
    if (!TextCodes::IsLowerHex(s.mMd5, 32)) {
        error = "the statement's md5 is not 32 lowercase hex digits";
        return false;
    }
    // Negative times, and times for which FormatUtcTime gives empty text, are refused, so
    // FormatReleaseStatement never writes an empty time.
    if (s.mPublished < 0 || (s.mExpires && *s.mExpires < 0) || FormatUtcTime(s.mPublished).empty() ||
        (s.mExpires && FormatUtcTime(*s.mExpires).empty()) ||
        (s.mRolloutStart && (*s.mRolloutStart < 0 || FormatUtcTime(*s.mRolloutStart).empty()))) {
        error = "the statement's times cannot be written";
        return false;
    }
    // An empty channel stands for the stable channel and writes no channel line.
    if (!s.mChannel.empty() && !IsChannelName(s.mChannel)) {
        error = "the statement's channel is not a channel name (the stable channel is written as none)";
        return false;
    }
    // A schedule needs both its start and its length; one without the other cannot be read either way.
    if (s.mRolloutStart.has_value() != (s.mRolloutSeconds != 0)) {
        error = "the statement's rollout_start and rollout_seconds do not come together";
        return false;
    }
    // A fixed share is independent of the schedule; both may be given, and RolloutShare then uses
    // the share.
    if (s.mRolloutShare && *s.mRolloutShare > kRolloutAll) {
        error = "the statement's rollout_share is above " + std::to_string(kRolloutAll);
        return false;
    }
    std::string previous;
    for (std::size_t i = 0; i < s.mDeltas.size(); ++i) {
        const ReleaseDelta& d = s.mDeltas[i];
        // An alternative stands beside its version's own delta, from the same installer; both give their
        // rebuild times, and only they.
        const ReleaseDelta* own = nullptr;
        std::size_t alternatives = 0;
        // For each delta, all deltas are scanned: own ends as the last non-alternative with the
        // same from-version, and alternatives counts the alternatives for that version.
        for (const ReleaseDelta& other : s.mDeltas) {
            if (other.mFromVersion == d.mFromVersion) {
                own = other.mAlternative ? own : &other;
                alternatives += other.mAlternative ? 1 : 0;
            }
        }
        // Refused here: two alternatives for one version; an alternative without a plain delta
        // from its version; rebuild times on a delta whose version has no alternative, or missing
        // when it has one; an alternative from a different installer hash than its own delta, or
        // using the same file.
        if (alternatives > 1 || !own || (alternatives == 1) != d.mRebuildMilliseconds.has_value() ||
            (d.mAlternative && (own->mFromSha256 != d.mFromSha256 || own->mFile == d.mFile))) {
            error = "the statement's delta from " + d.mFromVersion +
                    " has an alternative without its own delta, more than one, or rebuild times without one";
            return false;
        }
        // An alternative's line repeats its own delta's rebuild time, so the length check and the
        // ordering use it.
        const std::uint64_t ownMs = own->mRebuildMilliseconds.value_or(0);
        if (!CheckDelta(d, ownMs, error))
            return false;
        // One line per first word, in ascending order: one canonical text per statement.
        const std::string word = ListedVersion(d, ownMs);
        // Strict order of the listed words refuses two plain deltas from one version, since their
        // words are equal; an alternative's word extends its version's word, so it always sorts
        // after it.
        if (i > 0 && !(previous < word)) {
            error = "the statement's deltas are not in ascending order of their from-version";
            return false;
        }
        previous = word;
    }
    return true;
}

bool TakeValue(ReleaseStatement& s, int key, const std::string& value, std::string& error)
{
    // Builds the error from the key's name and returns false, so each case fails in one
    // expression.
    const auto bad = [&](const char* what) {
        error = std::string("the statement's ") + kKeyNames[key] + " is not " + what;
        return false;
    };
    std::uint64_t number = 0;
    std::int64_t time = 0;
    switch (key) {
    case kChannel:
        if (!IsChannelName(value))
            return bad("a channel name");
        s.mChannel = value;
        return true;
    case kDelta: {
        ReleaseDelta delta;
        std::uint64_t ownMs = 0;
        if (!ParseDelta(value, delta, ownMs, error))
            return false;
        if (delta.mAlternative) {
            // The version's own delta sorts before its alternative; the check of the whole statement
            // refuses an alternative without one.
            for (ReleaseDelta& own : s.mDeltas) {
                // Only own deltas that have no time yet are filled in, from the ownMs this
                // alternative's line carries.
                if (!own.mAlternative && own.mFromVersion == delta.mFromVersion && !own.mRebuildMilliseconds)
                    own.mRebuildMilliseconds = ownMs;
            }
        }
        s.mDeltas.push_back(delta);
        return true;
    }
    case kCritical:
        // Only "1" is accepted; a release that is not critical has no critical line, and
        // FormatReleaseStatement writes it that way.
        if (value != "1")
            return bad("1");
        s.mCritical = true;
        return true;
    case kRolloutSeconds:
        // Zero is refused because a zero length means no schedule, which is written as no line at
        // all.
        if (!TextCodes::ParseCanonicalDecimal(value, UINT64_MAX, number) || number == 0)
            return bad("a number of seconds above 0");
        s.mRolloutSeconds = number;
        return true;
    case kRolloutShare:
        if (!TextCodes::ParseCanonicalDecimal(value, UINT64_MAX, number) || number > kRolloutAll)
            return bad("a share from 0 to 10000");
        // The range check above keeps the number within 32 bits.
        s.mRolloutShare = static_cast<std::uint32_t>(number);
        return true;
    case kRolloutStart:
        if (!ParseUtcTime(value, time))
            return bad("a time (YYYY-MM-DDTHH:MM:SSZ)");
        s.mRolloutStart = time;
        return true;
    case kCounter:
        if (!TextCodes::ParseCanonicalDecimal(value, UINT64_MAX, number))
            return bad("a number");
        s.mCounter = number;
        return true;
    case kSize:
        if (!TextCodes::ParseCanonicalDecimal(value, UINT64_MAX, number))
            return bad("a number");
        s.mSize = number;
        return true;
    case kExpires:
        if (!ParseUtcTime(value, time))
            return bad("a time (YYYY-MM-DDTHH:MM:SSZ)");
        s.mExpires = time;
        return true;
    case kPublished:
        if (!ParseUtcTime(value, time))
            return bad("a time (YYYY-MM-DDTHH:MM:SSZ)");
        s.mPublished = time;
        return true;
    case kInstaller:
        // Text fields are stored as read; CheckFields checks them once every line has been read.
        s.mInstaller = value;
        return true;
    case kMd5:
        s.mMd5 = value;
        return true;
    case kPlatform:
        s.mPlatform = value;
        return true;
    case kProductId:
        // An empty product id is refused because an absent one is written as no line.
        if (value.empty())
            return bad("a product id");
        s.mProductId = value;
        return true;
    case kProductSku:
        s.mProductSku = value;
        return true;
    case kSha256:
        s.mSha256 = value;
        return true;
    case kType:
        s.mType = value;
        return true;
    case kVersion:
        s.mVersion = value;
        return true;
    default:
        return false;
    }
}

}  // namespace

bool operator==(const ReleaseStatement& a, const ReleaseStatement& b)
{
    // Compares every field that FormatReleaseStatement writes, deltas in their order.
    return a.mType == b.mType && a.mProductSku == b.mProductSku && a.mProductId == b.mProductId &&
           a.mPlatform == b.mPlatform && a.mVersion == b.mVersion && a.mInstaller == b.mInstaller &&
           a.mSize == b.mSize && a.mSha256 == b.mSha256 && a.mMd5 == b.mMd5 && a.mPublished == b.mPublished &&
           a.mExpires == b.mExpires && a.mCounter == b.mCounter && a.mChannel == b.mChannel &&
           a.mCritical == b.mCritical && a.mRolloutStart == b.mRolloutStart && a.mRolloutSeconds == b.mRolloutSeconds &&
           a.mRolloutShare == b.mRolloutShare && a.mDeltas == b.mDeltas;
}

bool ParseReleaseStatement(const std::string& bytes, ReleaseStatement& statement, std::string& error)
{
    // Size is checked first, so oversized input gets no further work.
    if (bytes.size() > kMaxStatementBytes) {
        error = "the statement is longer than " + std::to_string(kMaxStatementBytes) + " bytes";
        return false;
    }
    const std::string header = std::string(kStatementHeader) + "\n";
    if (bytes.compare(0, header.size(), header) != 0) {
        error = "the statement does not start with \"" + std::string(kStatementHeader) + "\"";
        return false;
    }
    // With the header matched the bytes are not empty, so back() is defined.
    if (bytes.back() != '\n') {
        error = "the statement's last line does not end with a line feed";
        return false;
    }
    ReleaseStatement read;
    bool seen[kKeyCount] = {};
    int previous = -1;
    std::size_t at = header.size();
    while (at < bytes.size()) {
        // end is never npos here: every line, the last one included, ends with a line feed, as
        // checked above.
        const std::size_t end = bytes.find('\n', at);
        const std::string line = bytes.substr(at, end - at);
        at = end + 1;
        // Only the first '=' splits the line, so a value may itself hold '='.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            error = "the statement has a line without '='";
            return false;
        }
        const std::string name = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        int key = 0;
        while (key < kKeyCount && name != kKeyNames[key])
            ++key;
        if (key == kKeyCount) {
            // A name holding control bytes or too long is not copied into the error.
            error = "the statement has an unknown key \"" + (IsPlainValue(name) ? name : std::string("?")) + "\"";
            return false;
        }
        // Only delta lines repeat (one per release a delta starts from), next to each other.
        if (seen[key] && !(key == kDelta && previous == kDelta)) {
            error = std::string("the statement repeats ") + kKeyNames[key];
            return false;
        }
        // Equal keys reach this check only as consecutive delta lines; a smaller key means the
        // lines are out of name order.
        if (key < previous) {
            error = std::string("the statement's ") + kKeyNames[key] + " is out of order";
            return false;
        }
        if (!IsPlainValue(value)) {
            error = std::string("the statement's ") + kKeyNames[key] + " holds a control byte or is too long";
            return false;
        }
        if (!TakeValue(read, key, value, error))
            return false;
        seen[key] = true;
        previous = key;
    }
    // Delta lines are optional: a statement may list none.
    for (int key = 0; key < kKeyCount; ++key) {
        if (!seen[key] && !IsOptional(key)) {
            error = std::string("the statement has no ") + kKeyNames[key];
            return false;
        }
    }
    // Rules spanning several lines, such as the rollout pair and alternatives, are checked only on
    // the whole statement; statement is left untouched on any failure.
    if (!CheckFields(read, error))
        return false;
    statement = read;
    return true;
}

bool FormatReleaseStatement(const ReleaseStatement& s, std::string& bytes, std::string& error)
{
    // The parser's own checks run first; lines are then written in Key order, and optional lines
    // are left out when empty or absent.
    if (!CheckFields(s, error))
        return false;
    std::string text = std::string(kStatementHeader) + "\n";
    const auto add = [&text](const char* key, const std::string& value) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    };
    if (!s.mChannel.empty())
        add("channel", s.mChannel);
    add("counter", std::to_string(s.mCounter));
    if (s.mCritical)
        add("critical", "1");
    for (const ReleaseDelta& delta : s.mDeltas) {
        std::uint64_t ownMs = 0;
        // Each delta looks up its version's own delta for the rebuild time an alternative's line
        // repeats; for a plain delta ownMs does not change the line.
        for (const ReleaseDelta& own : s.mDeltas) {
            if (!own.mAlternative && own.mFromVersion == delta.mFromVersion)
                ownMs = own.mRebuildMilliseconds.value_or(0);
        }
        add("delta", FormatDelta(delta, ownMs));
    }
    if (s.mExpires)
        add("expires", FormatUtcTime(*s.mExpires));
    add("installer", s.mInstaller);
    add("md5", s.mMd5);
    add("platform", s.mPlatform);
    if (!s.mProductId.empty())
        add("product_id", s.mProductId);
    add("product_sku", s.mProductSku);
    add("published", FormatUtcTime(s.mPublished));
    // A zero length means no schedule; CheckFields has already required that rollout_start be
    // absent then.
    if (s.mRolloutSeconds != 0)
        add("rollout_seconds", std::to_string(s.mRolloutSeconds));
    if (s.mRolloutShare)
        add("rollout_share", std::to_string(*s.mRolloutShare));
    if (s.mRolloutStart)
        add("rollout_start", FormatUtcTime(*s.mRolloutStart));
    add("sha256", s.mSha256);
    add("size", std::to_string(s.mSize));
    add("type", s.mType);
    add("version", s.mVersion);
    // The length is known only once the text is built; bytes keeps its old content on failure.
    if (text.size() > kMaxStatementBytes) {
        error = "the statement would be longer than " + std::to_string(kMaxStatementBytes) + " bytes";
        return false;
    }
    bytes = text;
    return true;
}

bool VerifyReleaseStatement(const std::vector<PublicKey>& keys, const std::string& bytes, const std::string& signature,
                            ReleaseStatement& statement, std::string& error)
{
    // An empty key list refuses the statement, so a statement is never accepted unsigned.
    if (keys.empty()) {
        error = "no public key to verify the statement with";
        return false;
    }
    if (signature.size() != kSignatureBytes) {
        error = "the statement's signature is not " + std::to_string(kSignatureBytes) + " bytes";
        return false;
    }
    if (bytes.size() > kMaxStatementBytes) {
        error = "the statement is longer than " + std::to_string(kMaxStatementBytes) + " bytes";
        return false;
    }
    // The signature covers the raw bytes and is checked before parsing, so the parser only ever
    // sees bytes that one of keys signed.
    if (!VerifySignature(keys, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), signature)) {
        error = "the statement's signature does not verify";
        return false;
    }
    return ParseReleaseStatement(bytes, statement, error);
}

bool IsExpired(const ReleaseStatement& statement, std::int64_t now)
{
    // Expiry includes its own second: a statement expires at its expires time, and one without
    // expires never expires.
    return statement.mExpires && *statement.mExpires <= now;
}

bool IsChannelName(const std::string& name)
{
    // Names are 1 to 32 bytes of lowercase letters, digits and hyphens; "stable" and "latest" are
    // refused, since the stable channel is written as no channel.
    if (name.empty() || name.size() > 32 || name == "stable" || name == "latest")
        return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return true;
}

bool HasRollout(const ReleaseStatement& statement)
{
    // Either a fixed share or a schedule counts as a rollout.
    return statement.mRolloutShare.has_value() || statement.mRolloutSeconds != 0;
}

std::uint32_t RolloutShare(const ReleaseStatement& statement, std::int64_t now)
{
    // A critical release goes to all at once, whatever rollout it also states.
    if (statement.mCritical || !HasRollout(statement))
        return kRolloutAll;
    // A fixed share wins over a schedule when both are given.
    if (statement.mRolloutShare)
        return std::min(*statement.mRolloutShare, kRolloutAll);
    // Without a start the schedule counts from 0, although CheckFields requires a start for any
    // schedule.
    const std::int64_t start = statement.mRolloutStart.value_or(0);
    if (now <= start)
        return 0;
    // Example: start 1000, 3600 seconds, now 1900: elapsed is 900, giving 900 * kRolloutAll /
    // 3600, a quarter of kRolloutAll; from now 4600 onwards it is all.
    const auto elapsed = static_cast<std::uint64_t>(now - start);
    if (elapsed >= statement.mRolloutSeconds)
        return kRolloutAll;
    // Past UINT64_MAX / kRolloutAll elapsed seconds the product would overflow, so the branch
    // below divides the length first; elapsed is still below that length there, so the divisor is
    // not zero.
    if (elapsed <= UINT64_MAX / kRolloutAll)
        return static_cast<std::uint32_t>(elapsed * kRolloutAll / statement.mRolloutSeconds);
    // Schedules of tens of millions of years: close enough, and never all before the end.
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(elapsed / (statement.mRolloutSeconds / kRolloutAll), kRolloutAll - 1));
}

bool DescribeInstaller(const std::string& path, ReleaseStatement& statement, std::string& error)
{
    Digests::FileDigests digests;
    // One DigestFile call gives both digests and the size.
    if (!Digests::DigestFile(path, Digests::kMd5 | Digests::kSha256, digests, error))
        return false;
    // The name after the last slash; with no slash rfind gives npos, and adding one wraps it to 0,
    // keeping the whole path.
    statement.mInstaller = path.substr(path.rfind('/') + 1);
    statement.mSize = digests.size;
    statement.mMd5 = digests.md5;
    statement.mSha256 = digests.sha256;
    return true;
}

std::string ToBase64(const std::string& bytes)
{
    // EVP_EncodeBlock writes four characters per three bytes, padded, and then a NUL; e.g. 5 bytes
    // need 4 * 2 = 8 characters plus one for the NUL, which resize cuts off.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

bool FromBase64(const std::string& text, std::string& bytes)
{
    // The length must be a multiple of four and at most four times kMaxStatementBytes, and only
    // the standard alphabet and '=' pass.
    if (text.size() % 4 != 0 || text.size() > 4 * kMaxStatementBytes)
        return false;
    for (const char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '='))
            return false;
    }
    // Counts at most two trailing '='; any '=' before them is refused just below.
    std::size_t padding = 0;
    while (padding < text.size() && padding < 2 && text[text.size() - 1 - padding] == '=')
        ++padding;
    if (text.find('=') < text.size() - padding)
        return false;
    // EVP_DecodeBlock writes three bytes per four characters and counts padded places as zero
    // bytes, so the padding is subtracted: e.g. 8 characters ending in "==" decode to 6 bytes, of
    // which 4 are kept.
    std::string decoded(text.size() / 4 * 3 + 1, '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0 || static_cast<std::size_t>(length) < padding)
        return false;
    decoded.resize(static_cast<std::size_t>(length) - padding);
    // Canonical only: bits beyond the last byte must be zero, so one text stands for one byte string.
    if (ToBase64(decoded) != text)
        return false;
    // bytes is set only on success.
    bytes = decoded;
    return true;
}

namespace {

// A lock (flock) on the folder that holds `file`, for as long as the object lives. The statement and its
// signature are two files, each replaced atomically; the lock makes the pair one: the writer holds it
// exclusively across both replacements, readers hold it shared across both reads. A folder that cannot
// be opened is not locked (reading or writing the files then fails on its own).
class StatementFolderLock {
public:
    StatementFolderLock(const std::string& file, int operation)
    {
        // The folder is the path before the last slash: "a/b" locks "a", "/b" locks "/", and "b"
        // locks the working folder.
        const std::size_t slash = file.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
        mFd.Reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // flock is retried when a signal interrupts it; any other failure leaves the object
        // without a lock, and the constructor does not report it.
        while (mFd.Valid() && ::flock(mFd.Get(), operation) != 0 && errno == EINTR) {}
    }

private:
    UniqueFd mFd;  // closing it lets the lock go
};

}  // namespace

bool WriteSignedStatement(const std::string& privateKeyPath, const ReleaseStatement& statement,
                          const std::string& statementPath, std::string& error)
{
    std::string bytes;
    std::string signature;
    // Formatting and signing happen before the lock is taken, so the lock is held only across the
    // two writes.
    if (!FormatReleaseStatement(statement, bytes, error) || !SignBytes(privateKeyPath, bytes, signature, error))
        return false;
    // The statement first: a reader that does not take the lock and sees the new signature also sees
    // the statement it signs, and one that sees the new statement with the old signature refuses it
    // (and asks again).
    const StatementFolderLock lock(statementPath, LOCK_EX);
    // The signature goes to statementPath with kSignatureSuffix; if the statement's write fails,
    // the signature is not written.
    return FileUtils::WriteFileAtomically(statementPath, bytes, 0644, error) &&
           FileUtils::WriteFileAtomically(statementPath + kSignatureSuffix, signature, 0644, error);
}

bool ReadStatementPair(const std::string& statementPath, const std::string& signaturePath, std::string& bytes,
                       std::string& signature, std::string& error)
{
    // A shared lock across both reads, so a writer holding the exclusive lock cannot replace
    // either file between them.
    const StatementFolderLock lock(statementPath, LOCK_SH);
    std::string reason;
    using FileUtils::ReadResult;
    // The statement is read up to kMaxStatementBytes and the signature up to 64 bytes; a shorter
    // signature is refused too, and every failure gives the same message naming the statement
    // path.
    if (FileUtils::ReadRegularFileAt(AT_FDCWD, statementPath, kMaxStatementBytes, FileUtils::FinalLink::kFollow, bytes,
                                     reason) != ReadResult::kRead ||
        FileUtils::ReadRegularFileAt(AT_FDCWD, signaturePath, kSignatureBytes, FileUtils::FinalLink::kFollow, signature,
                                     reason) != ReadResult::kRead ||
        signature.size() != kSignatureBytes) {
        error = "no readable statement " + statementPath + " with its signature";
        return false;
    }
    return true;
}

}  // namespace Vandrel::Signing
