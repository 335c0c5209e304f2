/*
 * Reads, writes, verifies and stores the signed list of release keys. AcceptKeysDocument checks
 * the size, then verifies the root-key signature over the raw bytes, and only then parses them
 * with ParseKeysDocument and checks expiry and version. FormatKeysDocument produces the one
 * canonical encoding that ParseKeysDocument accepts, and WriteSignedKeysDocument signs those bytes
 * and stores both files. The process-wide settings hold the root keys, the directly trusted
 * release keys and the last accepted document; SignaturesRequired reads them together with
 * TrustedKeysSetting.
 */
#include "KeysDocument.h"

#include "FileUtils.h"
#include "TextCodes.h"

#include <algorithm>

namespace Vandrel::Signing {

const char* const kKeysDocumentName = "keys.txt";
const char* const kKeysDocumentHeader = "vandrel-keys 1";

namespace {

// A key in its canonical form only: 64 lowercase hex digits of a usable key.
bool ParseListedKey(const std::string& text, PublicKey& key, std::string& error)
{
    // The round trip through FormatPublicKey rejects uppercase hex and PEM text, which
    // ParsePublicKey would otherwise accept, so each key has exactly one spelling in the document.
    if (text.size() != 64 || !ParsePublicKey(text, key, error) || FormatPublicKey(key) != text) {
        // A length or case mismatch leaves `error` empty, so a general reason is filled in.
        if (error.empty())
            error = "a key is 64 lowercase hexadecimal digits";
        return false;
    }
    return true;
}

bool ReadKeyLine(const std::string& value, ListedKey& listed, std::string& error)
{
    // The key ends at the first space and everything after it must be the expiry time; "abc…
    // 2025-06-01T00:00:00Z" splits into those two.
    const std::size_t space = value.find(' ');
    if (space == std::string::npos) {
        error = "a key line holds the key and its expiry";
        return false;
    }
    std::string reason;
    if (!ParseListedKey(value.substr(0, space), listed.mKey, reason)) {
        error = "bad key " + value.substr(0, space) + ": " + reason;
        return false;
    }
    if (!ParseUtcTime(value.substr(space + 1), listed.mExpires)) {
        error = "bad expiry of the key " + value.substr(0, space);
        return false;
    }
    return true;
}

}  // namespace

bool ParseKeysDocument(const std::string& bytes, KeysDocument& document, std::string& error)
{
    // The size limit is checked before any scanning, so oversized input costs nothing more.
    if (bytes.size() > kMaxKeysDocumentBytes) {
        error = "the keys document is larger than " + std::to_string(kMaxKeysDocumentBytes) + " bytes";
        return false;
    }
    // With the last byte a line end, every find('\n') in the loop below succeeds, so `end` is
    // never npos.
    if (bytes.empty() || bytes.back() != '\n') {
        error = "the keys document does not end with a line end";
        return false;
    }
    KeysDocument read;
    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start < bytes.size(); ++lineNumber) {
        const std::size_t end = bytes.find('\n', start);
        const std::string line = bytes.substr(start, end - start);
        start = end + 1;
        const std::string where = "line " + std::to_string(lineNumber + 1) + " of the keys document: ";
        // This refuses every byte below 0x20, including "\r" and tab; bytes from 0x80 up pass.
        if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
            error = where + "a control byte";
            return false;
        }
        if (lineNumber == 0) {
            if (line != kKeysDocumentHeader) {
                error = "not a keys document (the first line is not \"" + std::string(kKeysDocumentHeader) + "\")";
                return false;
            }
            continue;
        }
        const std::size_t equals = line.find('=');
        const std::string name = line.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
        if (equals == std::string::npos || (lineNumber == 1 && name != "version") ||
            (lineNumber == 2 && name != "expires") || (lineNumber > 2 && name != "key")) {
            error = where + "expected \"" + (lineNumber == 1 ? "version" : lineNumber == 2 ? "expires" : "key") + "=\"";
            return false;
        }
        if (lineNumber == 1) {
            // Canonical decimal refuses leading zeros and signs, and 0 is refused separately.
            if (!TextCodes::ParseCanonicalDecimal(value, UINT64_MAX, read.mVersion) || read.mVersion == 0) {
                error = where + "the version is not a number from 1 on";
                return false;
            }
        } else if (lineNumber == 2) {
            if (!ParseUtcTime(value, read.mExpires)) {
                error = where + "the expiry is not a time YYYY-MM-DDTHH:MM:SSZ";
                return false;
            }
        } else {
            // The count is checked before adding, so the key past kMaxListedKeys is the one
            // refused.
            if (read.mKeys.size() == kMaxListedKeys) {
                error = "the keys document lists more than " + std::to_string(kMaxListedKeys) + " keys";
                return false;
            }
            ListedKey listed;
            std::string reason;
            if (!ReadKeyLine(value, listed, reason)) {
                error = where + reason;
                return false;
            }
            // A strict less-than against the previous key rejects both repeats and misordering in
            // one comparison; the message then tells the two apart.
            if (!read.mKeys.empty() && !(read.mKeys.back().mKey < listed.mKey)) {
                error = where + (read.mKeys.back().mKey == listed.mKey ? "a key listed twice"
                                                                       : "the keys are not in ascending order");
                return false;
            }
            read.mKeys.push_back(listed);
        }
    }
    // lineNumber ends as the count of lines read, so header plus version alone gives 2 and is
    // refused.
    if (lineNumber < 3) {
        error = "the keys document has no version or no expiry";
        return false;
    }
    // `document` is assigned only on success, so a failed parse leaves the caller's value
    // unchanged.
    document = std::move(read);
    return true;
}

