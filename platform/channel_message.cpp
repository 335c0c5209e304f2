/*
 * Stores each entry under its key with a tag for string or data, so a getter returns a pointer
 * only when the key exists with the matching tag, and null otherwise.
 */
#include "ChannelMessage.h"

namespace Vandrel::Platform {

void ChannelMessage::SetString(const std::string& key, const std::string& value)
{
    // Setting an existing key replaces both its value and its tag.
    mEntries[key] = Value{false, value};
}

void ChannelMessage::SetData(const std::string& key, const std::string& bytes)
{
    mEntries[key] = Value{true, bytes};
}

const std::string* ChannelMessage::GetString(const std::string& key) const
{
    const auto it = mEntries.find(key);
    return it != mEntries.end() && !it->second.isData ? &it->second.bytes : nullptr;
}

const std::string* ChannelMessage::GetData(const std::string& key) const
{
    const auto it = mEntries.find(key);
    return it != mEntries.end() && it->second.isData ? &it->second.bytes : nullptr;
}

bool ChannelMessage::operator==(const ChannelMessage& other) const
{
    return mEntries == other.mEntries;
}

}  // namespace Vandrel::Platform
