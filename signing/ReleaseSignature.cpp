/*
 * Ed25519 signing and verification for release files and keys documents. Public keys come from PEM
 * or hex and must pass libsodium's point check before use. Verification uses libsodium over a
 * read-only mapping of the file or over given bytes, and accepts a signature if any listed key
 * verifies it. Signing loads a PEM private key through OpenSSL. TrustedKeysSetting's default
 * depends on whether BuiltInRootKeys finds a root key.
 */
#include "ReleaseSignature.h"

#include "KeysDocument.h"
#include "TextCodes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace Vandrel::Signing {

const char* const kSignatureSuffix = ".sig";

namespace {

// The length of an Ed25519 signature; every other length is refused both when reading and when
// verifying.
constexpr std::size_t kSignatureBytes = 64;
// The most bytes ReadSignature will read from a signature file.
constexpr std::size_t kMaxSignatureFileBytes = 4096;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdFree>;

// sodium_init runs once through the static local, and a failure is remembered, so every later
// verification returns false.
bool SodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// A key that can stand for a signer: a canonical encoding of a point of the prime-order subgroup, not
// of small order (the all-zero key, for one, is of small order: any message "verifies" under it).
bool IsUsablePublicKey(const PublicKey& key)
{
    return SodiumReady() && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

// The bytes of an open file, mapped read-only for as long as this object lives.
class MappedFile {
public:
    // Only regular files are mapped. A zero-length file is valid without a mapping, since mmap
    // refuses a length of 0.
    explicit MappedFile(int fd)
    {
        struct stat info {};
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            mError = "not a regular file";
            return;
        }
        mSize = static_cast<std::size_t>(info.st_size);
        if (mSize == 0) {
            mValid = true;
            return;
        }
        // The mapping is private and read-only, and it stays valid after the descriptor is closed;
        // SignFile relies on that.
        void* address = mmap(nullptr, mSize, PROT_READ, MAP_PRIVATE, fd, 0);
        if (address == MAP_FAILED) {
            mError = std::string("cannot read the file: ") + std::strerror(errno);
            return;
        }
        mData = static_cast<const unsigned char*>(address);
        mValid = true;
    }
    ~MappedFile()
    {
        if (mData != nullptr)
            munmap(const_cast<unsigned char*>(mData), mSize);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool Valid() const { return mValid; }
    const std::string& Error() const { return mError; }
    // With nothing mapped, Data returns a pointer to an empty literal, so callers always get a
    // non-null pointer, here with Size 0.
    const unsigned char* Data() const { return mData != nullptr ? mData : reinterpret_cast<const unsigned char*>(""); }
    std::size_t Size() const { return mSize; }

private:
    const unsigned char* mData = nullptr;
    std::size_t mSize = 0;
    bool mValid = false;
    std::string mError;
};

bool ReadSignatureFile(const std::string& path, std::string& signature, std::string& error)
{
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from waiting on a FIFO.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = "no signature " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool read = ReadSignature(fd, signature, error);
    close(fd);
    // The reader's error starts with "is not …", so this becomes, for example, "the signature
    // x.sig is not 64 bytes".
    if (!read)
        error = "the signature " + path + " " + error;
    return read;
}

}  // namespace

namespace {

bool ReadPublicKey(const std::string& text, PublicKey& key, std::string& error)
{
    // Any text holding a PEM marker is read as a PEM public key of type Ed25519; all other text
    // must be hex of exactly twice the key's byte length.
    if (text.find("-----BEGIN") != std::string::npos) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                      BIO_free);
        Pkey pkey(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        std::size_t length = key.size();
        if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519 ||
            EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &length) != 1 || length != key.size()) {
            error = "not an Ed25519 public key";
            return false;
        }
        return true;
    }
    std::string bytes;
    if (text.size() != key.size() * 2 || !TextCodes::FromHex(text, bytes)) {
        error = "a public key is 64 hexadecimal digits";
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return true;
}

}  // namespace

bool ParsePublicKey(const std::string& text, PublicKey& key, std::string& error)
{
    // Reading into a local means `key` is written only after both the format and the point check
    // pass.
    PublicKey read{};
    if (!ReadPublicKey(text, read, error))
        return false;
    if (!IsUsablePublicKey(read)) {
        error = "not a usable Ed25519 public key (a point of small order or not on the curve)";
        return false;
    }
    key = read;
    return true;
}

std::string FormatPublicKey(const PublicKey& key)
{
    return TextCodes::ToHex(key.data(), key.size());
}

std::vector<PublicKey> BuiltInPublicKeys()
{
    const std::string text = UPDATER_RELEASE_PUBLIC_KEY;
    PublicKey key{};
    std::string error;
    // An empty or unparsable build setting yields no key at all.
    if (text.empty() || !ParsePublicKey(text, key, error))
        return {};
    return {key};
}

ProcessSetting<std::vector<PublicKey>>& TrustedKeysSetting()
{
    // With a root key built in, the release keys come from the keys document: a built-in release key is
    // not trusted on its own then, so that a keys document can revoke it.
    static ProcessSetting<std::vector<PublicKey>> setting(BuiltInRootKeys().empty() ? BuiltInPublicKeys()
                                                                                    : std::vector<PublicKey>{});
    return setting;
}

// Returns false when no key is given, since the loop then has nothing to try.
bool VerifySignature(const std::vector<PublicKey>& keys, const unsigned char* data, std::size_t size,
                     const std::string& signature)
{
    // libsodium refuses what makes Ed25519 forgeable or malleable: keys and signature points of small
    // order and non-canonical encodings (a scalar not below the group order among them).
    if (signature.size() != kSignatureBytes || !SodiumReady())
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
    for (const PublicKey& key : keys) {
        // Unusable keys are skipped rather than failing the whole check; the first key that
        // verifies decides.
        if (IsUsablePublicKey(key) && crypto_sign_ed25519_verify_detached(bytes, data, size, key.data()) == 0)
            return true;
    }
    return false;
}

