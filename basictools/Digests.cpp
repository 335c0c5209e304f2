#include "Digests.h"

#include "FileUtils.h"
#include "TextCodes.h"
#include "UniqueFd.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Vandrel::Digests {

namespace {

// How much is read at a time: large reads keep the system calls per MiB few.
constexpr std::size_t kSliceBytes = 256 * 1024;
// Slices under way between the reading thread and the hashing threads.
constexpr std::size_t kSlices = 4;

// The slices of a file on their way from the one reading thread to the hashing threads, each of which
// takes every slice in order. A buffer is filled again once every hashing thread is done with it.
class SliceRing {
public:
    explicit SliceRing(unsigned hashers) : mHashers(hashers)
    {
        for (auto& buffer : mBuffers)
            buffer.resize(kSliceBytes);
    }

    // The reading thread: the buffer of slice `n`, once no hashing thread needs it any more.
    char* Free(std::uint64_t n)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] { return mPending[n % kSlices] == 0; });
        return mBuffers[n % kSlices].data();
    }

    // The reading thread: slice `n` holds `size` bytes; 0 ends the file (or a failed read).
    void Publish(std::uint64_t n, std::size_t size)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mSizes[n % kSlices] = size;
            mPending[n % kSlices] = mHashers;
            mPublished = n + 1;
        }
        mChanged.notify_all();
    }

    // A hashing thread: hashes every slice in order with `update` until the end.
    void HashAll(const std::function<void(const void*, std::size_t)>& update)
    {
        for (std::uint64_t n = 0;; ++n) {
            std::size_t size = 0;
            {
                std::unique_lock<std::mutex> lock(mMutex);
                mChanged.wait(lock, [&] { return mPublished > n; });
                size = mSizes[n % kSlices];
            }
            if (size == 0)
                return;
            update(mBuffers[n % kSlices].data(), size);
            bool free = false;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                free = --mPending[n % kSlices] == 0;
            }
            if (free)
                mChanged.notify_all();
        }
    }

private:
    const unsigned mHashers;
    std::array<std::vector<char>, kSlices> mBuffers;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::array<std::size_t, kSlices> mSizes{};  // guarded by mMutex
    std::array<unsigned, kSlices> mPending{};   // guarded by mMutex: hashers yet to take the slice
    std::uint64_t mPublished = 0;               // guarded by mMutex: slices published so far
};

// Reads up to `size` bytes into `buffer`, more than one read where a read returns less; the count
// read (short only at the end of the file), -1 on a read error.
ssize_t ReadFull(int fd, char* buffer, std::size_t size)
{
    std::size_t total = 0;
    while (total < size) {
        const ssize_t count = ::read(fd, buffer + total, size - total);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return -1;
        if (count == 0)
            break;
        total += static_cast<std::size_t>(count);
    }
    return static_cast<ssize_t>(total);
}

}  // namespace

struct Digest::Context {
    explicit Context(Kind kind) : mType(kind == Kind::kMd5 ? EVP_md5() : EVP_sha256()) {}
    ~Context() { EVP_MD_CTX_free(mEvp); }

    const EVP_MD* mType;
    EVP_MD_CTX* mEvp = EVP_MD_CTX_new();
};

Digest::Digest(Kind kind) : mContext(new Context(kind))
{
    Reset();
}

Digest::~Digest() = default;

void Digest::Reset()
{
    EVP_DigestInit_ex(mContext->mEvp, mContext->mType, nullptr);
}

void Digest::Update(const void* data, std::size_t size)
{
    EVP_DigestUpdate(mContext->mEvp, data, size);
}

std::string Digest::FinalHex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(mContext->mEvp, digest, &size);
    Reset();
    return TextCodes::ToHex(digest, size);
}

std::string Md5Hex(const std::string& bytes)
{
    Md5 digest;
    digest.Update(bytes.data(), bytes.size());
    return digest.FinalHex();
}

std::string Sha256Hex(const std::string& bytes)
{
    Sha256 digest;
    digest.Update(bytes.data(), bytes.size());
    return digest.FinalHex();
}

bool DigestFile(int fd, unsigned which, FileDigests& digests, std::string& error)
{
    Md5 md5;
    Sha256 sha256;
    std::vector<std::function<void(const void*, std::size_t)>> updates;
    if ((which & kMd5) != 0)
        updates.emplace_back([&md5](const void* data, std::size_t size) { md5.Update(data, size); });
    if ((which & kSha256) != 0)
        updates.emplace_back([&sha256](const void* data, std::size_t size) { sha256.Update(data, size); });
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // The first slice is read here: a file that ends within it is hashed without a thread.
    std::vector<char> first(kSliceBytes);
    ssize_t count = ReadFull(fd, first.data(), first.size());
    int readError = count < 0 ? errno : 0;
    std::uint64_t total = count > 0 ? static_cast<std::uint64_t>(count) : 0;
    for (const auto& update : updates)
        update(first.data(), total);
    if (count == static_cast<ssize_t>(kSliceBytes)) {
        // The rest is read on this thread while every digest runs on a thread of its own: reading
        // (copying the file's pages) overlaps the hashing, and the digests overlap each other.
        SliceRing ring(static_cast<unsigned>(updates.size()));
        std::vector<std::thread> hashers;
        for (const auto& update : updates)
            hashers.emplace_back([&ring, &update] { ring.HashAll(update); });
        for (std::uint64_t n = 0;; ++n) {
            count = ReadFull(fd, ring.Free(n), kSliceBytes);
            readError = count < 0 ? errno : 0;
            ring.Publish(n, count > 0 ? static_cast<std::size_t>(count) : 0);
            if (count <= 0)
                break;
            total += static_cast<std::uint64_t>(count);
        }
        for (auto& hasher : hashers)
            hasher.join();
    }
    if (count < 0) {
        error = std::string("cannot read the file: ") + std::strerror(readError);
        return false;
    }
    digests.size = total;
    digests.md5 = (which & kMd5) != 0 ? md5.FinalHex() : std::string();
    digests.sha256 = (which & kSha256) != 0 ? sha256.FinalHex() : std::string();
    return true;
}

bool DigestFile(const std::string& path, unsigned which, FileDigests& digests, std::string& error)
{
    const UniqueFd fd(FileUtils::OpenRegularFileAt(AT_FDCWD, path, FileUtils::FinalLink::kFollow, error));
    if (!fd.Valid()) {
        error = "cannot read " + path + ": " + error;
        return false;
    }
    if (!DigestFile(fd.Get(), which, digests, error)) {
        error = "cannot read " + path + ": " + error;
        return false;
    }
    return true;
}

bool Md5OfFile(const std::string& path, std::string& hex, std::string& error)
{
    FileDigests digests;
    if (!DigestFile(path, kMd5, digests, error))
        return false;
    hex = digests.md5;
    return true;
}

bool Sha256OfFile(const std::string& path, std::string& hex, std::string& error)
{
    FileDigests digests;
    if (!DigestFile(path, kSha256, digests, error))
        return false;
    hex = digests.sha256;
    return true;
}

}  // namespace Vandrel::Digests
