#pragma once
// KeysDocument: the list of the maker's current release keys, signed by the maker's root key. The root
// key stays offline and is built into the updater and the helper; the release keys that sign installers
// are trusted only while a keys document signed by the root key lists them and neither the document nor
// the key has expired. Rotating a release key is publishing a new document that lists the new key;
// revoking one is publishing a document that leaves it out. The document's version only grows: a reader
// keeps the highest version it has seen and refuses a lower one, so an old document (one that still
// lists a revoked key) cannot be offered again.
//
// Encoding (UTF-8, one canonical form; the detached Ed25519 signature covers these exact bytes):
//
//   vandrel-keys 1
//   version=7
//   expires=2025-01-01T00:00:00Z
//   key=<64 lowercase hex digits> 2025-06-01T00:00:00Z
//   key=<64 lowercase hex digits> 2025-03-01T00:00:00Z
//
// Every line ends with "\n" (no "\r"); "version" and "expires" come once each, in this order, then zero
// or more "key" lines (the key and its expiry), in ascending order of the key's hex digits, each key at
// most once (no keys: every release key is revoked). The version is decimal without sign or leading
// zeros, at least 1; times are UTC seconds written exactly as "YYYY-MM-DDTHH:MM:SSZ". Keys follow
// ParsePublicKey's rules (no key of small order). At most kMaxListedKeys keys and kMaxKeysDocumentBytes
// bytes. Anything else is refused: a reader never guesses.
//
// Delivery: the maker puts "keys.txt" and its signature "keys.txt.sig" (64 raw bytes) at the top of the
// resource server's release folder; the server answers GET /keys.txt and /keys.txt.sig.
//
// Plain value types and functions; thread-safe.

#include "ProcessSetting.h"
#include "ReleaseSignature.h"
#include "UtcTime.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Vandrel::Signing {

extern const char* const kKeysDocumentName;    // "keys.txt"
extern const char* const kKeysDocumentHeader;  // "vandrel-keys 1"
constexpr std::size_t kMaxKeysDocumentBytes = 16 * 1024;
constexpr std::size_t kMaxListedKeys = 64;

struct ListedKey {
    PublicKey mKey{};
    std::int64_t mExpires = 0;  // seconds since 1970 (UTC)
};

struct KeysDocument {
    std::uint64_t mVersion = 0;
    std::int64_t mExpires = 0;     // seconds since 1970 (UTC)
    std::vector<ListedKey> mKeys;  // ascending by key
};

// Reads a keys document from exactly `bytes`; false with the reason in `error`.
bool ParseKeysDocument(const std::string& bytes, KeysDocument& document, std::string& error);

// The canonical bytes of `document` (its keys sorted); false with the reason in `error` when it cannot be
// written (version 0, a repeated or unusable key, too many keys, a time outside the years 1970-9999).
bool FormatKeysDocument(const KeysDocument& document, std::string& bytes, std::string& error);

// Verifies `signature` (64 raw bytes) over `bytes` with one of `rootKeys` and reads the document; then
// refuses it when it has expired at `now` (seconds since 1970) or its version is below `highestSeen`.
// False with the reason in `error`.
bool AcceptKeysDocument(const std::vector<PublicKey>& rootKeys, const std::string& bytes, const std::string& signature,
                        std::int64_t now, std::uint64_t highestSeen, KeysDocument& document, std::string& error);

// The keys of `document` that have not expired at `now`.
std::vector<PublicKey> UnexpiredKeys(const KeysDocument& document, std::int64_t now);

// Writes the canonical `document` to `path` and its signature by the PEM private key in
// `rootPrivateKeyPath` to `path` + ".sig", both atomically. False with the reason in `error`.
bool WriteSignedKeysDocument(const std::string& rootPrivateKeyPath, const KeysDocument& document,
                             const std::string& path, std::string& error);

// The root key built into this program (build setting UPDATER_ROOT_PUBLIC_KEY); empty when none.
std::vector<PublicKey> BuiltInRootKeys();
// The root keys that keys documents must be signed with, process-wide; default BuiltInRootKeys().
// Not empty: the release keys come from a verified keys document, and installers must be signed even
// while no release key is trusted (then nothing installs).
ProcessSetting<std::vector<PublicKey>>& RootKeysSetting();
// Release keys trusted without a keys document (the updater's --release-key), process-wide; they join
// the listed keys in TrustedKeysSetting() when a keys document is read. Default: none.
ProcessSetting<std::vector<PublicKey>>& DirectKeysSetting();
// The keys document (its exact bytes and signature) accepted last from the server, process-wide; empty
// while none was. The updater hands it to the privileged helper with each package, which verifies it with
// its own root key and keeps the highest version it has seen.
ProcessSetting<SignedBytes>& AcceptedKeysDocumentSetting();
// Whether downloaded installers must carry a signature: some key is trusted or a root key is set.
bool SignaturesRequired();

}  // namespace Vandrel::Signing