bool ReadSignature(int fd, std::string& signature, std::string& error)
{
    // One byte more than the cap lets the loop stop after the cap plus one byte, and any file not
    // exactly 64 bytes is then refused by length.
    char buffer[kMaxSignatureFileBytes + 1];
    ssize_t total = 0;
    for (;;) {
        const ssize_t count = read(fd, buffer + total, sizeof buffer - static_cast<std::size_t>(total));
        if (count < 0 && errno == EINTR)
            continue;
        // End of file or a read error other than EINTR ends the loop, and the bytes read so far
        // are judged by their length.
        if (count <= 0)
            break;
        total += count;
        if (static_cast<std::size_t>(total) == sizeof buffer)
            break;
    }
    signature.assign(buffer, static_cast<std::size_t>(total));
    if (signature.size() != kSignatureBytes) {
        error = "is not " + std::to_string(kSignatureBytes) + " bytes";
        return false;
    }
    return true;
}

// Like VerifyDetachedSignature, but the signature is already in memory.
bool VerifyFileSignature(const std::vector<PublicKey>& keys, int fd, const std::string& signature, std::string& error)
{
    if (keys.empty()) {
        error = "no public key to verify with";
        return false;
    }
    const MappedFile file(fd);
    if (!file.Valid()) {
        error = file.Error();
        return false;
    }
    if (!VerifySignature(keys, file.Data(), file.Size(), signature)) {
        error = "the signature does not verify";
        return false;
    }
    return true;
}

bool VerifyDetachedSignature(const std::vector<PublicKey>& keys, int fd, const std::string& signaturePath,
                             std::string& error)
{
    if (keys.empty()) {
        error = "no public key to verify with";
        return false;
    }
    std::string signature;
    // The signature file is read before the data is mapped, so a missing signature fails without
    // mapping the file.
    if (!ReadSignatureFile(signaturePath, signature, error))
        return false;
    const MappedFile file(fd);
    if (!file.Valid()) {
        error = file.Error();
        return false;
    }
    if (!VerifySignature(keys, file.Data(), file.Size(), signature)) {
        error = "the signature " + signaturePath + " does not verify";
        return false;
    }
    return true;
}

bool VerifyDetachedSignature(const std::vector<PublicKey>& keys, const std::string& path,
                             const std::string& signaturePath, std::string& error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // The descriptor is closed whatever the outcome.
    const bool verified = VerifyDetachedSignature(keys, fd, signaturePath, error);
    close(fd);
    return verified;
}

namespace {

Pkey LoadPrivateKey(const std::string& privateKeyPath, std::string& error)
{
    std::FILE* keyFile = std::fopen(privateKeyPath.c_str(), "rb");
    // No passphrase callback is given, and the file is closed right after reading whether or not a
    // key came out.
    Pkey key(keyFile ? PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr);
    if (keyFile)
        std::fclose(keyFile);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        error = "cannot read an Ed25519 private key from " + privateKeyPath;
        return nullptr;
    }
    return key;
}

// The signature of `size` bytes at `data` by `key`; `what` names them in the error.
bool SignData(EVP_PKEY& key, const unsigned char* data, std::size_t size, std::string& signature,
              const std::string& what, std::string& error)
{
    unsigned char raw[kSignatureBytes];
    std::size_t length = sizeof raw;
    const MdContext context(EVP_MD_CTX_new());
    // For Ed25519, OpenSSL signs in one EVP_DigestSign call with no separate digest; any result
    // length other than 64 is treated as failure.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, &key) != 1 ||
        EVP_DigestSign(context.get(), raw, &length, data, size) != 1 || length != sizeof raw) {
        error = "cannot sign " + what;
        return false;
    }
    signature.assign(reinterpret_cast<const char*>(raw), length);
    return true;
}

}  // namespace

bool PublicKeyOf(const std::string& privateKeyPath, PublicKey& publicKey, std::string& error)
{
    const Pkey key = LoadPrivateKey(privateKeyPath, error);
    std::size_t length = publicKey.size();
    // Fails when the key cannot be loaded or its raw public part cannot be extracted.
    return key && EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) == 1;
}

bool SignBytes(const std::string& privateKeyPath, const std::string& bytes, std::string& signature, std::string& error)
{
    const Pkey key = LoadPrivateKey(privateKeyPath, error);
    return key && SignData(*key, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), signature,
                           "with " + privateKeyPath, error);
}

bool SignFile(const std::string& privateKeyPath, const std::string& path, const std::string& signaturePath,
              std::string& error)
{
    const Pkey key = LoadPrivateKey(privateKeyPath, error);
    if (!key)
        return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    const MappedFile file(fd);
    // Closing right after mapping is fine: the mapping keeps the file's bytes until MappedFile is
    // destroyed.
    close(fd);
    if (!file.Valid()) {
        error = file.Error();
        return false;
    }
    std::string signature;
    if (!SignData(*key, file.Data(), file.Size(), signature, path, error))
        return false;
    // The signature file is truncated and overwritten in place, not written atomically as
    // WriteSignedKeysDocument's files are.
    std::ofstream out(signaturePath, std::ios::binary | std::ios::trunc);
    out.write(signature.data(), static_cast<std::streamsize>(signature.size()));
    out.close();
    if (!out) {
        error = "cannot write " + signaturePath;
        return false;
    }
    return true;
}

}  // namespace Vandrel::Signing
