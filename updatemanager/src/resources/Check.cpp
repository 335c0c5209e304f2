#include "resources/Check.h"

#include "FileUtils.h"

#include <boost/filesystem/operations.hpp>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace Vandrel::UpdateManager::Check {

struct Md5::Context {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(context); }
};

Md5::Md5() : mContext(new Context)
{
    Reset();
}

Md5::~Md5() = default;

void Md5::Reset()
{
    EVP_DigestInit_ex(mContext->context, EVP_md5(), nullptr);
}

void Md5::Update(const void* data, std::size_t size)
{
    EVP_DigestUpdate(mContext->context, data, size);
}

std::string Md5::HexDigestAndReset()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(mContext->context, digest, &size);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    Reset();
    return hex;
}

std::int64_t ComputeSize(const fs::path& file)
{
    boost::system::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

std::string ComputeChecksum(const fs::path& file)
{
    boost::system::error_code error;
    if (!fs::exists(file, error) || error)
        return {};
    std::string reason;
    const int fd = FileUtils::OpenRegularFileAt(AT_FDCWD, file.string(), FileUtils::FinalLink::kFollow, reason);
    if (fd < 0)
        return {};
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Md5 md5;
    std::vector<char> buffer(kMD5BufferSize);
    ssize_t count = 0;
    while ((count = ::read(fd, buffer.data(), buffer.size())) != 0) {
        if (count < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return {};
        }
        md5.Update(buffer.data(), static_cast<std::size_t>(count));
    }
    ::close(fd);
    return md5.HexDigestAndReset();
}

}  // namespace Vandrel::UpdateManager::Check
