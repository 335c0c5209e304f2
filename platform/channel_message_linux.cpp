/*
 * Turns frames into the length-prefixed big-endian wire layout and back, with a bounds-checked
 * reader under the decoder. FrameAssembler buffers stream bytes and hands out each frame once all
 * of its announced length has arrived. Decoding fills a local Frame and moves it to the caller
 * only on full success, so a rejected payload leaves the caller's frame as it was.
 */
#include "channel_message_linux.h"

#include <algorithm>

namespace Vandrel::Platform {

namespace {

constexpr std::size_t kPrefixSize = 4;
constexpr std::uint8_t kTypeString = 1;
constexpr std::uint8_t kTypeData = 2;

void PutU32(std::string& out, std::uint32_t value)
{
    // Most significant byte first: 0x01020304 becomes the bytes 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void PutU64(std::string& out, std::uint64_t value)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Reads big-endian integers and byte runs from a payload, never past its end.
class PayloadReader {
public:
    PayloadReader(const char* data, std::size_t size) : mData(data), mSize(size) {}

    bool U8(std::uint8_t& value) { return Unsigned(1, value); }
    bool U32(std::uint32_t& value) { return Unsigned(4, value); }
    bool U64(std::uint64_t& value) { return Unsigned(8, value); }
    bool Bytes(std::size_t count, std::string& out)
    {
        // Compares count with the bytes left rather than mPos + count with mSize, so a huge
        // announced length cannot wrap around and pass.
        if (count > mSize - mPos)
            return false;
        out.assign(mData + mPos, count);
        mPos += count;
        return true;
    }
    bool AtEnd() const { return mPos == mSize; }

private:
    template <class T>
    bool Unsigned(std::size_t width, T& value)
    {
        if (width > mSize - mPos)
            return false;
        std::uint64_t result = 0;
        for (std::size_t i = 0; i < width; ++i)
            result = (result << 8) | static_cast<unsigned char>(mData[mPos + i]);
        mPos += width;
        value = static_cast<T>(result);
        return true;
    }

    const char* mData;
    std::size_t mSize;
    std::size_t mPos = 0;
};

// Relies on the frame kinds being consecutive values from kMessage to kTerminationNotice.
bool IsKnownKind(std::uint8_t kind)
{
    return kind >= static_cast<std::uint8_t>(FrameKind::kMessage) &&
           kind <= static_cast<std::uint8_t>(FrameKind::kTerminationNotice);
}

}  // namespace

std::string FrameCodec::Encode(const Frame& frame)
{
    std::string payload;
    payload.push_back(static_cast<char>(frame.kind));
    PutU64(payload, frame.serial);
    PutU32(payload, static_cast<std::uint32_t>(frame.message.Entries().size()));
    for (const auto& [key, value] : frame.message.Entries()) {
        payload.push_back(static_cast<char>(value.isData ? kTypeData : kTypeString));
        PutU32(payload, static_cast<std::uint32_t>(key.size()));
        payload += key;
        PutU32(payload, static_cast<std::uint32_t>(value.bytes.size()));
        payload += value.bytes;
    }
    std::string out;
    out.reserve(kPrefixSize + payload.size());
    // The prefix counts only the payload, not its own four bytes: an empty message has a 13-byte
    // payload (1 + 8 + 4), so the whole frame is 17 bytes.
    PutU32(out, static_cast<std::uint32_t>(payload.size()));
    return out + payload;
}

bool FrameCodec::DecodePayload(const char* data, std::size_t size, Frame& frame)
{
    PayloadReader reader(data, size);
    std::uint8_t kind = 0;
    std::uint32_t count = 0;
    Frame result;
    if (!reader.U8(kind) || !IsKnownKind(kind) || !reader.U64(result.serial) || !reader.U32(count))
        return false;
    result.kind = static_cast<FrameKind>(kind);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t type = 0;
        std::uint32_t keyLength = 0;
        std::uint32_t valueLength = 0;
        std::string key;
        ChannelMessage::Value value;
        // Each length is read before its bytes, and Bytes refuses a run longer than what remains,
        // so a false length fails instead of reading past the payload.
        if (!reader.U8(type) || (type != kTypeString && type != kTypeData) || !reader.U32(keyLength) ||
            !reader.Bytes(keyLength, key) || !reader.U32(valueLength) || !reader.Bytes(valueLength, value.bytes))
            return false;
        value.isData = type == kTypeData;
        if (!result.message.Insert(key, std::move(value)))
            return false;  // a repeated key
    }
    // Bytes left after the announced entries make the whole payload invalid.
    if (!reader.AtEnd())
        return false;
    frame = std::move(result);
    return true;
}

std::size_t FrameAssembler::Room() const
{
    // With the default 1 MiB limit the buffer never holds more than 1048580 bytes (4 + 1048576).
    const std::size_t bound = kPrefixSize + mLimit;
    return mBuffer.size() < bound ? bound - mBuffer.size() : 0;
}

void FrameAssembler::Feed(const char* data, std::size_t size)
{
    // Bytes beyond the room are dropped, so callers here read at most Room() before feeding.
    mBuffer.append(data, std::min(size, Room()));
}

FrameAssembler::Status FrameAssembler::Next(Frame& frame)
{
    if (mBuffer.size() < kPrefixSize)
        return Status::kNeedMore;
    std::uint32_t length = 0;
    // Peeks at the prefix without consuming it; the buffer is trimmed only once a whole frame
    // decodes, so a malformed frame stays and keeps failing.
    PayloadReader(mBuffer.data(), kPrefixSize).U32(length);
    // Checked before the body arrives, so an oversized announcement is reported as soon as its
    // four prefix bytes are in.
    if (length > mLimit)
        return Status::kOversized;
    if (mBuffer.size() < kPrefixSize + length)
        return Status::kNeedMore;
    const bool valid = FrameCodec::DecodePayload(mBuffer.data() + kPrefixSize, length, frame);
    if (!valid)
        return Status::kMalformed;
    // Removes only this frame's bytes; a following frame's bytes stay for the next call.
    mBuffer.erase(0, kPrefixSize + length);
    return Status::kFrame;
}

}  // namespace Vandrel::Platform
