#include "LocalProduct.h"

#include <boost/filesystem/operations.hpp>

namespace Vandrel::UpdateManager {

LocalProduct::LocalProduct(const std::string& sku, const std::string& type, const std::string& name,
                           const std::string& version, const std::string& installDirectory)
    : mKey(sku, type), mName(name), mVersion(version), mInstallDirectory(installDirectory)
{
}

LocalProduct::LocalProduct(const ProductKey& key, const std::string& name, const std::string& version,
                           const std::string& installDirectory)
    : mKey(key), mName(name), mVersion(version), mInstallDirectory(installDirectory)
{
}

std::string LocalProduct::GetStringProperty(const std::string& name) const
{
    return mProperties.get<std::string>(name, "");
}

bool LocalProduct::GetBoolProperty(const std::string& name, bool defaultValue) const
{
    return mProperties.get_optional<bool>(name).value_or(defaultValue);
}

void LocalProduct::CheckUninstaller()
{
    mUninstallerIndex = 0;
    mHasUninstaller = false;
    if (mUninstallers.empty())
        return;
    if (!mUninstallerMinVersion.empty() && StringVersionToInt(mVersion) < StringVersionToInt(mUninstallerMinVersion))
        return;
    for (std::size_t i = 0; i < mUninstallers.size(); ++i) {
        if (boost::filesystem::exists(mUninstallers[i])) {
            mHasUninstaller = true;
            mUninstallerIndex = i;
            return;
        }
    }
}

std::string LocalProduct::GetUninstallerPath() const
{
    if (mUninstallers.empty())
        return {};
    return mUninstallerIndex < mUninstallers.size() ? mUninstallers[mUninstallerIndex] : mUninstallers.front();
}

namespace {

// One component: optional "+" or "-", then 1+ digits worth at most 65535. "-n" reads as 65536 - n.
bool ReadComponent(const std::string& text, std::size_t begin, std::size_t end, std::uint16_t& out)
{
    bool negate = false;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
        negate = text[begin] == '-';
        ++begin;
    }
    if (begin == end)
        return false;
    std::uint32_t value = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535)
            return false;
    }
    out = static_cast<std::uint16_t>(negate ? (65536 - value) & 0xFFFF : value);
    return true;
}

}  // namespace

std::uint64_t LocalProduct::StringVersionToInt(const std::string& text)
{
    std::uint16_t parts[4] = {0, 0, 0, 0};
    std::size_t count = 0;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t dot = text.find('.', begin);
        const std::size_t end = dot == std::string::npos ? text.size() : dot;
        if (count < 4 && !ReadComponent(text, begin, end, parts[count]))
            return 0;
        ++count;
        if (dot == std::string::npos)
            break;
        begin = dot + 1;
    }
    if (count < 2)
        return 0;
    return (std::uint64_t{parts[0]} << 48) | (std::uint64_t{parts[1]} << 32) | (std::uint64_t{parts[2]} << 16) |
           std::uint64_t{parts[3]};
}

}  // namespace Vandrel::UpdateManager