bool FormatKeysDocument(const KeysDocument& document, std::string& bytes, std::string& error)
{
    if (document.mVersion == 0) {
        error = "the version of a keys document is a number from 1 on";
        return false;
    }
    if (document.mKeys.size() > kMaxListedKeys) {
        error = "a keys document lists at most " + std::to_string(kMaxListedKeys) + " keys";
        return false;
    }
    // This is the range FormatUtcTime can write, from 1970 up to kLastUtcTime.
    const auto writable = [](std::int64_t time) { return time >= 0 && time <= kLastUtcTime; };
    if (!writable(document.mExpires)) {
        error = "the expiry is outside the years 1970 to 9999";
        return false;
    }
    std::vector<ListedKey> keys = document.mKeys;
    // The keys are sorted on a copy, so the caller's order does not matter and repeats end up next
    // to each other for the check below.
    std::sort(keys.begin(), keys.end(), [](const ListedKey& a, const ListedKey& b) { return a.mKey < b.mKey; });
    std::string text = std::string(kKeysDocumentHeader) + "\nversion=" + std::to_string(document.mVersion) +
                       "\nexpires=" + FormatUtcTime(document.mExpires) + "\n";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string hex = FormatPublicKey(keys[i].mKey);
        PublicKey checked{};
        std::string reason;
        // Each key is round-tripped through ParsePublicKey, so a key the parser would refuse is
        // never written.
        if (!ParsePublicKey(hex, checked, reason)) {
            error = "the key " + hex + " is " + reason;
            return false;
        }
        if (i > 0 && keys[i - 1].mKey == keys[i].mKey) {
            error = "the key " + hex + " is listed twice";
            return false;
        }
        if (!writable(keys[i].mExpires)) {
            error = "the expiry of the key " + hex + " is outside the years 1970 to 9999";
            return false;
        }
        text += "key=" + hex + " " + FormatUtcTime(keys[i].mExpires) + "\n";
    }
    // `bytes` is set only when every key passed.
    bytes = std::move(text);
    return true;
}

