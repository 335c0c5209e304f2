// Reads arbitrary bytes as the stream a message-channel peer sends, the way the socket reader does:
// pieces of random size, never more than the assembler has room for. Aborts when
//  - a frame comes out that the wire grammar does not allow, or that differs from an independent
//    reading of the same bytes, or whose payload is over the assembler's limit;
//  - "malformed" or "oversized" is reported for bytes that are not;
//  - the assembler holds more than one frame's worth (limit + prefix), or reports "need more"
//    without room for more (the reader would stall);
//  - a frame does not encode back to a payload of the length it came with.
// Each input runs twice: with the real 1 MiB limit, and with a small limit that short inputs reach.

#include "channel_message_linux.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

namespace {

using namespace Vandrel::Platform;

constexpr std::size_t kPrefix = 4;

std::uint64_t BigEndian(const std::uint8_t* data, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | data[i];
    return value;
}

// One payload read straight from the grammar, without the codec's code.
struct ReferencePayload {
    bool valid = false;
    std::uint8_t kind = 0;
    std::uint64_t serial = 0;
    std::map<std::string, std::pair<bool, std::string>> entries;  // key -> (is data, bytes)
};

ReferencePayload ReadReference(const std::uint8_t* data, std::size_t size)
{
    ReferencePayload out;
    if (size < 13 || data[0] < 1 || data[0] > 4)
        return out;
    out.kind = data[0];
    out.serial = BigEndian(data + 1, 8);
    const std::uint64_t count = BigEndian(data + 9, 4);
    std::size_t pos = 13;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (size - pos < 5 || (data[pos] != 1 && data[pos] != 2))
            return out;
        const bool isData = data[pos] == 2;
        const std::uint64_t keyLength = BigEndian(data + pos + 1, 4);
        pos += 5;
        if (size - pos < keyLength)
            return out;
        std::string key(reinterpret_cast<const char*>(data + pos), keyLength);
        pos += keyLength;
        if (size - pos < 4)
            return out;
        const std::uint64_t valueLength = BigEndian(data + pos, 4);
        pos += 4;
        if (size - pos < valueLength)
            return out;
        std::string value(reinterpret_cast<const char*>(data + pos), valueLength);
        pos += valueLength;
        if (!out.entries.emplace(std::move(key), std::make_pair(isData, std::move(value))).second)
            return out;
    }
    out.valid = pos == size;
    return out;
}

bool Matches(const ReferencePayload& reference, const Frame& frame)
{
    if (!reference.valid || static_cast<std::uint8_t>(frame.kind) != reference.kind ||
        frame.serial != reference.serial || frame.message.Entries().size() != reference.entries.size())
        return false;
    for (const auto& [key, value] : frame.message.Entries()) {
        const auto found = reference.entries.find(key);
        if (found == reference.entries.end() || found->second.first != value.isData ||
            found->second.second != value.bytes)
            return false;
    }
    return true;
}

bool SameFrame(const Frame& a, const Frame& b)
{
    return a.kind == b.kind && a.serial == b.serial && a.message == b.message;
}

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Piece sizes come from a small generator seeded by the input, so that a run can be replayed.
class PieceSizes {
public:
    PieceSizes(const std::uint8_t* data, std::size_t size, std::size_t limit) : mState(0xcbf29ce484222325ull ^ limit)
    {
        for (std::size_t i = 0; i < size; ++i)
            mState = (mState ^ data[i]) * 0x100000001b3ull;
        mState |= 1;
    }
    std::size_t Next()
    {
        mState ^= mState << 13;
        mState ^= mState >> 7;
        mState ^= mState << 17;
        // Mostly short reads, sometimes long ones, as a socket delivers them.
        return 1 + static_cast<std::size_t>(mState % ((mState >> 32) & 1 ? 8 : 4096));
    }

private:
    std::uint64_t mState;
};

void RunStream(const std::uint8_t* data, std::size_t size, std::size_t limit)
{
    FrameAssembler assembler(limit);
    PieceSizes pieces(data, size, limit);
    std::size_t fed = 0;
    std::size_t consumed = 0;
    for (;;) {
        Frame frame;
        const FrameAssembler::Status status = assembler.Next(frame);
        const std::size_t held = fed - consumed;
        Check(held <= kPrefix + limit);
        const std::uint8_t* next = data + consumed;
        const std::uint64_t length = held >= kPrefix ? BigEndian(next, kPrefix) : 0;
        switch (status) {
        case FrameAssembler::Status::kFrame: {
            Check(held >= kPrefix && length <= limit && held >= kPrefix + length);
            Check(Matches(ReadReference(next + kPrefix, length), frame));
            const std::string encoded = FrameCodec::Encode(frame);
            Check(encoded.size() == kPrefix + length);
            Frame decoded;
            Check(FrameCodec::DecodePayload(encoded.data() + kPrefix, encoded.size() - kPrefix, decoded));
            Check(SameFrame(decoded, frame));
            consumed += kPrefix + length;
            continue;
        }
        case FrameAssembler::Status::kOversized:
            Check(held >= kPrefix && length > limit);
            Check(assembler.Next(frame) == FrameAssembler::Status::kOversized);  // final for the stream
            return;
        case FrameAssembler::Status::kMalformed:
            Check(held >= kPrefix && length <= limit && held >= kPrefix + length);
            Check(!ReadReference(next + kPrefix, length).valid);
            Check(assembler.Next(frame) == FrameAssembler::Status::kMalformed);
            return;
        case FrameAssembler::Status::kNeedMore:
            Check(held < kPrefix || (length <= limit && held < kPrefix + length));
            break;
        }
        const std::size_t room = assembler.Room();
        Check(room == kPrefix + limit - held && room > 0);
        if (fed == size)
            return;
        // Sometimes more than the room is offered: the assembler must keep only what fits.
        const std::size_t offered = std::min(pieces.Next(), size - fed);
        assembler.Feed(reinterpret_cast<const char*>(data + fed), offered);
        fed += std::min(offered, room);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    RunStream(data, size, kMaxFramePayload);
    RunStream(data, size, 1 + size % 64);
    return 0;
}
