#pragma once
// ReleaseSignature: detached Ed25519 signatures over the bytes of release files. The maker signs a
// file with the private key (`SignFile`, writes "<file>.sig": the 64 raw signature bytes); whoever
// installs it verifies the signature with the maker's public key(s) before running anything from it.
//
// Public keys are written as 64 hexadecimal digits (the 32 raw key bytes); `ParsePublicKey` also takes
// the PEM form that `openssl pkey -pubout` prints. Private keys are PEM files (`openssl genpkey
// -algorithm ed25519`).
//
// Plain functions; thread-safe (OpenSSL 3 needs no set-up).

#include "ProcessSetting.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace Vandrel::Signing {

using PublicKey = std::array<unsigned char, 32>;

extern const char* const kSignatureSuffix;  // ".sig"

// A key from 64 hex digits or a PEM public key; false with the reason in `error`.
bool ParsePublicKey(const std::string& text, PublicKey& key, std::string& error);
// The key as 64 lowercase hex digits.
std::string FormatPublicKey(const PublicKey& key);
// The key built into this program (empty when none was built in).
std::vector<PublicKey> BuiltInPublicKeys();
// The keys that downloaded installers must be signed with, process-wide and thread-safe; default:
// BuiltInPublicKeys(), or none when a root key is built in (the update manager then sets the keys of
// the verified keys document, see KeysDocument.h). Empty: installers need no signature, unless a root
// key is set (Signing::SignaturesRequired()).
ProcessSetting<std::vector<PublicKey>>& TrustedKeysSetting();

// True when `signature` is a valid signature of `data` by one of `keys`.
bool VerifySignature(const std::vector<PublicKey>& keys, const unsigned char* data, std::size_t size,
                     const std::string& signature);

// Reads a signature (exactly 64 bytes) from the open file `fd`; false with the reason in `error`
// (which completes a sentence about the signature: "is not 64 bytes").
bool ReadSignature(int fd, std::string& signature, std::string& error);
// True when `signature` is a valid signature by one of `keys` of all bytes of the open file `fd`; false
// with the reason in `error`.
bool VerifyFileSignature(const std::vector<PublicKey>& keys, int fd, const std::string& signature, std::string& error);

// Verifies the signature in the file `signaturePath` over all bytes of the open file `fd` (read from
// its start with pread; the file offset is left alone). False with the reason in `error`.
bool VerifyDetachedSignature(const std::vector<PublicKey>& keys, int fd, const std::string& signaturePath,
                             std::string& error);
// The same over the file at `path`.
bool VerifyDetachedSignature(const std::vector<PublicKey>& keys, const std::string& path,
                             const std::string& signaturePath, std::string& error);

// Bytes and their detached signature (64 raw bytes), as they travel together: a keys document, a release
// statement.
struct SignedBytes {
    std::string bytes;
    std::string signature;
};

// Signs `bytes` with the PEM private key in `privateKeyPath`: the 64 raw signature bytes in `signature`.
bool SignBytes(const std::string& privateKeyPath, const std::string& bytes, std::string& signature, std::string& error);
// Signs the file at `path` with the PEM private key in `privateKeyPath` and writes the signature to
// `signaturePath` (replacing it).
bool SignFile(const std::string& privateKeyPath, const std::string& path, const std::string& signaturePath,
              std::string& error);
// The public half of the PEM private key in `privateKeyPath`.
bool PublicKeyOf(const std::string& privateKeyPath, PublicKey& publicKey, std::string& error);

}  // namespace Vandrel::Signing
