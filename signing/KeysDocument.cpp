#include "KeysDocument.h"

#include "FileUtils.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace Vandrel::Signing {

const char* const kKeysDocumentName = "keys.txt";
const char* const kKeysDocumentHeader = "vandrel-keys 1";

namespace {

constexpr std::size_t kSignatureBytes = 64;
constexpr std::int64_t kSecondsPerDay = 86400;
// 9999-12-31T23:59:59Z: the last time the four-digit year can write.
constexpr std::int64_t kLastTime = 253402300799;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back (Howard Hinnant's
// algorithms, for years from 0 on).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = year / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day)
{
    days += 719468;
    const std::int64_t era = days / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthPart = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * monthPart + 2) / 5 + 1;
    month = monthPart < 10 ? monthPart + 3 : monthPart - 9;
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A decimal number without sign or leading zeros that fits 64 bits.
bool ParseDecimal(const std::string& text, std::uint64_t& value)
{
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0'))
        return false;
    std::uint64_t result = 0;
    for (const char c : text) {
        if (!IsDigit(c))
            return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (result > (UINT64_MAX - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// A key in its canonical form only: 64 lowercase hex digits of a usable key.
bool ParseListedKey(const std::string& text, PublicKey& key, std::string& error)
{
    if (text.size() != 64 || !ParsePublicKey(text, key, error) || FormatPublicKey(key) != text) {
        if (error.empty())
            error = "a key is 64 lowercase hexadecimal digits";
        return false;
    }
    return true;
}

bool ReadKeyLine(const std::string& value, ListedKey& listed, std::string& error)
{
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
    if (!ParseKeysTime(value.substr(space + 1), listed.mExpires)) {
        error = "bad expiry of the key " + value.substr(0, space);
        return false;
    }
    return true;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool SignWithKeyFile(const std::string& privateKeyPath, const std::string& bytes, std::string& signature,
                     std::string& error)
{
    std::FILE* keyFile = std::fopen(privateKeyPath.c_str(), "rb");
    const std::unique_ptr<EVP_PKEY, PkeyFree> key(keyFile ? PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr)
                                                          : nullptr);
    if (keyFile)
        std::fclose(keyFile);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        error = "cannot read an Ed25519 private key from " + privateKeyPath;
        return false;
    }
    unsigned char raw[kSignatureBytes];
    std::size_t length = sizeof raw;
    const std::unique_ptr<EVP_MD_CTX, MdFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), raw, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) != 1 ||
        length != sizeof raw) {
        error = "cannot sign with " + privateKeyPath;
        return false;
    }
    signature.assign(reinterpret_cast<const char*>(raw), length);
    return true;
}

}  // namespace

std::string FormatKeysTime(std::int64_t seconds)
{
    const std::int64_t days = seconds >= 0 ? seconds / kSecondsPerDay : (seconds - kSecondsPerDay + 1) / kSecondsPerDay;
    const std::int64_t rest = seconds - days * kSecondsPerDay;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days, year, month, day);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(year), month, day,
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return text;
}

bool ParseKeysTime(const std::string& text, std::int64_t& seconds)
{
    // YYYY-MM-DDTHH:MM:SSZ
    static const char kPattern[] = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != sizeof kPattern - 1)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (kPattern[i] == 'd' ? !IsDigit(text[i]) : text[i] != kPattern[i])
            return false;
    }
    const auto number = [&](std::size_t at, std::size_t count) {
        return static_cast<unsigned>(std::stoul(text.substr(at, count)));
    };
    const unsigned year = number(0, 4);
    const unsigned month = number(5, 2);
    const unsigned day = number(8, 2);
    const unsigned hour = number(11, 2);
    const unsigned minute = number(14, 2);
    const unsigned second = number(17, 2);
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return false;
    const std::int64_t value = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                               static_cast<std::int64_t>(second);
    // A day past the month's end (2023-02-30) comes back as another date.
    if (FormatKeysTime(value) != text)
        return false;
    seconds = value;
    return true;
}

bool ParseKeysDocument(const std::string& bytes, KeysDocument& document, std::string& error)
{
    if (bytes.size() > kMaxKeysDocumentBytes) {
        error = "the keys document is larger than " + std::to_string(kMaxKeysDocumentBytes) + " bytes";
        return false;
    }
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
            if (!ParseDecimal(value, read.mVersion) || read.mVersion == 0) {
                error = where + "the version is not a number from 1 on";
                return false;
            }
        } else if (lineNumber == 2) {
            if (!ParseKeysTime(value, read.mExpires)) {
                error = where + "the expiry is not a time YYYY-MM-DDTHH:MM:SSZ";
                return false;
            }
        } else {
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
            if (!read.mKeys.empty() && !(read.mKeys.back().mKey < listed.mKey)) {
                error = where + (read.mKeys.back().mKey == listed.mKey ? "a key listed twice"
                                                                       : "the keys are not in ascending order");
                return false;
            }
            read.mKeys.push_back(listed);
        }
    }
    if (lineNumber < 3) {
        error = "the keys document has no version or no expiry";
        return false;
    }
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
    const auto writable = [](std::int64_t time) { return time >= 0 && time <= kLastTime; };
    if (!writable(document.mExpires)) {
        error = "the expiry is outside the years 1970 to 9999";
        return false;
    }
    std::vector<ListedKey> keys = document.mKeys;
    std::sort(keys.begin(), keys.end(), [](const ListedKey& a, const ListedKey& b) { return a.mKey < b.mKey; });
    std::string text = std::string(kKeysDocumentHeader) + "\nversion=" + std::to_string(document.mVersion) +
                       "\nexpires=" + FormatKeysTime(document.mExpires) + "\n";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string hex = FormatPublicKey(keys[i].mKey);
        PublicKey checked{};
        std::string reason;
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
        text += "key=" + hex + " " + FormatKeysTime(keys[i].mExpires) + "\n";
    }
    bytes = std::move(text);
    return true;
}

bool AcceptKeysDocument(const std::vector<PublicKey>& rootKeys, const std::string& bytes, const std::string& signature,
                        std::int64_t now, std::uint64_t highestSeen, KeysDocument& document, std::string& error)
{
    if (rootKeys.empty()) {
        error = "no root key to verify the keys document with";
        return false;
    }
    if (bytes.size() > kMaxKeysDocumentBytes) {
        error = "the keys document is larger than " + std::to_string(kMaxKeysDocumentBytes) + " bytes";
        return false;
    }
    if (!VerifySignature(rootKeys, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), signature)) {
        error = "the keys document's signature does not verify with the root key";
        return false;
    }
    KeysDocument read;
    if (!ParseKeysDocument(bytes, read, error))
        return false;
    if (read.mExpires <= now) {
        error = "the keys document (version " + std::to_string(read.mVersion) + ") expired at " +
                FormatKeysTime(read.mExpires);
        return false;
    }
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
    if (!FormatKeysDocument(document, bytes, error) || !SignWithKeyFile(rootPrivateKeyPath, bytes, signature, error))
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
    if (!ParsePublicKey(text, key, error))
        return {PublicKey{}};
    return {key};
}

ProcessSetting<std::vector<PublicKey>>& RootKeysSetting()
{
    static ProcessSetting<std::vector<PublicKey>> setting(BuiltInRootKeys());
    return setting;
}

ProcessSetting<std::vector<PublicKey>>& DirectKeysSetting()
{
    static ProcessSetting<std::vector<PublicKey>> setting;
    return setting;
}

bool SignaturesRequired()
{
    return !TrustedKeysSetting().Get().empty() || !RootKeysSetting().Get().empty();
}

}  // namespace Vandrel::Signing
