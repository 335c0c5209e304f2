#pragma once
// ChannelMessage: what travels over a message channel, a dictionary from key to a string or a data
// value (both held as bytes; the type tells them apart, as a reader asks for one or the other).
//
// Plain values; no thread affinity.

#include <cstddef>
#include <map>
#include <string>
#include <utility>

namespace Vandrel::Platform {

class ChannelMessage {
public:
    void SetString(const std::string& key, const std::string& value);
    void SetData(const std::string& key, const std::string& bytes);

    // The value of `key` when it exists with that type; null otherwise.
    const std::string* GetString(const std::string& key) const;
    const std::string* GetData(const std::string& key) const;

    std::size_t Size() const { return mEntries.size(); }
    bool operator==(const ChannelMessage& other) const;

    // Every entry, by key; what a transport encodes.
    struct Value {
        bool isData = false;
        std::string bytes;
        bool operator==(const Value& other) const { return isData == other.isData && bytes == other.bytes; }
    };
    const std::map<std::string, Value>& Entries() const { return mEntries; }
    // Adds an entry; false when `key` is already there.
    bool Insert(const std::string& key, Value value) { return mEntries.emplace(key, std::move(value)).second; }

private:
    std::map<std::string, Value> mEntries;
};

}  // namespace Vandrel::Platform
