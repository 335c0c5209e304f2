#pragma once
// The wire format of the Linux message channel: frames that carry a ChannelMessage between the
// connection and a service (the privileged helper, or a test's fake service).
//
// Every integer is big-endian; lengths are in bytes:
//
//   frame    := u32 payload-length, payload            (payload-length <= kMaxFramePayload)
//   payload  := u8 kind, u64 serial, u32 count, entry * count   (nothing may follow the last entry)
//   entry    := u8 type, u32 key-length, key, u32 value-length, value
//   kind     := 1 message (no reply wanted) | 2 request (the peer answers with a reply) |
//               3 reply (serial = the serial of the request it answers) |
//               4 termination notice (the service is about to stop; no entries)
//   type     := 1 string | 2 data
//
// Keys are unique within a payload. A frame whose announced length exceeds the limit, or whose payload
// does not follow this grammar, is a protocol violation: the receiver closes the connection.
// Plain values; no thread affinity.

#include "ChannelMessage.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vandrel::Platform {

enum class FrameKind : std::uint8_t { kMessage = 1, kRequest = 2, kReply = 3, kTerminationNotice = 4 };

struct Frame {
    FrameKind kind = FrameKind::kMessage;
    std::uint64_t serial = 0;
    ChannelMessage message;
};

// The largest payload a receiver accepts (1 MiB).
constexpr std::size_t kMaxFramePayload = 1024 * 1024;

struct FrameCodec {
    // The whole frame, length prefix included.
    static std::string Encode(const Frame& frame);
    // Parses one payload (without its length prefix); false when it breaks the grammar.
    static bool DecodePayload(const char* data, std::size_t size, Frame& frame);
};

// FrameAssembler: collects bytes read from a stream and cuts them into frames. Holds at most one
// frame's worth of bytes (the limit plus the prefix), so a peer cannot make it grow without bound.
class FrameAssembler {
public:
    enum class Status { kFrame, kNeedMore, kOversized, kMalformed };

    explicit FrameAssembler(std::size_t limit = kMaxFramePayload) : mLimit(limit) {}

    // How many bytes may be fed now without passing the bound.
    std::size_t Room() const;
    void Feed(const char* data, std::size_t size);
    // Takes the next complete frame out. kOversized and kMalformed are final for the stream.
    Status Next(Frame& frame);

private:
    std::size_t mLimit;
    std::string mBuffer;
};

}  // namespace Vandrel::Platform