bool AcceptKeysDocument(const std::vector<PublicKey>& rootKeys, const std::string& bytes, const std::string& signature,
                        std::int64_t now, std::uint64_t highestSeen, KeysDocument& document, std::string& error)
{
    // With no root key, nothing could verify, so the document is refused outright instead of being
    // taken as unsigned.
    if (rootKeys.empty()) {
        error = "no root key to verify the keys document with";
        return false;
    }
    if (bytes.size() > kMaxKeysDocumentBytes) {
        error = "the keys document is larger than " + std::to_string(kMaxKeysDocumentBytes) + " bytes";
        return false;
    }
    // The signature covers the exact bytes and is checked before parsing, so the parser only ever
    // sees text signed by a root key.
    if (!VerifySignature(rootKeys, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), signature)) {
        error = "the keys document's signature does not verify with the root key";
        return false;
    }
    KeysDocument read;
    if (!ParseKeysDocument(bytes, read, error))
        return false;
    // An expiry equal to `now` already counts as expired.
    if (read.mExpires <= now) {
        error = "the keys document (version " + std::to_string(read.mVersion) + ") expired at " +
                FormatUtcTime(read.mExpires);
        return false;
    }
    // A version equal to `highestSeen` is accepted, so the same document can be offered again;
    // only lower versions are refused.
    if (read.mVersion < highestSeen) {
        error = "the keys document's version " + std::to_string(read.mVersion) + " is older than version " +
                std::to_string(highestSeen) + ", seen before";
        return false;
    }
    document = std::move(read);
    return true;
}

std::vector<PublicKey> UnexpiredKeys(const KeysDocument& document, std::int64_t now)
{
    std::vector<PublicKey> keys;
    // The test is strictly after `now`, and the document's order is kept.
    for (const ListedKey& listed : document.mKeys)
        if (listed.mExpires > now)
            keys.push_back(listed.mKey);
    return keys;
}

bool WriteSignedKeysDocument(const std::string& rootPrivateKeyPath, const KeysDocument& document,
                             const std::string& path, std::string& error)
{
    std::string bytes;
    std::string signature;
    if (!FormatKeysDocument(document, bytes, error) || !SignBytes(rootPrivateKeyPath, bytes, signature, error))
        return false;
    // The signature first: a reader that sees the new document sees its signature too, and one that sees
    // the new signature beside the old document refuses it and asks again later.
    return FileUtils::WriteFileAtomically(path + kSignatureSuffix, signature, 0644, error) &&
           FileUtils::WriteFileAtomically(path, bytes, 0644, error);
}

std::vector<PublicKey> BuiltInRootKeys()
{
    const std::string text = UPDATER_ROOT_PUBLIC_KEY;
    if (text.empty())
        return {};
    // A root key that was meant to be built in but is unusable must not turn into "no root key" (which
    // would trust the release keys without a keys document): the all-zero key stands in for it, and no
    // signature ever verifies with it.
    PublicKey key{};
    std::string error;
    // An unparsable key yields a single all-zero entry, whereas an empty setting yields none.
    if (!ParsePublicKey(text, key, error))
        return {PublicKey{}};
    return {key};
}

ProcessSetting<std::vector<PublicKey>>& RootKeysSetting()
{
    // The function-local static computes BuiltInRootKeys once, on the first call.
    static ProcessSetting<std::vector<PublicKey>> setting(BuiltInRootKeys());
    return setting;
}

ProcessSetting<std::vector<PublicKey>>& DirectKeysSetting()
{
    static ProcessSetting<std::vector<PublicKey>> setting;
    return setting;
}

ProcessSetting<SignedBytes>& AcceptedKeysDocumentSetting()
{
    static ProcessSetting<SignedBytes> setting;
    return setting;
}

bool SignaturesRequired()
{
    // Either a trusted release key or a root key makes signatures mandatory; with both empty,
    // installers are taken unsigned.
    return !TrustedKeysSetting().Get().empty() || !RootKeysSetting().Get().empty();
}

}  // namespace Vandrel::Signing
